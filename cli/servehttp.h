#pragma once

// serve's HTTP side as serve.cpp sees it: its options and the sink they make.

#include "monitor/rulefile.h"
#include "service/sink.h"

#include <memory>

#include <QCommandLineParser>

namespace service {
class Reader;
}

namespace cli {

// --listen ADDRESS:PORT, --no-http.
void addHttpOptions(QCommandLineParser &parser);

// The HTTP sink the options ask for, listening already; none with --no-http. -1 to go on, else
// the exit status after one line on standard error (a bad --listen, a port that cannot be had).
// A listening address beyond this machine is warned about: the API has no login.
// The history and past alarms come from the store at `storePath` (read-only, a connection of
// its own), or, with none, from the readings of this process. The active alarms also come from
// `reader` (when given), so that those restored after a restart are shown.
int createHttpSink(const QCommandLineParser &parser, double intervalS,
                   const monitor::RuleChanges &alarmChanges, const QString &storePath,
                   const service::Reader *reader, std::unique_ptr<service::Sink> &sink);

} // namespace cli
