#pragma once

#include "link/portlist.h"

#include <QtGlobal>

// The BMS's USB serial adapter, as the system lists it.
namespace bmslink {

constexpr quint16 BmsVendorId = 0x2E88;
constexpr quint16 BmsProductId = 0x4603;

bool isBmsAdapter(const SerialPortEntry &port);

} // namespace bmslink
