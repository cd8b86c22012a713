#include "livepack.h"

#include <cmath>

#include <QtGlobal>

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double CyclePeriodS = 240.0; // one charge/discharge swing
constexpr double PeakChargeMa = 2000.0; // positive: charging
constexpr double PeakDischargeMa = 3000.0;
constexpr double CellResistanceMohm = 20.0;
constexpr int CellSpreadMv[bms::MaxCells] = {1, -2, 4, 1};

quint16 clampWord(double value)
{
    return quint16(qBound(0.0, std::round(value), 65535.0));
}

} // namespace

void LivePack::reset(const bms::StatusRecord &pack)
{
    m_remainingMah = pack.remainingCapacityMah;
    m_temperatureDeci = pack.temperatureDeci;
}

void LivePack::advance(bms::StatusRecord &pack, double seconds)
{
    m_elapsed += seconds;
    const double swing = std::sin(2.0 * Pi * m_elapsed / CyclePeriodS);
    const double currentMa = swing >= 0 ? swing * PeakChargeMa : swing * PeakDischargeMa;

    const double capacity = qMax<double>(1.0, pack.actualCapacityMah);
    m_remainingMah = qBound(0.0, m_remainingMah + currentMa * seconds / 3600.0, capacity);
    const double charge = m_remainingMah / capacity; // 0..1

    // An open-circuit curve from 3.0 V empty to 4.15 V full, plus the drop over the cells.
    const double cellMv = 3000.0 + 1150.0 * charge + currentMa * CellResistanceMohm / 1000.0;
    const int carried = qMin(int(pack.cellCount), bms::MaxCells);
    double sum = 0.0;
    for (int i = 0; i < bms::MaxCells; ++i) {
        pack.cellMillivolts[i] = i < carried ? clampWord(cellMv + CellSpreadMv[i]) : 0;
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
