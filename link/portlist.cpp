#include "portlist.h"

#include <QFile>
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
        ports.append(entry);
    }
    return ports;
}

#ifdef Q_OS_LINUX
// Serial ports show up as entries of /sys/class/tty, their nodes in /dev.
constexpr qint64 PortListMaxAgeMs = 10000;
#endif

} // namespace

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
        while (const dirent *entry = readdir(dir)) {
            print += entry->d_name;
            print += ' ';
            print += QByteArray::number(quint64(entry->d_ino));
            print += '\n';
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
        valid = true;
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
