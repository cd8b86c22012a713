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
    // Scale screen rectangles by the screen's device pixel ratio.
    static bool useRatio;
    // When set, windows are centred on this widget instead of on a screen.
    static QWidget *centerBaseForm;

    // Process-wide settings; call before the application object exists.
    static void initMain(bool desktopSettingsAware = true, bool use96Dpi = true,
                         bool logCritical = true);
    // Kept for callers written against Qt 5; Qt 6 sources are always UTF-8.
    static void setCode(bool utf8 = true);

    static void setFramelessForm(QWidget *widgetMain, bool tool = false, bool top = false,
                                 bool menu = true);

    static QList<QRect> getScreenRects(bool available = true, bool full = false);
    static int getScreenIndex();
    // An empty rectangle when the system reports no screen at all.
    static QRect getScreenRect(bool available = true, bool full = false);
    // Top-left corner that centres a form of formSize on base.
    static QPoint getCenterPos(const QRect &base, const QSize &formSize);
    static void setFormInCenter(QWidget *form);

    static QString getStyle(const QString &qssFile);
    static void setStyle(const QString &qssFile);
    static void setStyle();
    static void setFont(int fontSize = 12);
    static QFont addFont(const QString &fontFile, const QString &fontName);
    // ==== end shell ====

    // ==== utility library: geometry, paths, dialogs, system, text, log ====
    // ==== end utility library ====
};
