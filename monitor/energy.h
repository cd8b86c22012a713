#pragma once

// Energy and charge through a pack, integrated from its readings. Pure: readings and their
// times in, totals out; no clock, no I/O.
//
// Sign convention: the device's current, positive while charging, negative while discharging.
// Power is pack voltage (the record's pack voltage) x current; each interval between two
// consecutive valid readings is integrated with the trapezoid rule, its positive part into the
// charged totals and its negative part into the discharged totals (an interval whose power changes
// sign is split where the straight line between its ends crosses zero), so both only ever grow.

#include "bms/protocol.h"

#include <QtGlobal>

namespace monitor {

struct EnergyTotals
{
    double chargedWh = 0;
    double dischargedWh = 0;
    double chargedAh = 0;
    double dischargedAh = 0;
    // Intervals between valid readings too long to integrate (more than the longest gap).
    qint64 gaps = 0;
};

class EnergyIntegrator
{
public:
    // Two readings further apart than maxGapMs (three reading intervals) are not integrated;
    // the interval is counted in gaps.
    explicit EnergyIntegrator(qint64 maxGapMs);

    // Continues from totals kept elsewhere (a restart); the next reading starts a new chain.
    void restore(const EnergyTotals &totals);
    // A valid reading taken at timeMs (UTC ms). A reading not later than the previous one only
    // starts a new chain.
    void add(qint64 timeMs, const bms::StatusRecord &record);
    const EnergyTotals &totals() const { return m_totals; }

private:
    qint64 m_maxGapMs;
    EnergyTotals m_totals;
    bool m_havePrevious = false;
    qint64 m_previousMs = 0;
    qint64 m_previousPowerUw = 0; // mV x mA, exact
    qint32 m_previousCurrentMa = 0;
};

} // namespace monitor
