#pragma once

// Cells that behave like cells, for the simulated BMS, the tests and the benchmarks: an
// open-circuit-voltage curve by chemistry, an ohmic resistance R0 (which rises in the cold) and
// one RC pair (R1, tau), capacity and self-discharge; and a BMS that measures them the way a
// cheap one does: whole millivolts with noise, current in 10 mA steps with an offset, and a state
// of charge by coulomb counting with its own gain error, so that it drifts.
//
// Sign convention as the device's: current positive while charging. Times in seconds of
// simulated time; nothing here reads a clock.

#include "bms/protocol.h"
#include "monitor/ocv.h"

#include <cstdint>
#include <vector>

#include <QJsonObject>
#include <QString>

namespace cellmodel {

using monitor::chargeVolts;
using monitor::Chemistry;
using monitor::chemistryName;
using monitor::cutoffVolts;
using monitor::openCircuitSlope;
using monitor::openCircuitVolts;
using monitor::parseChemistry;
using monitor::socAtOpenCircuit;

struct CellParams
{
    double capacityAh = 16.0;
    double r0Ohm = 0.030; // at 25 °C
    double r1Ohm = 0.012;
    double tauS = 40.0;
    double selfDischargePerMonth = 0.02; // fraction of capacity, 30 days
};

// R0 at a temperature: doubles for every 25 °C colder, halves for 25 °C warmer (an Arrhenius-
// like rise that matches the factor of about two between 25 °C and 0 °C that cell datasheets
// show).
double r0AtTemperature(double r0At25Ohm, double celsius);

class Cell
{
public:
    CellParams params;
    double soc = 0.5; // true state of charge, 0..1
    double rcVolts = 0.0; // voltage across the RC pair

    // Current held for `seconds` (exact for a constant current).
    void advance(double currentA, double seconds, double celsius);
    double terminalVolts(Chemistry chemistry, double currentA, double celsius) const;
    // The resistance a step in current shows over `intervalS`: R0 plus the part of R1 the RC
    // pair charges to in that time.
    double resistanceOver(double intervalS, double celsius) const;
};

// How the BMS measures (see the header comment). Its full capacity is what it believes, not
// the truth; it sets its count to full at its own charge end and to zero at its cut-off.
struct BmsParams
{
    double cellNoiseMv = 1.0; // each reading of a cell off by up to this, uniformly
    double currentOffsetA = 0.005;
    // Counting error: charge in counted (1 + drift) times, charge out (1 - drift) times, so the
    // state of charge it shows creeps up by drift x throughput between two resets.
    double drift = 0.0;
    double believedCapacityAh = 16.0;
    double socOffset = 0.0; // added to what it shows (0..1 units)
};

// What the pack really is, told beside the wire and never through it.
struct CellTruth
{
    double r0Ohm = 0; // at the pack's temperature
    double resistanceOhm = 0; // over one reading interval
    double capacityAh = 0;
    double soc = 0;
};

struct PackTruth
{
    double timeS = 0;
    double currentA = 0;
    double celsius = 0;
    double soc = 0; // the usable charge left over the usable capacity
    double capacityAh = 0; // usable: the smallest cell's (a series pack)
    double packResistanceOhm = 0; // sum of the cells' resistances over one reading interval
    double timeToEmptyS = -1; // at the present discharge current; -1 while not discharging
    double bmsSoc = 0;
    std::vector<CellTruth> cells;
    QJsonObject toJson() const;
};

class SimPack
{
public:
    SimPack(Chemistry chemistry, int cellCount, const CellParams &cell, const BmsParams &bms,
            std::uint64_t seed = 1);

    Chemistry chemistry() const { return m_chemistry; }
    std::vector<Cell> cells;
    BmsParams bms;
    double celsius = 25.0;

    // Sets every cell, and the BMS's count, to `soc`.
    void setSoc(double soc);
    // Draws (negative) or charges (positive) `requestedA` for `seconds`, in sub-steps of at most
    // a few seconds; the charger holds its constant voltage when a cell reaches it and stops
    // at the taper, the BMS cuts a discharge off when a cell reaches its cut-off. The current
    // that really flowed last is currentA().
    void advance(double requestedA, double seconds);
    double currentA() const { return m_currentA; }
    double timeS() const { return m_timeS; }
    // A charge end or cut-off latches until the request changes direction (as a charger and a
    // BMS do), so a pack at full does not start charging again at once.
    bool chargeEnded() const { return m_chargeEnded; }
    bool cutOff() const { return m_cutOff; }

    // The BMS's reading now (noise drawn afresh).
    bms::StatusRecord reading();
    PackTruth truth(double intervalS) const;
    // Chemistry type as the BMS's settings give it (1 NMC, 2 LiFePO4) and its design capacity.
    bms::ConfigRecord settings() const;

private:
    void step(double requestedA, double seconds);
    double uniform(); // [0, 1)

    Chemistry m_chemistry;
    double m_currentA = 0;
    double m_timeS = 0;
    double m_bmsChargeAh = 0; // the BMS's count
    bool m_chargeEnded = false;
    bool m_cutOff = false;
    std::uint64_t m_random;
};

} // namespace cellmodel
