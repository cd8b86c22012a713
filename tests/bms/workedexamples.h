#pragma once

// Frames written out by hand once and checked against the device: the protocol tests and the
// simulator tests both hold the code to them.

#include "bms/protocol.h"

#include <QByteArray>

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A known info reply (length byte left at 00): 4 cells of 3301, 3299, 3305 and 3302 mV, total
// 13207 mV, pack 13150 mV, -1500 mA, 20000 and 15000 mAh, 12 cycles, 75 %, 25.3 °C.
inline constexpr const char *WorkedInfoReply
    = "FE EF 00 33 01 02 04 0C E5 0C E3 0C E9 0C E6 33 97 33 5E FF FF FA "
      "24 4E 20 3A 98 00 0C 00 4B 00 FD AA E2";
// The parameter write of the worked page values: ternary lithium, 4 cells, 1000 cycles, 60 and
// -20 °C, 20000 mAh, 10000 and 20000 mA, 500 mA, 2800 and 4200 mV.
inline constexpr const char *WorkedParamWrite
    = "FE EF 17 44 05 06 01 04 03 E8 02 58 FF 38 27 10 13 88 27 10 00 "
      "FA 0A F0 10 68 DA 07";

// The worked parameter write as a profile, as a user might have typed it.
inline constexpr const char *WorkedProfile = R"({"format": "bmstool-config", "version": 1,
 "saved_at": "2026-12-21T12:00:00+01:00",
 "source": {"port": "/dev/ttyUSB0", "usb_serial": "A1B2"},
 "config": {"battery_type": "ternary_lithium", "cell_count": 4, "cycle_count": 1000,
  "temperature_upper_c": 60, "temperature_lower_c": -20, "design_capacity_mah": 20000,
  "charge_current_max_ma": 10000, "discharge_current_max_ma": 20000,
  "charge_cutoff_current_ma": 500, "undervoltage_mv": 2800, "overvoltage_mv": 4200}}
)";

// The configuration record the worked parameter write carries.
inline bms::ConfigRecord workedRecord()
{
    return bms::decodeConfig(reinterpret_cast<const quint8 *>(hex(WorkedParamWrite).constData()));
}

// The page holding the values of the worked parameter write.
inline bms::ParamPageInput workedPageInput()
{
    bms::ParamPageInput in;
    in.batTypeIndex = 1;
    in.cellNumIndex = 3;
    in.cycleCnt = QStringLiteral("1000");
    in.tempUp = QStringLiteral("60");
    in.tempDown = QStringLiteral("-20");
    in.designCap = QStringLiteral("20000");
    in.chargeMax = QStringLiteral("10000");
    in.disChargeMax = QStringLiteral("20000");
    in.chargeShutdown = QStringLiteral("500");
    in.lowVoltage = QStringLiteral("2800");
    in.overVoltage = QStringLiteral("4200");
    return in;
}
