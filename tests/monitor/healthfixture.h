#pragma once

// A simulated pack read the way serve reads it, at simulated time: the load for the next
// interval is taken from the profile at its start, the pack runs it, the BMS's reading at its
// end goes to the engine, and its figures with the reading to the default alarm rules. Days
// run in fractions of a second.

#include "cellmodel.h"
#include "monitor/alarms.h"
#include "monitor/health.h"
#include "profiles.h"

#include <functional>

struct SimulatedRun
{
    cellmodel::SimPack pack;
    monitor::HealthEngine engine;
    monitor::AlarmEngine alarms;
    QVector<monitor::AlarmEvent> events;
    double intervalS;
    qint64 startMs = 1'780'000'000'000; // an arbitrary UTC start, midnight of the profile

    SimulatedRun(cellmodel::Chemistry chemistry, const cellmodel::CellParams &cell,
                 const cellmodel::BmsParams &bms, double interval = 2.0, std::uint64_t seed = 1)
        : pack(chemistry, 4, cell, bms, seed),
          engine(monitor::HealthOptions{chemistry, 0, interval}), intervalS(interval)
    {
        engine.setSettings(pack.settings());
        const bms::ConfigRecord settings = pack.settings();
        alarms.setRules(monitor::defaultRules(&settings, interval));
    }

    // The raise events of one rule so far.
    QVector<monitor::AlarmEvent> raised(const QString &rule) const
    {
        QVector<monitor::AlarmEvent> found;
        for (const monitor::AlarmEvent &e : events) {
            if (e.raised && e.ruleId == rule)
                found.append(e);
        }
        return found;
    }

    qint64 nowMs() const { return startMs + qint64(pack.timeS() * 1000.0); }

    // Runs `seconds` of the profile; `each` (if given) sees every reading and may stop the run
    // by returning false. Returns false when it was stopped.
    bool run(const cellmodel::LoadProfile &profile, double seconds,
             const std::function<bool()> &each = {})
    {
        const double end = pack.timeS() + seconds;
        while (pack.timeS() < end - 1e-6) {
            pack.advance(profile.requestA(pack.timeS()), intervalS);
            const bms::StatusRecord record = pack.reading();
            engine.reading(nowMs(), record);
            const monitor::HealthFigures figures = engine.alarmFigures();
            events += alarms.reading(nowMs(), record, &figures);
            if (each && !each())
                return false;
        }
        return true;
    }
};
