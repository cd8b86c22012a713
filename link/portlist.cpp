#include "portlist.h"

#include <algorithm>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#ifdef Q_OS_UNIX
#include <dirent.h>
#endif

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
        entry.serialNumber = info.serialNumber();
        entry.manufacturer = info.manufacturer();
#ifdef Q_OS_LINUX
        entry.hasUsbParent = ttyHasUsbParent(QStringLiteral("/sys/class/tty"), entry.portName);
#endif
        ports.append(entry);
    }
    return ports;
}

#ifdef Q_OS_LINUX
// Serial ports show up as entries of /sys/class/tty, their nodes in /dev. The fingerprint of
// those folders notices every adapter that comes, goes or is replaced; asking the system again
// regardless is a safety net only, and each ask costs some 20 ms of CPU (libudev's path walks,
// mostly in the kernel), so once a minute: every 10 s it was most of what serve cost per second.
constexpr qint64 PortListMaxAgeMs = 60000;
#endif

} // namespace

bool ttyHasUsbParent(const QString &ttyClassFolder, const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    const QString device
        = QFileInfo(ttyClassFolder + QLatin1Char('/') + name + QStringLiteral("/device"))
              .canonicalFilePath();
    if (device.isEmpty())
        return false; // no device behind it: a virtual terminal or a pty
    // A USB device folder carries the identifiers as attributes, and names
    // the usb bus as its subsystem. Interface, port and tty sit below it.
    QDir dir(device);
    for (int depth = 0; depth < 12 && !dir.isRoot(); ++depth) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("idVendor"))))
            return true;
        const QString subsystem
            = QFileInfo(dir.filePath(QStringLiteral("subsystem"))).canonicalFilePath();
        if (!subsystem.isEmpty() && QFileInfo(subsystem).fileName() == QLatin1String("usb"))
            return true;
        if (!dir.cdUp())
            break;
    }
    return false;
}

QByteArray folderFingerprint(const QStringList &folders)
{
    QByteArray print;
#ifdef Q_OS_UNIX
    for (const QString &folder : folders) {
        print += QFile::encodeName(folder);
        print += '\n';
        DIR *dir = opendir(QFile::encodeName(folder).constData());
        if (!dir) {
            print += "-\n";
            continue;
        }
        // Once a second while the window or serve looks for adapters: each entry as its name,
        // a NUL and the inode's bytes, appended without number formatting or regrowth.
        print.reserve(print.size() + 4096);
        while (const dirent *entry = readdir(dir)) {
            print.append(entry->d_name, qsizetype(std::strlen(entry->d_name)) + 1);
            const quint64 inode = entry->d_ino;
            print.append(reinterpret_cast<const char *>(&inode), qsizetype(sizeof inode));
        }
        closedir(dir);
    }
#else
    Q_UNUSED(folders)
#endif
    return print;
}

PortListCache::PortListCache(SerialPortLister enumerate, Fingerprint fingerprint, qint64 maxAgeMs)
    : enumerate(std::move(enumerate)), fingerprint(std::move(fingerprint)), maxAgeMs(maxAgeMs)
{
}

QList<SerialPortEntry> PortListCache::ports()
{
    const QByteArray now = fingerprint();
    if (!valid || now != lastFingerprint || age.hasExpired(maxAgeMs)) {
        cached = enumerate();
        lastFingerprint = now;
        age.start();
        valid = std::none_of(cached.cbegin(), cached.cend(), [](const SerialPortEntry &port) {
            return port.hasUsbParent && !(port.hasVendorIdentifier && port.hasProductIdentifier);
        });
    }
    return cached;
}

QList<SerialPortEntry> availableSerialPorts()
{
    const SerialPortLister &lister = installedLister();
    if (lister)
        return lister();
#ifdef Q_OS_LINUX
    static PortListCache cache(
        systemPorts,
        [] {
            return folderFingerprint({QStringLiteral("/sys/class/tty"), QStringLiteral("/dev")});
        },
        PortListMaxAgeMs);
    return cache.ports();
#else
    return systemPorts();
#endif
}

void setSerialPortLister(SerialPortLister lister)
{
    installedLister() = std::move(lister);
}

bool serialPortListerInstalled()
{
    return bool(installedLister());
}

bool portMatches(const SerialPortEntry &port, const QString &wanted)
{
    if (wanted.isEmpty())
        return false;
    if (wanted == port.portName || wanted == port.systemLocation
        || (!port.serialNumber.isEmpty() && wanted == port.serialNumber))
        return true;
    // Links such as /dev/serial/by-id/... or /dev/bms-... name the device they point to.
    const QString target = QFileInfo(wanted).canonicalFilePath();
    return !target.isEmpty() && target == QFileInfo(port.openName()).canonicalFilePath();
}
