#pragma once

// The user's alarm rule file (`--alarms FILE`) as serve and `bmsctl alarms --check` read it.

#include "monitor/rulefile.h"

#include <QByteArray>
#include <QString>

namespace cli {

// Far more than any rule file or profile: a larger file, or one that never ends, is not one.
constexpr qint64 MaxRuleFileBytes = 1024 * 1024;

// "-" and /dev/stdin: standard input, read from the descriptor already open.
bool isStandardInput(const QString &path);
// The text of a regular file of at most maxBytes, or of standard input (a file or a pipe, read
// to its end); an empty string, or why not (a FIFO or a device named by path is refused
// without waiting for it).
QString readSmallFile(const QString &path, qint64 maxBytes, QByteArray &text);

// Reads and checks the rule file; on a problem prints each one ("FILE: line 7: rule x: …") and
// a last line saying that `consequence` (e.g. "nothing was started"), and returns false.
bool loadRuleFile(const QString &command, const QString &path, const QString &consequence,
                  monitor::RuleChanges &changes);

} // namespace cli
