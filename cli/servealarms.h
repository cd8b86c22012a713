#pragma once

// serve's alarm side as serve.cpp sees it: the rule file (--alarms FILE) and the command run
// for each event (--on-alarm PROGRAM, --on-alarm-arg ARG, repeatable).

#include "monitor/rulefile.h"
#include "service/sink.h"

#include <memory>

#include <QCommandLineParser>

namespace cli {

void addAlarmOptions(QCommandLineParser &parser);

// The changes of the rule file --alarms names (none without it). -1 to go on; otherwise the
// problems were printed, one line each, and this is the exit status.
int loadAlarmRules(const QCommandLineParser &parser, monitor::RuleChanges &changes);

// The --on-alarm sink, or none without the option. -1 to go on; otherwise one line was printed
// and this is the exit status.
int createAlarmHookSink(const QCommandLineParser &parser, std::unique_ptr<service::Sink> &sink);

} // namespace cli
