#pragma once

// serve's HTTP side as serve.cpp sees it: its options and the sink they make.

#include "monitor/alarms.h"
#include "service/sink.h"

#include <memory>

#include <QCommandLineParser>

namespace service {
class HistorySource;
}

namespace cli {

// --listen ADDRESS:PORT, --no-http.
void addHttpOptions(QCommandLineParser &parser);

// The HTTP sink the options ask for, listening already; none with --no-http. -1 to go on, else
// the exit status after one line on standard error (a bad --listen, a port that cannot be had).
// A listening address beyond this machine is warned about: the API has no login.
// `history` (not owned; null: the readings of this process) answers the history and past alarms.
int createHttpSink(const QCommandLineParser &parser, double intervalS,
                   const monitor::RuleChanges &alarmChanges, service::HistorySource *history,
                   std::unique_ptr<service::Sink> &sink);

} // namespace cli
