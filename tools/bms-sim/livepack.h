#pragma once

#include "bms/protocol.h"

// A pack that charges and discharges by itself, for demonstrations: the current swings between
// charging and discharging, the charge follows it, the cells follow the charge and the
// temperature drifts with the load. Everything stays inside the record's fields and plausible.
class LivePack
{
public:
    // Takes over the pack as it stands (after a manual change, too).
    void reset(const bms::StatusRecord &pack);
    void advance(bms::StatusRecord &pack, double seconds);

private:
    double m_phase = 0.0; // seconds into the charge/discharge swing
    double m_remainingMah = 0.0;
    double m_temperatureDeci = 250.0;
    double m_cellOffsetMv[bms::MaxCells] = {0, 0, 0, 0};
};
