#pragma once

// What serve knows of itself, beside its packs and its store, for /metrics and /api/v1/status:
// the alarm command's runs, MQTT's connection, how often the ports were looked at, since when it
// runs; and the state of each alarm rule of a pack. A value that a sink does not have (no
// --on-alarm, no broker) is told apart from zero.

#include <QString>
#include <QVector>

namespace service {

struct ServeStatus
{
    qint64 startedMs = 0; // wall time when serve started
    qint64 uptimeMs = 0; // on the steady clock
    qint64 portLooks = 0; // how often the port list was looked at
    bool alarmCommand = false; // --on-alarm given; the counters below are its
    qint64 alarmRuns = 0; // runs that ended, well or not
    qint64 alarmFailures = 0; // runs that failed to start, exited other than 0 or were stopped
    qint64 alarmDropped = 0; // events never run: beyond the queue's bound, or queued at a stop
    int alarmQueued = 0; // events waiting now
    bool mqtt = false; // a broker given
    bool mqttConnected = false;
    qint64 mqttDropped = 0; // readings not published while the broker was away
};

// One alarm rule of a pack as it stands now.
struct RuleStatus
{
    enum class State {
        On, // evaluated on every reading
        Off, // a default rule that needs the pack's protection settings, not read (yet)
        Disabled, // turned off by the rule file
    };
    QString id;
    State state = State::On;
    // Where an On rule's thresholds come from: "settings" (the pack's protection settings),
    // "rule file" (the --alarms file sets them) or "default" (a rule that needs no settings).
    QString thresholds;
};

// "on", "off", "disabled"
inline QString ruleStateName(RuleStatus::State state)
{
    switch (state) {
    case RuleStatus::State::On:
        return QStringLiteral("on");
    case RuleStatus::State::Off:
        return QStringLiteral("off");
    case RuleStatus::State::Disabled:
        return QStringLiteral("disabled");
    }
    return QString();
}

} // namespace service
