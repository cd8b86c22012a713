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

    // The same path can stand for another device in another mount namespace: a container or
    // a sandbox with a devpts instance of its own has a /dev/pts/0 of its own. On the real
    // system an entry names the device only when it is the same file; in a view of a folder
    // (the tests' fake /proc) the links are all there is.
    bool sameDevice(const QString &fdPath, const QString &device, const SystemView &system)
    {
#ifdef Q_OS_UNIX
        if (!system.root.isEmpty())
            return true;
        struct stat opened {};
        struct stat named {};
        if (::stat(QFile::encodeName(fdPath).constData(), &opened) != 0
            || ::stat(QFile::encodeName(device).constData(), &named) != 0)
            return true;
        return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
#else
        Q_UNUSED(fdPath)
        Q_UNUSED(device)
        Q_UNUSED(system)
        return true;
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

    // bmsctl's own processes say which command they run; the others are named by their comm.
    QString bmsctlProgram(qint64 pid, const SystemView &system)
    {
        const QList<QByteArray> argv
            = readSmallFile(system.path(QStringLiteral("/proc/%1/cmdline").arg(pid))).split('\0');
        if (argv.size() < 2 || QFileInfo(QFile::decodeName(argv[0])).fileName() != "bmsctl")
            return {};
        const QByteArray &command = argv[1];
        if (command.isEmpty() || command.startsWith('-'))
            return QStringLiteral("bmsctl");
        for (const char c : command) {
            if (!(c >= 'a' && c <= 'z'))
                return QStringLiteral("bmsctl");
        }
        return QStringLiteral("bmsctl ") + QString::fromLatin1(command);
    }

    // The unit of ours the process runs in, from its cgroup path (v2 "0::/system.slice/x.service",
    // or the v1 hierarchies, all of which name the same unit).
    void findService(PortHolder &holder, const SystemView &system)
    {
        const QList<QByteArray> lines
            = readSmallFile(system.path(QStringLiteral("/proc/%1/cgroup").arg(holder.pid)))
                  .split('\n');
        for (const QByteArray &line : lines) {
            const int colon = int(line.indexOf(':', line.indexOf(':') + 1));
            if (colon < 0)
                continue;
            const QList<QByteArray> parts = line.mid(colon + 1).split('/');
            for (const QByteArray &unit : parts) {
                if (unit.startsWith("bmsctl-") && unit.endsWith(".service")) {
                    holder.service = QString::fromLatin1(unit);
                    holder.userService = line.contains("/user@");
                    return;
                }
            }
        }
    }

    PortHolder describeHolder(qint64 pid, const SystemView &system)
    {
        PortHolder holder;
        holder.pid = pid;
        holder.command = commandOf(pid, system);
        holder.program = bmsctlProgram(pid, system);
        findService(holder, system);
        return holder;
    }

    QString holderFix(const QList<PortHolder> &holders)
    {
        const PortHolder &holder = holders.first();
        if (holder.service.isEmpty() && holders.size() == 1)
            return QStringLiteral("close that program (or end it: kill %1), then try again")
                .arg(holder.pid);
        if (holder.service.isEmpty()) {
            QStringList pids;
            for (const PortHolder &h : holders)
                pids << QString::number(h.pid);
            return QStringLiteral("close those programs (or end them: kill %1), then try again")
                .arg(pids.join(QLatin1Char(' ')));
        }
        QString unit = holder.service;
        unit.chop(int(qstrlen(".service")));
        return QStringLiteral("%1 %2, then try again (while the service runs, it keeps the "
                              "adapter to itself)")
            .arg(holder.userService ? QStringLiteral("systemctl --user stop")
                                    : QStringLiteral("sudo systemctl stop"),
                 unit);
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
        // The kernel looks at one class of bits only: the owner's, else the group's, else the
        // others'.
        enum class Class { Owner, Group, Other };
        Class cls = Class::Other;
        mode_t needed = 06;
        if (info.st_uid == system.uid) {
            cls = Class::Owner;
            needed = 0600;
        } else if (system.groups.contains(uint(info.st_gid))) {
            cls = Class::Group;
            needed = 060;
        }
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
        if (cls != Class::Other) {
            // This user is let in by the device's owner or group, and the mode keeps that out.
            const bool owner = cls == Class::Owner;
            d.reason = QStringLiteral("permission denied: the mode of %1 (%2) does not let its %3 "
                                      "read and write it")
                           .arg(device, modeText(info.st_mode),
                                owner ? QStringLiteral("owner (%1)").arg(user)
                                      : QStringLiteral("group %1").arg(d.group));
            d.fix = QStringLiteral("sudo chmod %1+rw %2 (a udev rule that sets its mode keeps "
                                   "it so)")
                        .arg(owner ? QLatin1Char('u') : QLatin1Char('g'))
                        .arg(device);
            return true;
        }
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

QString PortHolder::text() const
{
    const QString name = !program.isEmpty() ? program : command;
    QString text = name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                  : QStringLiteral("%1 (pid %2)").arg(name).arg(pid);
    if (!service.isEmpty())
        text += QStringLiteral(", the %1 service").arg(service.chopped(int(qstrlen(".service"))));
    return text;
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
        holders << describeHolder(pid, system);
    };
    if (const qint64 pid = lockHolder(target, system))
        add(pid);
    const QList<qint64> pids = processIds(system);
    for (const qint64 pid : pids) {
        const QString fdFolder = system.path(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList fds = QDir(fdFolder).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            const QString entry = fdFolder + QLatin1Char('/') + fd;
            if (linkTarget(entry) == target && sameDevice(entry, target, system)) {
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
                names << h.text();
            d.problem = PortDiagnosis::Problem::Busy;
            d.reason = QStringLiteral("%1 is busy: held by %2")
                           .arg(device, names.join(QStringLiteral(", ")));
            d.fix = holderFix(d.holders);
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
