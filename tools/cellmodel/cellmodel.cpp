#include "cellmodel.h"

#include <algorithm>
#include <cmath>

#include <QJsonArray>

namespace cellmodel {

namespace {

    constexpr double SecondsPerMonth = 30.0 * 86400.0;
    constexpr double SecondsPerHour = 3600.0;
    constexpr double MaxStepS = 2.0;
    // The charger ends its constant-voltage phase when the current falls to C/50.
    constexpr double TaperEndC = 1.0 / 50.0;

} // namespace

double r0AtTemperature(double r0At25Ohm, double celsius)
{
    return r0At25Ohm * std::exp2((25.0 - celsius) / 25.0);
}

void Cell::advance(double currentA, double seconds, double celsius)
{
    Q_UNUSED(celsius)
    const double decay = std::exp(-seconds / params.tauS);
    rcVolts = rcVolts * decay + currentA * params.r1Ohm * (1.0 - decay);
    const double capacityAs = params.capacityAh * SecondsPerHour;
    soc += currentA * seconds / capacityAs;
    soc -= params.selfDischargePerMonth * seconds / SecondsPerMonth;
    soc = std::clamp(soc, 0.0, 1.0);
}

double Cell::terminalVolts(Chemistry chemistry, double currentA, double celsius) const
{
    return openCircuitVolts(chemistry, soc) + rcVolts
        + currentA * r0AtTemperature(params.r0Ohm, celsius);
}

double Cell::resistanceOver(double intervalS, double celsius) const
{
    return r0AtTemperature(params.r0Ohm, celsius)
        + params.r1Ohm * (1.0 - std::exp(-intervalS / params.tauS));
}

QJsonObject PackTruth::toJson() const
{
    QJsonArray cellArray;
    for (const CellTruth &c : cells) {
        cellArray.append(QJsonObject{{"r0_ohms", c.r0Ohm},
                                     {"resistance_ohms", c.resistanceOhm},
                                     {"capacity_ah", c.capacityAh},
                                     {"soc", c.soc}});
    }
    return QJsonObject{{"time_s", timeS},
                       {"current_a", currentA},
                       {"celsius", celsius},
                       {"soc", soc},
                       {"capacity_ah", capacityAh},
                       {"pack_resistance_ohms", packResistanceOhm},
                       {"time_to_empty_s", timeToEmptyS},
                       {"bms_soc", bmsSoc},
                       {"cells", cellArray}};
}

SimPack::SimPack(Chemistry chemistry, int cellCount, const CellParams &cell,
                 const BmsParams &bmsParams, std::uint64_t seed)
    : cells(size_t(std::clamp(cellCount, 1, bms::MaxCells))), bms(bmsParams),
      m_chemistry(chemistry), m_random(seed * 0x9E3779B97F4A7C15ULL + 1)
{
    for (Cell &c : cells)
        c.params = cell;
    setSoc(0.5);
}

void SimPack::setSoc(double soc)
{
    for (Cell &c : cells) {
        c.soc = std::clamp(soc, 0.0, 1.0);
        c.rcVolts = 0;
    }
    m_bmsChargeAh = std::clamp(soc, 0.0, 1.0) * bms.believedCapacityAh;
}

void SimPack::advance(double requestedA, double seconds)
{
    while (seconds > 1e-9) {
        const double dt = std::min(seconds, MaxStepS);
        step(requestedA, dt);
        seconds -= dt;
    }
}

void SimPack::step(double requestedA, double seconds)
{
    if (requestedA <= 0)
        m_chargeEnded = false;
    if (requestedA >= 0)
        m_cutOff = false;

    double smallestAh = cells.front().params.capacityAh;
    for (const Cell &c : cells)
        smallestAh = std::min(smallestAh, c.params.capacityAh);

    double current = requestedA;
    if (m_chargeEnded || m_cutOff)
        current = 0;
    if (current > 0) {
        // Constant voltage: no cell above the charge voltage.
        const double asked = current;
        for (const Cell &c : cells) {
            const double r0 = r0AtTemperature(c.params.r0Ohm, celsius);
            const double headroom
                = chargeVolts(m_chemistry) - openCircuitVolts(m_chemistry, c.soc) - c.rcVolts;
            current = std::min(current, std::max(0.0, headroom / r0));
        }
        // Only the constant-voltage phase tapers to an end; a small charging current asked
        // for (the morning sun) is not a full pack.
        if (current < asked && current < TaperEndC * smallestAh) {
            m_chargeEnded = true;
            current = 0;
            m_bmsChargeAh = bms.believedCapacityAh;
        }
    } else if (current < 0) {
        for (const Cell &c : cells) {
            if (c.terminalVolts(m_chemistry, current, celsius) <= cutoffVolts(m_chemistry)) {
                m_cutOff = true;
                current = 0;
                m_bmsChargeAh = 0;
                break;
            }
        }
    }

    for (Cell &c : cells)
        c.advance(current, seconds, celsius);
    m_currentA = current;
    m_timeS += seconds;

    // The BMS counts what it measures, with its own gain error.
    const double measured = current + bms.currentOffsetA;
    const double gain = measured >= 0 ? 1.0 + bms.drift : 1.0 - bms.drift;
    m_bmsChargeAh = std::clamp(m_bmsChargeAh + measured * gain * seconds / SecondsPerHour, 0.0,
                               bms.believedCapacityAh);
}

double SimPack::uniform()
{
    // splitmix64: reproducible from the seed, cheap, good enough for noise.
    std::uint64_t z = (m_random += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return double(z >> 11) * (1.0 / 9007199254740992.0);
}

bms::StatusRecord SimPack::reading()
{
    bms::StatusRecord r;
    r.cellCount = quint8(cells.size());
    r.cellsCarried = int(cells.size());
    double total = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        const double mv = cells[i].terminalVolts(m_chemistry, m_currentA, celsius) * 1000.0
            + (2.0 * uniform() - 1.0) * bms.cellNoiseMv;
        r.cellMillivolts[i] = quint16(std::clamp(std::lround(mv), 0L, 65535L));
        total += r.cellMillivolts[i];
    }
    r.totalMillivolts = quint16(std::clamp(std::lround(total), 0L, 65535L));
    r.packMillivolts = r.totalMillivolts;
    // 10 mA steps.
    r.currentMilliamps = qint32(std::lround((m_currentA + bms.currentOffsetA) * 100.0) * 10);
    const double believed = std::max(0.001, bms.believedCapacityAh);
    r.actualCapacityMah = quint16(std::clamp(std::lround(believed * 1000.0), 0L, 65535L));
    const double shownSoc = std::clamp(m_bmsChargeAh / believed + bms.socOffset, 0.0, 1.0);
    r.remainingCapacityMah
        = quint16(std::clamp(std::lround(shownSoc * believed * 1000.0), 0L, 65535L));
    r.stateOfCharge = quint16(std::lround(shownSoc * 100.0));
    r.temperatureDeci = qint16(std::lround(celsius * 10.0));
    return r;
}

PackTruth SimPack::truth(double intervalS) const
{
    PackTruth t;
    t.timeS = m_timeS;
    t.currentA = m_currentA;
    t.celsius = celsius;
    double usableAh = cells.front().params.capacityAh;
    double leftAh = cells.front().soc * cells.front().params.capacityAh;
    for (const Cell &c : cells) {
        CellTruth ct;
        ct.r0Ohm = r0AtTemperature(c.params.r0Ohm, celsius);
        ct.resistanceOhm = c.resistanceOver(intervalS, celsius);
        ct.capacityAh = c.params.capacityAh;
        ct.soc = c.soc;
        t.packResistanceOhm += ct.resistanceOhm;
        usableAh = std::min(usableAh, c.params.capacityAh);
        leftAh = std::min(leftAh, c.soc * c.params.capacityAh);
        t.cells.push_back(ct);
    }
    t.capacityAh = usableAh;
    t.soc = usableAh > 0 ? leftAh / usableAh : 0;
    t.timeToEmptyS = m_currentA < 0 ? leftAh * SecondsPerHour / -m_currentA : -1;
    t.bmsSoc = std::clamp(m_bmsChargeAh / std::max(0.001, bms.believedCapacityAh) + bms.socOffset,
                          0.0, 1.0);
    return t;
}

bms::ConfigRecord SimPack::settings() const
{
    bms::ConfigRecord c;
    c.batteryType = m_chemistry == Chemistry::Lfp ? 2 : 1;
    c.cellCount = quint8(cells.size());
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    c.designCapacity2mAh
        = quint16(std::clamp(std::lround(bms.believedCapacityAh * 500.0), 0L, 65535L));
    c.underVoltageMv = quint16(std::lround(cutoffVolts(m_chemistry) * 1000.0));
    c.overVoltageMv = quint16(std::lround(chargeVolts(m_chemistry) * 1000.0 + 50.0));
    return c;
}

} // namespace cellmodel
