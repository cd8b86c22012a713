#include "livepack.h"

#include <cmath>

#include <QtGlobal>

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double CyclePeriodS = 240.0; // one charge/discharge swing
constexpr double PeakChargeMa = 2500.0; // positive: charging
constexpr double PeakDischargeMa = 2500.0;
// The charge moves sixty times faster than the clock, so that a demonstration shows it move.
constexpr double ChargeTimeFactor = 60.0;
constexpr double CellResistanceMohm = 20.0;

quint16 clampWord(double value)
{
    return quint16(qBound(0.0, std::round(value), 65535.0));
}

double currentAt(double phase)
{
    const double swing = std::sin(2.0 * Pi * phase / CyclePeriodS);
    return swing >= 0 ? swing * PeakChargeMa : swing * PeakDischargeMa;
}

// A flat lithium iron phosphate curve, 2.9 V empty to 3.4 V full, plus the drop over the cell.
double cellCurveMv(double charge, double currentMa)
{
    return 2900.0 + 500.0 * charge + currentMa * CellResistanceMohm / 1000.0;
}

double chargeOf(double remainingMah, quint16 capacityMah)
{
    return qBound(0.0, remainingMah / qMax<double>(1.0, capacityMah), 1.0);
}

} // namespace

void LivePack::reset(const bms::StatusRecord &pack)
{
    // Carry on from the pack as it stands: the swing starts at its current, the cells keep
    // their spread, so nothing jumps on the first step.
    const double ratio = pack.currentMilliamps >= 0 ? pack.currentMilliamps / PeakChargeMa
                                                    : pack.currentMilliamps / PeakDischargeMa;
    m_phase = std::asin(qBound(-1.0, ratio, 1.0)) * CyclePeriodS / (2.0 * Pi);
    if (m_phase < 0)
        m_phase += CyclePeriodS;
    m_remainingMah = pack.remainingCapacityMah;
    m_temperatureDeci = pack.temperatureDeci;
    const double curve
        = cellCurveMv(chargeOf(m_remainingMah, pack.actualCapacityMah), currentAt(m_phase));
    for (int i = 0; i < bms::MaxCells; ++i)
        m_cellOffsetMv[i] = pack.cellMillivolts[i] > 0 ? pack.cellMillivolts[i] - curve : 0.0;
}

void LivePack::advance(bms::StatusRecord &pack, double seconds)
{
    m_phase = std::fmod(m_phase + seconds, CyclePeriodS);
    const double currentMa = currentAt(m_phase);

    const double capacity = qMax<double>(1.0, pack.actualCapacityMah);
    m_remainingMah
        = qBound(0.0, m_remainingMah + currentMa * seconds * ChargeTimeFactor / 3600.0, capacity);
    const double charge = chargeOf(m_remainingMah, pack.actualCapacityMah);

    const double curve = cellCurveMv(charge, currentMa);
    const int carried = qMin(int(pack.cellCount), bms::MaxCells);
    double sum = 0.0;
    for (int i = 0; i < bms::MaxCells; ++i) {
        pack.cellMillivolts[i]
            = i < carried ? clampWord(qBound(2500.0, curve + m_cellOffsetMv[i], 3650.0)) : 0;
        sum += pack.cellMillivolts[i];
    }
    const double total = carried > 0 ? sum / carried * pack.cellCount : 0.0;

    // Warms with the load towards 25 °C plus 1 °C per ampere, a tenth of the way each second.
    const double target = 250.0 + std::abs(currentMa) / 100.0;
    m_temperatureDeci += (target - m_temperatureDeci) * qMin(1.0, 0.1 * seconds);

    pack.cellsCarried = carried;
    pack.totalMillivolts = clampWord(total);
    pack.packMillivolts = clampWord(total - 50.0);
    pack.currentMilliamps = qint32(std::lround(currentMa));
    pack.remainingCapacityMah = clampWord(m_remainingMah);
    pack.stateOfCharge = quint16(std::lround(charge * 100.0));
    pack.temperatureDeci = qint16(std::lround(m_temperatureDeci));
}
