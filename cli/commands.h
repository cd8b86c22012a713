#pragma once

#include <QStringList>

// One function per command; `arguments` are what follows the command's name.
namespace cli {

int runPorts(const QStringList &arguments);
int runStatus(const QStringList &arguments);
int runWatch(const QStringList &arguments);
int runConfig(const QStringList &arguments);
int runAlarms(const QStringList &arguments);
// bmsctl alarms without --check: the alarm events of serve's store.
int runAlarmList(const QStringList &arguments);
int runHistory(const QStringList &arguments);
int runHealth(const QStringList &arguments);
int runServe(const QStringList &arguments);
int runBackup(const QStringList &arguments);
#ifdef BMSTOOL_HAVE_MQTT
int runMqtt(const QStringList &arguments);
#endif

} // namespace cli
