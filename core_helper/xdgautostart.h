#pragma once

#include <QString>

// Start with the desktop session on freedesktop systems: one entry per program in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
namespace XdgAutostart {

// Folder that holds the entries.
QString directory();
// Entry file of a program, or an empty string for a name that is no plain file name.
QString entryPath(const QString &name);
// Writes the entry that starts program at login; false when it could not be written.
bool setEnabled(const QString &name, const QString &program);
// Removes the entry; true when no entry is left.
bool clear(const QString &name);

} // namespace XdgAutostart
