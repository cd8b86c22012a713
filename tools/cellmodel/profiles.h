#pragma once

// Load profiles: the current asked of a pack at a moment of simulated time, in amperes, positive
// charging. The pack's charger and BMS decide what really flows (constant voltage, cut-off).
// Every profile is a pure function of time and its seed, so a test can replay a day exactly.

#include <cstdint>
#include <memory>

#include <QString>
#include <QStringList>

namespace cellmodel {

class LoadProfile
{
public:
    virtual ~LoadProfile() = default;
    virtual double requestA(double timeS) const = 0;
};

// A current held constant.
class ConstantLoad : public LoadProfile
{
public:
    explicit ConstantLoad(double amps) : m_amps(amps) { }
    double requestA(double) const override { return m_amps; }

private:
    double m_amps;
};

// Steps between a rest and loads of up to `peakA` discharging, a new level every `periodS`
// (levels drawn from the seed), so that every step is a step of at least a quarter of the peak.
class StepLoad : public LoadProfile
{
public:
    StepLoad(double peakA, double periodS, std::uint64_t seed = 1);
    double requestA(double timeS) const override;

private:
    double m_peakA;
    double m_periodS;
    std::uint64_t m_seed;
};

// A home battery's day for a pack of `capacityAh`, midnight at time 0 and every 86400 s:
// at rest through the night (the inverter sleeps), charged from solar panels from 08:00 to
// 15:00 (a bell with passing clouds), at rest again until 17:00, then the evening's loads in
// steps every five minutes until 23:00, and a small standby draw till midnight.
class HomeDay : public LoadProfile
{
public:
    explicit HomeDay(double capacityAh, std::uint64_t seed = 1, double chargeScale = 1.0);
    double requestA(double timeS) const override;

private:
    double m_capacityAh;
    std::uint64_t m_seed;
    double m_chargeScale;
};

// An e-bike ride: pedal-assist pulses of 5..20 s at up to 1 C, coasting between, one hour
// out of every three, resting otherwise.
class BikeRide : public LoadProfile
{
public:
    explicit BikeRide(double capacityAh, std::uint64_t seed = 1);
    double requestA(double timeS) const override;

private:
    double m_capacityAh;
    std::uint64_t m_seed;
};

// A capacity test: charge at `rateC` to full (the charger tapers and stops on its own), rest an
// hour, discharge at `rateC` until the BMS cuts off, rest an hour, and again; one period is
// `periodS` (long enough for both halves at that rate).
class FullCycle : public LoadProfile
{
public:
    FullCycle(double capacityAh, double rateC = 0.25, double periodS = 14 * 3600.0);
    double requestA(double timeS) const override;

private:
    double m_capacityAh;
    double m_rateC;
    double m_periodS;
};

// By name, for the simulator's console: "rest", "steps", "home", "bike", "cycle",
// "constant:AMPS". Null for an unknown name.
std::unique_ptr<LoadProfile> makeProfile(const QString &name, double capacityAh,
                                         std::uint64_t seed = 1);
QStringList profileNames();

} // namespace cellmodel
