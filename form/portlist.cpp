#include "portlist.h"

#include <QSerialPortInfo>

namespace {

SerialPortLister &installedLister()
{
    static SerialPortLister lister;
    return lister;
}

QList<SerialPortEntry> systemPorts()
{
    QList<SerialPortEntry> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        SerialPortEntry entry;
        entry.portName = info.portName();
        entry.systemLocation = info.systemLocation();
        entry.description = info.description();
        entry.hasVendorIdentifier = info.hasVendorIdentifier();
        entry.vendorIdentifier = info.vendorIdentifier();
        entry.hasProductIdentifier = info.hasProductIdentifier();
        entry.productIdentifier = info.productIdentifier();
        ports.append(entry);
    }
    return ports;
}

} // namespace

QList<SerialPortEntry> availableSerialPorts()
{
    const SerialPortLister &lister = installedLister();
    return lister ? lister() : systemPorts();
}

void setSerialPortLister(SerialPortLister lister)
{
    installedLister() = std::move(lister);
}
