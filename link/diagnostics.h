#pragma once

// Why a BMS adapter cannot be opened, and what the user can do about it.
//
// Everything the diagnosis reads of the system (the device node, /proc, /etc/group, the lock
// folders, /dev/serial/by-id) is read through a SystemView, so that tests can show it a busy
// adapter or a user outside the device's group: as root, a real open never fails for want of
// permission.

#include "link/portlist.h"

#include <functional>

#include <QList>
#include <QSerialPort>
#include <QString>
#include <QStringList>

namespace bmslink {

struct SystemView
{
    // Prefix of every path read (/proc, /dev, /etc, /run/lock, /var/lock); empty: this system.
    QString root;
    // Whose access to the device is judged: the user id and the groups the process holds.
    uint uid = 0;
    QList<uint> groups;
    // Left out of the holders: the process asking is never the one in the way.
    qint64 selfPid = 0;
    // Opens the device with the line settings and closes it again; returns NoError on success,
    // otherwise the error and its text.
    std::function<QSerialPort::SerialPortError(const QString &location, QString &errorText)> open;

    // This process, this machine, a real QSerialPort.
    static SystemView live();
    QString path(const QString &absolute) const { return root + absolute; }
};

struct PortHolder
{
    qint64 pid = 0;
    QString command; // from /proc/PID/comm; empty when unreadable
    // bmsctl and its command ("bmsctl mqtt", "bmsctl serve"), from /proc/PID/cmdline; empty for
    // any other program.
    QString program;
    // The systemd unit of ours it runs in ("bmsctl-serve.service"), from /proc/PID/cgroup; empty
    // outside one. A user's own unit (systemctl --user) sets userService.
    QString service;
    bool userService = false;

    // How the user names it: "bmsctl mqtt (pid 4711), the bmsctl-serve service".
    QString text() const;
};

struct PortDiagnosis
{
    enum class Problem { None, Permission, Busy, Missing, Other };
    Problem problem = Problem::None;
    QString reason; // one line: what stands in the way ("" when it can be opened)
    QString fix; // one line: what to do about it
    QString group; // Permission: the device's group
    QList<PortHolder> holders; // Busy: the processes that hold the device, where readable
    // Things on this machine known to grab USB serial adapters (brltty, ModemManager), one line
    // each, whether or not they are the reason now.
    QStringList warnings;

    bool openable() const { return problem == Problem::None; }
    // reason, fix and warnings joined into one line, for an error message.
    QString summary() const;
};

// Tries to open the port (and closes it again) and explains a failure.
PortDiagnosis diagnosePort(const SerialPortEntry &port,
                           const SystemView &system = SystemView::live());
// Explains an open that already failed with `error` and `errorText`.
PortDiagnosis explainOpenFailure(const SerialPortEntry &port, QSerialPort::SerialPortError error,
                                 const QString &errorText,
                                 const SystemView &system = SystemView::live());

// The processes other than the asking one with the device open, from /proc/*/fd (entries of
// other users' processes are unreadable without root and are skipped) and from the lock file
// that QSerialPort and most terminal programs leave, holder of the lock first.
QList<PortHolder> portHolders(const QString &device, const SystemView &system);
// One line for each running program known to grab USB serial adapters, with its fix.
QStringList adapterGrabberWarnings(const SystemView &system);
// The /dev/serial/by-id link that points at `device`, or "".
QString byIdPath(const QString &device, const SystemView &system);

} // namespace bmslink
