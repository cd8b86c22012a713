#pragma once

#include <functional>

#include <QList>
#include <QString>

// What the scan needs to know of a serial port. The window asks for the
// list through this seam so that tests can present any mix of adapters;
// by default it comes from QSerialPortInfo::availablePorts().
struct SerialPortEntry
{
    QString portName; // e.g. ttyUSB0 or COM3
    QString systemLocation; // e.g. /dev/ttyUSB0; used to open the port when set
    QString description;
    bool hasVendorIdentifier = false;
    quint16 vendorIdentifier = 0;
    bool hasProductIdentifier = false;
    quint16 productIdentifier = 0;

    QString openName() const { return systemLocation.isEmpty() ? portName : systemLocation; }
};

using SerialPortLister = std::function<QList<SerialPortEntry>()>;

// The ports present now, in the system's order.
QList<SerialPortEntry> availableSerialPorts();
// Replaces the source of the port list; an empty function restores the system's.
void setSerialPortLister(SerialPortLister lister);
