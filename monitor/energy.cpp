#include "monitor/energy.h"

namespace monitor {

namespace {

    struct Parts
    {
        double positive = 0;
        double negative = 0; // as a magnitude
    };

    // The area under the straight line from a to b over `seconds`, split into the part above
    // zero and the part below it.
    Parts trapezoid(double a, double b, double seconds)
    {
        Parts parts;
        if (a >= 0 && b >= 0) {
            parts.positive = (a + b) / 2 * seconds;
        } else if (a <= 0 && b <= 0) {
            parts.negative = -(a + b) / 2 * seconds;
        } else {
            // The line crosses zero at |a| / (|a| + |b|) of the interval: two triangles.
            const double high = a > 0 ? a : b;
            const double low = a > 0 ? -b : -a;
            parts.positive = high * high / (high + low) / 2 * seconds;
            parts.negative = low * low / (high + low) / 2 * seconds;
        }
        return parts;
    }

} // namespace

EnergyIntegrator::EnergyIntegrator(qint64 maxGapMs) : m_maxGapMs(maxGapMs) { }

void EnergyIntegrator::restore(const EnergyTotals &totals)
{
    m_totals = totals;
    m_havePrevious = false;
}

void EnergyIntegrator::add(qint64 timeMs, const bms::StatusRecord &record)
{
    const qint64 powerUw = qint64(record.packMillivolts) * record.currentMilliamps;
    if (m_havePrevious && timeMs > m_previousMs) {
        const qint64 gapMs = timeMs - m_previousMs;
        if (gapMs > m_maxGapMs) {
            ++m_totals.gaps;
        } else {
            const double hours = double(gapMs) / 3600000.0;
            const Parts energy
                = trapezoid(double(m_previousPowerUw) / 1e6, double(powerUw) / 1e6, hours);
            const Parts charge = trapezoid(double(m_previousCurrentMa) / 1e3,
                                           double(record.currentMilliamps) / 1e3, hours);
            m_totals.chargedWh += energy.positive;
            m_totals.dischargedWh += energy.negative;
            m_totals.chargedAh += charge.positive;
            m_totals.dischargedAh += charge.negative;
        }
    }
    m_havePrevious = true;
    m_previousMs = timeMs;
    m_previousPowerUw = powerUw;
    m_previousCurrentMa = record.currentMilliamps;
}

} // namespace monitor
