#pragma once

// What `bmsctl serve` does with a pack is done by its sinks: the store, MQTT, the alarm hook,
// HTTP. The reader (one loop over every adapter of the machine) owns the packs, their energy
// counters and their alarm engines, and tells every sink what happened, in this order for one
// pack: attached, settingsRead (when the settings could be read), then readings and misses,
// availability changes and alarm events as they come, detached when the link is lost.
//
// Every call is made on the reader's thread and must return quickly: a sink that has slow work
// (a disk, a broker, a client) queues it, bounded, and counts what it drops. A sink that fails
// says so once per outage and never throws.

#include "bms/protocol.h"
#include "link/portlist.h"
#include "monitor/bank.h"
#include "monitor/energy.h"
#include "monitor/health.h"
#include "monitor/rulefile.h"

#include <functional>

#include <QString>
#include <QStringList>
#include <QVector>

namespace service {

// A pack as the reader knows it. `id` is stable across replugs: "bms_" and the USB serial
// number, else the port name (lower-cased, reduced to [a-z0-9_]).
struct PackInfo
{
    QString id;
    SerialPortEntry port; // the port it is on now (or was on, once detached)
    QString name; // the user's name for it (serve --pack-name), or empty
};

// One valid reading. Times are UTC milliseconds since the epoch.
struct PackReading
{
    qint64 timeMs = 0;
    bms::StatusRecord record;
    qint64 latencyMs = 0; // from the request's write to the reply
};

// A pack an earlier run kept in the store.
struct KnownPack
{
    QString id;
    qint64 lastSeenMs = 0; // its last valid reading
};

class Sink
{
public:
    virtual ~Sink() = default;

    // For log lines: "store", "mqtt", "http", "on-alarm".
    virtual QString name() const = 0;

    // A pack the store knows from an earlier run, told at the start before any adapter is
    // opened: offline, not seen since the start, until it answers (then attached() and the
    // rest follow as for any pack).
    virtual void known(const PackInfo &pack, qint64 lastSeenMs)
    {
        Q_UNUSED(pack)
        Q_UNUSED(lastSeenMs)
    }
    // The pack's adapter was opened: the first time, or back after a loss.
    virtual void attached(const PackInfo &pack, qint64 timeMs)
    {
        Q_UNUSED(pack)
        Q_UNUSED(timeMs)
    }
    // Its link was lost or its adapter went away; `why` is the reader's one-line reason.
    virtual void detached(const PackInfo &pack, qint64 timeMs, const QString &why)
    {
        Q_UNUSED(pack)
        Q_UNUSED(timeMs)
        Q_UNUSED(why)
    }
    // The pack's protection settings, read after every attach (when they could be read).
    virtual void settingsRead(const PackInfo &pack, const bms::ConfigRecord &settings)
    {
        Q_UNUSED(pack)
        Q_UNUSED(settings)
    }
    // A valid reading, with the pack's energy totals after it was integrated.
    virtual void reading(const PackInfo &pack, const PackReading &reading,
                         const monitor::EnergyTotals &energy)
    {
        Q_UNUSED(pack)
        Q_UNUSED(reading)
        Q_UNUSED(energy)
    }
    // A reading that brought no valid reply in time (the link still up).
    virtual void readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why)
    {
        Q_UNUSED(pack)
        Q_UNUSED(timeMs)
        Q_UNUSED(why)
    }
    // Online after a valid reading; offline after three readings in a row without one, or when
    // the link is lost.
    virtual void availability(const PackInfo &pack, bool online, qint64 timeMs,
                              const QString &why)
    {
        Q_UNUSED(pack)
        Q_UNUSED(online)
        Q_UNUSED(timeMs)
        Q_UNUSED(why)
    }
    // An active alarm restored from a previous run got its value and cell from the first fresh
    // reading (the raise event as the alarm stands now; not a new raise).
    virtual void alarmUpdated(const PackInfo &pack, const monitor::AlarmEvent &event)
    {
        Q_UNUSED(pack)
        Q_UNUSED(event)
    }
    virtual void alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
    {
        Q_UNUSED(pack)
        Q_UNUSED(event)
    }
    // The pack's health estimates, about once a minute (Reader::HealthSaveIntervalMs), when its
    // link is lost and before the sinks are stopped; `state` is what PersistentState gives
    // back after a restart.
    virtual void health(const PackInfo &pack, const monitor::HealthReport &report,
                        const QJsonObject &state)
    {
        Q_UNUSED(pack)
        Q_UNUSED(report)
        Q_UNUSED(state)
    }
    // A bank's report, after the health() of each of its packs.
    virtual void bankHealth(const monitor::BankReport &bank, qint64 timeMs)
    {
        Q_UNUSED(bank)
        Q_UNUSED(timeMs)
    }
    // The process ends. Finish what is queued within a short grace (a few seconds at most),
    // then call done() exactly once (at once when nothing waits).
    virtual void stop(std::function<void()> done) { done(); }
};

// What the reader restores when a pack appears, so that a restart continues the energy
// counters and does not raise an alarm a second time while it stays active. The store
// provides it; without a store every pack starts from zero.
class PersistentState
{
public:
    virtual ~PersistentState() = default;
    virtual monitor::EnergyTotals energy(const QString &packId) = 0;
    // The raise events of the pack's alarms that were active when the process last stopped.
    virtual QVector<monitor::AlarmEvent> activeAlarms(const QString &packId) = 0;
    // The health estimates kept when the process last stopped (empty: none, start afresh).
    virtual QJsonObject healthState(const QString &packId)
    {
        Q_UNUSED(packId)
        return {};
    }
    // The packs an earlier run kept whose data retention has not removed yet.
    virtual QVector<KnownPack> knownPacks() { return {}; }
};

} // namespace service
