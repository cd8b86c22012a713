#pragma once

// The log of a long-running command (serve, mqtt): one line per event worth a person's
// attention, on standard error as "bmsctl: COMMAND: text". The reader, its log sink and every
// other sink write through here, so that a test can collect the lines of a reader running in
// its own process.

#include <functional>

#include <QString>

namespace service {

// The command the lines are written for ("serve" until set).
void setLogCommand(const QString &command);
QString logCommand();

// Writes "bmsctl: COMMAND: text".
void logLine(const QString &text);

// Hands every line ("COMMAND: text") to `handler` instead of standard error; an empty function
// restores standard error.
using LogHandler = std::function<void(const QString &line)>;
void setLogHandler(LogHandler handler);

} // namespace service
