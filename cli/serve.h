#pragma once

// bmsctl serve: the reader over every BMS adapter of the machine and the sinks that the options
// ask for (the log always; the store, MQTT, the alarm command and HTTP as their modules decide).
//
// A sink's module comes as two functions that serve.cpp calls in turn, so that it stays a list:
//   void addXxxOptions(QCommandLineParser &parser);
//   int createXxxSink(const QCommandLineParser &parser, const ServeContext &context,
//                     std::unique_ptr<service::Sink> &sink);
// create returns -1 to go on (sink left empty: the options ask for none), else the exit status
// after one line on standard error; nothing has been read from a pack by then. A sink that is
// also a service::PersistentState (the store) is handed to the reader as such.

#include "monitor/rulefile.h"

#include <QString>
#include <QStringList>

namespace service {
class Reader;
}

namespace cli {

struct ServeContext
{
    double intervalS = 2.0;
    QStringList ports; // --port; empty: every BMS adapter
    monitor::RuleChanges alarmChanges; // from --alarms; empty: the defaults
    service::Reader *reader = nullptr; // created, not started yet
};

} // namespace cli
