#pragma once

#include <QtCore>
#include <QtGui>
#include <QtWidgets>

// Static helpers shared by the program's windows and the utility library.
// Never instantiated.
class QtHelper
{
public:
    // ==== shell: start-up, frameless windows, theme, fonts ====
    // ==== end shell ====

    // ==== utility library: geometry, paths, dialogs, system, text, log ====
    // ==== end utility library ====
};
