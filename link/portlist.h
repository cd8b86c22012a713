#pragma once

#include <functional>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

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
    QString serialNumber; // USB serial number, where the adapter has one
    QString manufacturer;
    // The device hangs off a USB bus. Listed without its identifiers, it is
    // one whose identifiers the system has not recorded yet.
    bool hasUsbParent = false;

    QString openName() const { return systemLocation.isEmpty() ? portName : systemLocation; }
};

using SerialPortLister = std::function<QList<SerialPortEntry>()>;

// The ports present now, in the system's order.
QList<SerialPortEntry> availableSerialPorts();
// Replaces the source of the port list; an empty function restores the system's.
void setSerialPortLister(SerialPortLister lister);
// A replacement is in place: the list changes without the system's folders telling.
bool serialPortListerInstalled();

// Whether `wanted` (a device path, a /dev/serial/by-id path, a port name or a USB serial number)
// names `port`.
bool portMatches(const SerialPortEntry &port, const QString &wanted);

// True when the tty NAME of the given class folder (/sys/class/tty) leads
// to a device with a USB device above it. The kernel makes that tree when
// the device appears; udev records the identifiers a little later.
bool ttyHasUsbParent(const QString &ttyClassFolder, const QString &name);

// Names and inode numbers of every entry of the given folders: a device that
// comes, goes or is replaced under the same name changes it.
QByteArray folderFingerprint(const QStringList &folders);

// Asking the system for its serial ports walks every tty device through
// udev, about 20 ms of CPU each time, once a second for as long
// as no BMS is connected. The answer only changes when a device comes or
// goes, so it is asked again only when the fingerprint of the device folders
// changes, and in any case once maxAgeMs have passed. A list holding a USB
// port without its identifiers is not kept: they are on their way, and the
// next call asks again.
class PortListCache
{
public:
    using Fingerprint = std::function<QByteArray()>;

    PortListCache(SerialPortLister enumerate, Fingerprint fingerprint, qint64 maxAgeMs);

    QList<SerialPortEntry> ports();

private:
    SerialPortLister enumerate;
    Fingerprint fingerprint;
    qint64 maxAgeMs;
    bool valid = false;
    QByteArray lastFingerprint;
    QElapsedTimer age;
    QList<SerialPortEntry> cached;
};
