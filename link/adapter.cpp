#include "link/adapter.h"

namespace bmslink {

bool isBmsAdapter(const SerialPortEntry &port)
{
    return port.hasVendorIdentifier && port.vendorIdentifier == BmsVendorId
        && port.hasProductIdentifier && port.productIdentifier == BmsProductId;
}

} // namespace bmslink
