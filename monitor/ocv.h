#pragma once

// The resting (open-circuit) voltage of a lithium cell against its state of charge, by
// chemistry: what a voltage at rest says about the charge, and where it says little.

#include <QString>

namespace monitor {

enum class Chemistry { Nmc, Lfp };

QString chemistryName(Chemistry chemistry); // "nmc", "lfp"
bool parseChemistry(const QString &name, Chemistry &chemistry);

// The resting voltage of a cell at state of charge `soc` (0..1, clamped), interpolated in the
// chemistry's table, and its inverse (the tables rise strictly, so the inverse is unique).
double openCircuitVolts(Chemistry chemistry, double soc);
double socAtOpenCircuit(Chemistry chemistry, double volts);
// dV/dSoC in volts per unit state of charge at `soc`: where this is small a voltage says little
// about the charge (LiFePO4's plateau).
double openCircuitSlope(Chemistry chemistry, double soc);
// The voltage a charger holds in its constant-voltage phase, and the one a BMS cuts a load off at.
double chargeVolts(Chemistry chemistry);
double cutoffVolts(Chemistry chemistry);

} // namespace monitor
