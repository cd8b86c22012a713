#pragma once

// A simulated pack read the way serve reads it, at simulated time: the load for the next
// interval is taken from the profile at its start, the pack runs it, the BMS's reading at its
// end goes to the engine. Days run in fractions of a second.

#include "cellmodel.h"
#include "monitor/health.h"
#include "profiles.h"

#include <functional>

struct SimulatedRun
{
    cellmodel::SimPack pack;
    monitor::HealthEngine engine;
    double intervalS;
    qint64 startMs = 1'780'000'000'000; // an arbitrary UTC start, midnight of the profile

    SimulatedRun(cellmodel::Chemistry chemistry, const cellmodel::CellParams &cell,
                 const cellmodel::BmsParams &bms, double interval = 2.0, std::uint64_t seed = 1)
        : pack(chemistry, 4, cell, bms, seed),
          engine(monitor::HealthOptions{chemistry, 0, interval}), intervalS(interval)
    {
        engine.setSettings(pack.settings());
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
            engine.reading(nowMs(), pack.reading());
            if (each && !each())
                return false;
        }
        return true;
    }
};
