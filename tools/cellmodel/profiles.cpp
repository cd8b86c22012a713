#include "profiles.h"

#include <cmath>

namespace cellmodel {

namespace {

    constexpr double Pi = 3.14159265358979323846;
    constexpr double Hour = 3600.0;
    constexpr double Day = 86400.0;

    // A reproducible number in [0, 1) for (seed, index): the same day replays the same loads.
    double hashed(std::uint64_t seed, std::int64_t index)
    {
        std::uint64_t z
            = seed * 0x9E3779B97F4A7C15ULL + std::uint64_t(index) * 0xD1B54A32D192ED03ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return double(z >> 11) * (1.0 / 9007199254740992.0);
    }

} // namespace

StepLoad::StepLoad(double peakA, double periodS, std::uint64_t seed)
    : m_peakA(peakA), m_periodS(periodS), m_seed(seed)
{
}

double StepLoad::requestA(double timeS) const
{
    const auto k = std::int64_t(std::floor(timeS / m_periodS));
    // Alternate between a light and a heavy level, so consecutive levels differ by a quarter
    // of the peak at least.
    const double u = hashed(m_seed, k);
    const double level = (k % 2 == 0) ? 0.25 * u : 0.5 + 0.5 * u;
    return -m_peakA * level;
}

HomeDay::HomeDay(double capacityAh, std::uint64_t seed, double chargeScale)
    : m_capacityAh(capacityAh), m_seed(seed), m_chargeScale(chargeScale)
{
}

double HomeDay::requestA(double timeS) const
{
    const double c = m_capacityAh;
    const double dayS = std::fmod(std::fmod(timeS, Day) + Day, Day);
    const auto day = std::int64_t(std::floor(timeS / Day));
    if (dayS < 8 * Hour)
        return 0.0;
    if (dayS < 15 * Hour) {
        const double sun = std::sin(Pi * (dayS - 8 * Hour) / (7 * Hour));
        // Clouds pass in ten-minute spells.
        const auto spell = std::int64_t(std::floor(timeS / 600.0));
        const double cloud = hashed(m_seed ^ 0xC10D, spell) < 0.3 ? 0.4 : 1.0;
        return 0.18 * c * m_chargeScale * sun * cloud;
    }
    if (dayS < 17 * Hour)
        return 0.0;
    if (dayS < 23 * Hour) {
        const auto k = std::int64_t(std::floor((dayS - 17 * Hour) / 300.0));
        const double u = hashed(m_seed, day * 1000 + k);
        const double level = (k % 2 == 0) ? 0.02 + 0.03 * u : 0.12 + 0.12 * u;
        return -level * c;
    }
    return -0.01 * c;
}

BikeRide::BikeRide(double capacityAh, std::uint64_t seed) : m_capacityAh(capacityAh), m_seed(seed)
{
}

double BikeRide::requestA(double timeS) const
{
    const double blockS = std::fmod(timeS, 3 * Hour);
    if (blockS >= Hour)
        return 0.0;
    // Pulses on a 25 s grid: assisted for part of it, coasting for the rest.
    const auto k = std::int64_t(std::floor(timeS / 25.0));
    const double u = hashed(m_seed, k);
    const double assistS = 5.0 + 15.0 * hashed(m_seed ^ 0xB1CE, k);
    const double intoS = std::fmod(timeS, 25.0);
    return intoS < assistS ? -(0.3 + 0.7 * u) * m_capacityAh : 0.0;
}

FullCycle::FullCycle(double capacityAh, double rateC, double periodS)
    : m_capacityAh(capacityAh), m_rateC(rateC), m_periodS(periodS)
{
}

double FullCycle::requestA(double timeS) const
{
    const double half = m_periodS / 2;
    const double t = std::fmod(timeS, m_periodS);
    const double amps = m_rateC * m_capacityAh;
    if (t < half - Hour)
        return amps;
    if (t < half)
        return 0.0;
    if (t < m_periodS - Hour)
        return -amps;
    return 0.0;
}

std::unique_ptr<LoadProfile> makeProfile(const QString &name, double capacityAh, std::uint64_t seed)
{
    if (name == QLatin1String("rest"))
        return std::make_unique<ConstantLoad>(0.0);
    if (name == QLatin1String("steps"))
        return std::make_unique<StepLoad>(0.4 * capacityAh, 60.0, seed);
    if (name == QLatin1String("home"))
        return std::make_unique<HomeDay>(capacityAh, seed);
    if (name == QLatin1String("bike"))
        return std::make_unique<BikeRide>(capacityAh, seed);
    if (name == QLatin1String("cycle"))
        return std::make_unique<FullCycle>(capacityAh, 0.25, 14 * Hour);
    if (name.startsWith(QLatin1String("constant:"))) {
        bool ok = false;
        const double amps = name.mid(9).toDouble(&ok);
        if (ok && std::isfinite(amps))
            return std::make_unique<ConstantLoad>(amps);
    }
    return nullptr;
}

QStringList profileNames()
{
    return {QStringLiteral("rest"), QStringLiteral("steps"), QStringLiteral("home"),
            QStringLiteral("bike"), QStringLiteral("cycle"), QStringLiteral("constant:AMPS")};
}

} // namespace cellmodel
