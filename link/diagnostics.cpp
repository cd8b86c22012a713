#include "link/diagnostics.h"

#include <iterator>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace bmslink {

namespace {

    QByteArray readSmallFile(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.read(4096);
    }

    // The device a path stands for, as /proc/*/fd links show it: links resolved, and relative to
    // the view's root.
    QString resolvedDevice(const QString &device, const SystemView &system)
    {
        const QString canonical = QFileInfo(system.path(device)).canonicalFilePath();
        if (canonical.isEmpty())
            return device;
        if (!system.root.isEmpty() && canonical.startsWith(system.root + QLatin1Char('/')))
            return canonical.mid(system.root.size());
        return canonical;
    }

    // A /proc/PID/fd entry names the device as the process opened it, root or no root.
    QString linkTarget(const QString &path)
    {
#ifdef Q_OS_UNIX
        char buffer[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
        return n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
#else
        return QFileInfo(path).symLinkTarget();
#endif
    }

    QString commandOf(qint64 pid, const SystemView &system)
    {
        return QString::fromLocal8Bit(
                   readSmallFile(system.path(QStringLiteral("/proc/%1/comm").arg(pid))))
            .trimmed();
    }

    bool processExists(qint64 pid, const SystemView &system)
    {
        return pid > 0 && QFileInfo::exists(system.path(QStringLiteral("/proc/%1").arg(pid)));
    }

    QList<qint64> processIds(const SystemView &system)
    {
        QList<qint64> pids;
        const QStringList names = QDir(system.path(QStringLiteral("/proc")))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            bool ok = false;
            const qint64 pid = name.toLongLong(&ok);
            if (ok)
                pids << pid;
        }
        return pids;
    }

    // The lock file QSerialPort takes (and minicom, picocom, ... with the same naming): the
    // holder's process id on its first line.
    qint64 lockHolder(const QString &device, const SystemView &system)
    {
        QString name = device;
        if (name.startsWith(QLatin1String("/dev/")))
            name.remove(0, 5);
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const char *folder : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
            const QByteArray text = readSmallFile(
                system.path(QLatin1String(folder) + QLatin1String("/LCK..") + name));
            if (text.isEmpty())
                continue;
            bool ok = false;
            const qint64 pid = text.split('\n').value(0).trimmed().toLongLong(&ok);
            if (ok && processExists(pid, system))
                return pid;
        }
        return 0;
    }

    struct Entry
    {
        QString name;
        uint id = 0;
        QStringList members;
    };

    // /etc/group and /etc/passwd: name, password, id, then the member list or the rest.
    QList<Entry> readEntries(const QString &file, const SystemView &system)
    {
        QList<Entry> entries;
        QFile in(system.path(file));
        if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
            return entries;
        while (!in.atEnd()) {
            const QList<QByteArray> fields = in.readLine().trimmed().split(':');
            if (fields.size() < 3)
                continue;
            Entry entry;
            entry.name = QString::fromLocal8Bit(fields[0]);
            bool ok = false;
            entry.id = fields[2].toUInt(&ok);
            if (!ok)
                continue;
            if (fields.size() >= 4 && !fields[3].isEmpty())
                entry.members = QString::fromLocal8Bit(fields[3]).split(QLatin1Char(','));
            entries << entry;
        }
        return entries;
    }

    QString nameOf(const QList<Entry> &entries, uint id)
    {
        for (const Entry &entry : entries) {
            if (entry.id == id)
                return entry.name;
        }
        return QString::number(id);
    }

    QString holderText(const PortHolder &holder)
    {
        return holder.command.isEmpty()
            ? QStringLiteral("process %1").arg(holder.pid)
            : QStringLiteral("%1 (pid %2)").arg(holder.command).arg(holder.pid);
    }

#ifdef Q_OS_UNIX
    QString modeText(mode_t mode)
    {
        QString text = S_ISCHR(mode) ? QStringLiteral("c") : QStringLiteral("-");
        const char *letters = "rwxrwxrwx";
        for (int bit = 0; bit < 9; ++bit)
            text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
        return text;
    }

    // The open was refused and the mode bits say this user may not read and write the device:
    // explains it by the device's group, which is how every distribution hands serial ports out.
    bool explainPermission(const QString &device, const SystemView &system, PortDiagnosis &d)
    {
        struct stat info = {};
        if (::stat(QFile::encodeName(system.path(device)).constData(), &info) != 0)
            return false;
        mode_t needed = 06;
        if (info.st_uid == system.uid)
            needed = 0600;
        else if (system.groups.contains(uint(info.st_gid)))
            needed = 060;
        if (system.uid == 0 || (info.st_mode & needed) == needed)
            return false;
        // On this system as this user, the kernel's own answer counts: an access list (logind
        // gives one to the user at the seat) can let in whom the mode bits keep out.
        const QByteArray node = QFile::encodeName(system.path(device));
        if (system.root.isEmpty() && system.uid == uint(::getuid())
            && ::access(node.constData(), R_OK | W_OK) == 0)
            return false;

        const QList<Entry> groups = readEntries(QStringLiteral("/etc/group"), system);
        const QString user = nameOf(readEntries(QStringLiteral("/etc/passwd"), system), system.uid);
        d.problem = PortDiagnosis::Problem::Permission;
        d.group = nameOf(groups, uint(info.st_gid));
        d.reason = QStringLiteral("permission denied: %1 belongs to group %2 (%3) and this user "
                                  "(%4) is not in it")
                       .arg(device, d.group, modeText(info.st_mode), user);
        bool listed = false;
        for (const Entry &entry : groups)
            listed = listed || (entry.id == uint(info.st_gid) && entry.members.contains(user));
        d.fix = listed
            ? QStringLiteral("%1 was added to group %2 after logging in: log out and "
                             "back in (or run: newgrp %2)")
                  .arg(user, d.group)
            : QStringLiteral("sudo usermod -aG %1 $USER, then log out and back in").arg(d.group);
        return true;
    }
#endif

} // namespace

SystemView SystemView::live()
{
    SystemView view;
#ifdef Q_OS_UNIX
    view.uid = uint(::geteuid());
    view.groups << uint(::getegid());
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i)
        view.groups << uint(groups[i]);
    view.selfPid = qint64(::getpid());
#endif
    view.open = [](const QString &location, QString &errorText) {
        QSerialPort probe;
        probe.setPortName(location);
        if (probe.open(QIODevice::ReadWrite)) {
            probe.close();
            return QSerialPort::NoError;
        }
        errorText = probe.errorString();
        return probe.error();
    };
    return view;
}

QString PortDiagnosis::summary() const
{
    QStringList parts;
    if (!reason.isEmpty())
        parts << reason;
    if (!fix.isEmpty())
        parts << QStringLiteral("fix: ") + fix;
    parts << warnings;
    return parts.join(QStringLiteral("; "));
}

QList<PortHolder> portHolders(const QString &device, const SystemView &system)
{
    const QString target = resolvedDevice(device, system);
    QList<PortHolder> holders;
    const auto add = [&](qint64 pid) {
        if (pid == system.selfPid)
            return;
        for (const PortHolder &h : holders) {
            if (h.pid == pid)
                return;
        }
        holders << PortHolder{pid, commandOf(pid, system)};
    };
    if (const qint64 pid = lockHolder(target, system))
        add(pid);
    const QList<qint64> pids = processIds(system);
    for (const qint64 pid : pids) {
        const QString fdFolder = system.path(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList fds = QDir(fdFolder).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            if (linkTarget(fdFolder + QLatin1Char('/') + fd) == target) {
                add(pid);
                break;
            }
        }
    }
    return holders;
}

QStringList adapterGrabberWarnings(const SystemView &system)
{
    struct Grabber
    {
        const char *command;
        const char *fix;
    };
    static const Grabber grabbers[] = {
        {"brltty",
         "brltty (a braille display driver) is running and is known to claim USB serial "
         "adapters; unless you use a braille display: sudo systemctl mask brltty-udev.service "
         "brltty.service, or sudo apt remove brltty"},
        {"ModemManager",
         "ModemManager is running and is known to probe USB serial adapters as modems; "
         "unless you need it: sudo systemctl stop ModemManager (disable it to keep it off)"},
    };
    QStringList warnings;
    bool seen[std::size(grabbers)] = {};
    const QList<qint64> pids = processIds(system);
    for (const qint64 pid : pids) {
        const QString command = commandOf(pid, system);
        for (size_t i = 0; i < std::size(grabbers); ++i) {
            if (!seen[i] && command == QLatin1String(grabbers[i].command)) {
                seen[i] = true;
                warnings << QString::fromUtf8(grabbers[i].fix);
            }
        }
    }
    return warnings;
}

QString byIdPath(const QString &device, const SystemView &system)
{
    const QString folder = system.path(QStringLiteral("/dev/serial/by-id"));
    const QString target = QFileInfo(system.path(device)).canonicalFilePath();
    if (target.isEmpty())
        return {};
    const QStringList links = QDir(folder).entryList(QDir::Files | QDir::System);
    for (const QString &link : links) {
        const QString path = folder + QLatin1Char('/') + link;
        if (QFileInfo(path).canonicalFilePath() == target)
            return QStringLiteral("/dev/serial/by-id/") + link;
    }
    return {};
}

PortDiagnosis diagnosePort(const SerialPortEntry &port, const SystemView &system)
{
    QString errorText;
    const QSerialPort::SerialPortError error = system.open(port.openName(), errorText);
    if (error != QSerialPort::NoError)
        return explainOpenFailure(port, error, errorText, system);
    PortDiagnosis d;
    d.warnings = adapterGrabberWarnings(system);
    return d;
}

PortDiagnosis explainOpenFailure(const SerialPortEntry &port, QSerialPort::SerialPortError error,
                                 const QString &errorText, const SystemView &system)
{
    PortDiagnosis d;
    const QString device = port.openName();
    d.warnings = adapterGrabberWarnings(system);
    switch (error) {
    case QSerialPort::PermissionError: {
        // Qt reports a refused open and a lock held by another process alike.
#ifdef Q_OS_UNIX
        if (explainPermission(device, system, d))
            break;
#endif
        d.holders = portHolders(device, system);
        if (!d.holders.isEmpty()) {
            QStringList names;
            for (const PortHolder &h : d.holders)
                names << holderText(h);
            d.problem = PortDiagnosis::Problem::Busy;
            d.reason = QStringLiteral("%1 is busy: held by %2")
                           .arg(device, names.join(QStringLiteral(", ")));
            d.fix = QStringLiteral("close that program (or end it: kill %1), then try again")
                        .arg(d.holders.first().pid);
            break;
        }
        d.problem = PortDiagnosis::Problem::Other;
        d.reason = QStringLiteral("%1: %2 (no process holding it could be seen; processes of "
                                  "other users are visible to root only)")
                       .arg(device, errorText);
        d.fix = QStringLiteral("close any other program that uses the adapter, or run bmsctl "
                               "ports as root to see which one does");
        break;
    }
    case QSerialPort::DeviceNotFoundError:
        d.problem = PortDiagnosis::Problem::Missing;
        d.reason = QStringLiteral("%1: no such device").arg(device);
        d.fix = QStringLiteral("check that the adapter is plugged in (bmsctl ports)");
        break;
    default:
        d.problem = PortDiagnosis::Problem::Other;
        d.reason = QStringLiteral("%1: %2").arg(device, errorText);
        break;
    }
    return d;
}

} // namespace bmslink
