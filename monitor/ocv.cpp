#include "ocv.h"

#include <algorithm>

namespace monitor {

namespace {

    struct Point
    {
        double soc;
        double volts;
    };

    // Resting voltage against state of charge, the average of the charge and discharge curves at
    // C/20 and 25 °C.
    // NMC: the shape of the graphite/NMC OCV curves published by Chen et al., "Development of
    // experimental techniques for parameterization of multi-scale lithium-ion battery models",
    // J. Electrochem. Soc. 167 (2020) 080534 (LG M50), scaled to the common 3.0..4.2 V window: a
    // steep knee below 10 %, a steady slope of 5..10 mV per percent above it.
    const Point NmcCurve[] = {
        {0.00, 2.900}, {0.02, 3.250}, {0.05, 3.400}, {0.10, 3.480}, {0.20, 3.570},
        {0.30, 3.630}, {0.40, 3.680}, {0.50, 3.740}, {0.60, 3.820}, {0.70, 3.900},
        {0.80, 3.980}, {0.90, 4.070}, {0.95, 4.120}, {0.99, 4.175}, {1.00, 4.200},
    };
    // LiFePO4: the curve of A123's ANR26650 published by Prada et al., "Simplified electrochemical
    // and thermal model of LiFePO4-graphite Li-ion batteries for fast charge applications",
    // J. Electrochem. Soc. 159 (2012) A1508: the plateau near 3.3 V from 20 % to 90 % rises less
    // than 2 mV per percent (two graphite stages, the step at 60 %), the knees at both ends are
    // where a voltage still tells the charge.
    const Point LfpCurve[] = {
        {0.00, 2.700}, {0.02, 3.000}, {0.05, 3.150}, {0.10, 3.220}, {0.20, 3.260}, {0.30, 3.275},
        {0.40, 3.287}, {0.50, 3.295}, {0.60, 3.303}, {0.70, 3.322}, {0.80, 3.330}, {0.90, 3.340},
        {0.95, 3.360}, {0.98, 3.400}, {0.99, 3.450}, {1.00, 3.600},
    };

    template<size_t N> double voltsAt(const Point (&curve)[N], double soc)
    {
        soc = std::clamp(soc, 0.0, 1.0);
        for (size_t i = 1; i < N; ++i) {
            if (soc <= curve[i].soc) {
                const Point &a = curve[i - 1], &b = curve[i];
                return a.volts + (b.volts - a.volts) * (soc - a.soc) / (b.soc - a.soc);
            }
        }
        return curve[N - 1].volts;
    }

    template<size_t N> double socAt(const Point (&curve)[N], double volts)
    {
        if (volts <= curve[0].volts)
            return 0.0;
        for (size_t i = 1; i < N; ++i) {
            if (volts <= curve[i].volts) {
                const Point &a = curve[i - 1], &b = curve[i];
                return a.soc + (b.soc - a.soc) * (volts - a.volts) / (b.volts - a.volts);
            }
        }
        return 1.0;
    }

    template<size_t N> double slopeAt(const Point (&curve)[N], double soc)
    {
        soc = std::clamp(soc, 0.0, 1.0);
        for (size_t i = 1; i < N; ++i) {
            if (soc <= curve[i].soc)
                return (curve[i].volts - curve[i - 1].volts) / (curve[i].soc - curve[i - 1].soc);
        }
        return 0.0;
    }

} // namespace

QString chemistryName(Chemistry chemistry)
{
    return chemistry == Chemistry::Lfp ? QStringLiteral("lfp") : QStringLiteral("nmc");
}

bool parseChemistry(const QString &name, Chemistry &chemistry)
{
    if (name == QLatin1String("nmc"))
        chemistry = Chemistry::Nmc;
    else if (name == QLatin1String("lfp"))
        chemistry = Chemistry::Lfp;
    else
        return false;
    return true;
}

double openCircuitVolts(Chemistry chemistry, double soc)
{
    return chemistry == Chemistry::Lfp ? voltsAt(LfpCurve, soc) : voltsAt(NmcCurve, soc);
}

double socAtOpenCircuit(Chemistry chemistry, double volts)
{
    return chemistry == Chemistry::Lfp ? socAt(LfpCurve, volts) : socAt(NmcCurve, volts);
}

double openCircuitSlope(Chemistry chemistry, double soc)
{
    return chemistry == Chemistry::Lfp ? slopeAt(LfpCurve, soc) : slopeAt(NmcCurve, soc);
}

double chargeVolts(Chemistry chemistry)
{
    return chemistry == Chemistry::Lfp ? 3.60 : 4.20;
}

double cutoffVolts(Chemistry chemistry)
{
    return chemistry == Chemistry::Lfp ? 2.80 : 3.00;
}

} // namespace monitor
