// Why an adapter cannot be opened, told from what the system shows: the device's mode and group,
// the processes that hold it, the programs known to grab adapters. The system is a folder of the
// test's own and the user one of its choosing; as root, a real open never fails for permission.

#include "link/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using bmslink::PortDiagnosis;
using Problem = bmslink::PortDiagnosis::Problem;

namespace {

constexpr uint TestUser = 4242;

// A system in a folder: /dev/ttyUSB0 with a mode, /etc/group and /etc/passwd, processes in /proc.
class FakeSystem
{
public:
    FakeSystem()
    {
        QDir(dir.path()).mkpath(QStringLiteral("dev/serial/by-id"));
        QDir(dir.path()).mkpath(QStringLiteral("etc"));
        QDir(dir.path()).mkpath(QStringLiteral("proc"));
        QDir(dir.path()).mkpath(QStringLiteral("run/lock"));
        write(QStringLiteral("dev/ttyUSB0"), "");
        struct stat info = {};
        ::stat(QFile::encodeName(dir.filePath(QStringLiteral("dev/ttyUSB0"))).constData(), &info);
        deviceGroup = uint(info.st_gid);
        write(QStringLiteral("etc/passwd"), "ann:x:4242:4242::/home/ann:/bin/sh\n");
        groupMembers("");
    }

    void groupMembers(const QByteArray &members)
    {
        write(QStringLiteral("etc/group"),
              "ann:x:4242:\ndialout:x:" + QByteArray::number(deviceGroup) + ":" + members + "\n");
    }

    void deviceMode(mode_t mode)
    {
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("dev/ttyUSB0"))).constData(), mode);
    }

    void process(qint64 pid, const QByteArray &command, const QStringList &openFiles = {})
    {
        const QString base = QStringLiteral("proc/%1").arg(pid);
        QDir(dir.path()).mkpath(base + QStringLiteral("/fd"));
        write(base + QStringLiteral("/comm"), command + '\n');
        int fd = 3;
        for (const QString &target : openFiles)
            QFile::link(target, dir.filePath(base + QStringLiteral("/fd/%1").arg(fd++)));
    }

    void write(const QString &relative, const QByteArray &bytes)
    {
        QFile file(dir.filePath(relative));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Ann, outside the device's group, and an open refused the way QSerialPort refuses it.
    bmslink::SystemView view(QSerialPort::SerialPortError openError = QSerialPort::PermissionError)
    {
        bmslink::SystemView v;
        v.root = dir.path();
        v.uid = TestUser;
        v.groups = {TestUser};
        v.selfPid = 99999;
        v.open = [openError](const QString &, QString &text) {
            text = QStringLiteral("Permission denied");
            return openError;
        };
        return v;
    }

    static SerialPortEntry adapter()
    {
        SerialPortEntry port;
        port.portName = QStringLiteral("ttyUSB0");
        port.systemLocation = QStringLiteral("/dev/ttyUSB0");
        return port;
    }

    QTemporaryDir dir;
    uint deviceGroup = 0;
};

} // namespace

class tst_Diagnostics : public QObject
{
    Q_OBJECT

private slots:
    void permissionNamesTheGroupAndTheFix_data();
    void permissionNamesTheGroupAndTheFix();
    void busyNamesTheHoldingProcess_data();
    void busyNamesTheHoldingProcess();
    void grabbersAreWarnedAboutOnce();
    void byIdLinkIsFoundForItsDevice();
    void openablePortHasNoProblem();
    void missingDeviceSaysToPlugItIn();
};

void tst_Diagnostics::permissionNamesTheGroupAndTheFix_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("fix");
    QTest::newRow("not in the group: add her")
        << QByteArray("bob") << "sudo usermod -aG dialout $USER, then log out and back in";
    QTest::newRow("added, but this session is older: log in again")
        << QByteArray("bob,ann")
        << "ann was added to group dialout after logging in: log out "
           "and back in (or run: newgrp dialout)";
}

void tst_Diagnostics::permissionNamesTheGroupAndTheFix()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, fix);
    FakeSystem sys;
    sys.deviceMode(0660);
    sys.groupMembers(members);
    const PortDiagnosis d = bmslink::diagnosePort(FakeSystem::adapter(), sys.view());
    QCOMPARE(d.problem, Problem::Permission);
    QCOMPARE(d.group, QStringLiteral("dialout"));
    QCOMPARE(d.reason,
             QStringLiteral("permission denied: /dev/ttyUSB0 belongs to group dialout "
                            "(-rw-rw----) and this user (ann) is not in it"));
    QCOMPARE(d.fix, fix);
    QVERIFY(d.summary().contains(fix));
}

void tst_Diagnostics::busyNamesTheHoldingProcess_data()
{
    QTest::addColumn<bool>("lockFile");
    QTest::addColumn<bool>("fdLink");
    QTest::newRow("seen in /proc/PID/fd") << false << true;
    QTest::newRow("seen in the lock file only (fds unreadable)") << true << false;
    QTest::newRow("both: named once") << true << true;
}

void tst_Diagnostics::busyNamesTheHoldingProcess()
{
    QFETCH(bool, lockFile);
    QFETCH(bool, fdLink);
    FakeSystem sys;
    sys.deviceMode(0666); // the mode lets her in: the refusal is someone else's hold
    sys.process(1, "systemd", {QStringLiteral("/dev/null")});
    sys.process(4711, "minicom",
                fdLink ? QStringList{QStringLiteral("/dev/null"), QStringLiteral("/dev/ttyUSB0")}
                       : QStringList{});
    // The asking process itself has the device open for its probe; it is never the culprit.
    sys.process(99999, "bmsctl", {QStringLiteral("/dev/ttyUSB0")});
    if (lockFile)
        sys.write(QStringLiteral("run/lock/LCK..ttyUSB0"), "4711\nminicom\nhost\n");
    // A stale lock of a process long gone says nothing.
    sys.write(QStringLiteral("run/lock/LCK..ttyUSB1"), "5555\nx\nhost\n");

    const PortDiagnosis d = bmslink::diagnosePort(FakeSystem::adapter(), sys.view());
    QCOMPARE(d.problem, Problem::Busy);
    QCOMPARE(d.holders.size(), 1);
    QCOMPARE(d.holders.first().pid, 4711);
    QCOMPARE(d.holders.first().command, QStringLiteral("minicom"));
    QCOMPARE(d.reason, QStringLiteral("/dev/ttyUSB0 is busy: held by minicom (pid 4711)"));
    QVERIFY(d.fix.contains(QStringLiteral("kill 4711")));
}

void tst_Diagnostics::grabbersAreWarnedAboutOnce()
{
    FakeSystem sys;
    sys.deviceMode(0666);
    bmslink::SystemView view = sys.view(QSerialPort::NoError);
    QVERIFY(bmslink::adapterGrabberWarnings(view).isEmpty());

    sys.process(300, "brltty");
    sys.process(301, "brltty");
    sys.process(400, "ModemManager");
    const QStringList warnings = bmslink::adapterGrabberWarnings(view);
    QCOMPARE(warnings.size(), 2);
    QVERIFY(warnings[0].startsWith(QStringLiteral("brltty")));
    QVERIFY(warnings[0].contains(QStringLiteral("systemctl mask brltty-udev.service")));
    QVERIFY(warnings[1].startsWith(QStringLiteral("ModemManager")));
    // An adapter that opens still carries the warnings: they explain trouble to come.
    const PortDiagnosis d = bmslink::diagnosePort(FakeSystem::adapter(), view);
    QVERIFY(d.openable());
    QCOMPARE(d.warnings, warnings);
}

void tst_Diagnostics::byIdLinkIsFoundForItsDevice()
{
    FakeSystem sys;
    const bmslink::SystemView view = sys.view();
    QCOMPARE(bmslink::byIdPath(QStringLiteral("/dev/ttyUSB0"), view), QString());
    sys.write(QStringLiteral("dev/ttyUSB1"), "");
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB1"),
                        sys.dir.filePath(QStringLiteral("dev/serial/by-id/usb-Other-if00"))));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"),
                        sys.dir.filePath(QStringLiteral("dev/serial/by-id/usb-BMS_VA0001-if00"))));
    QCOMPARE(bmslink::byIdPath(QStringLiteral("/dev/ttyUSB0"), view),
             QStringLiteral("/dev/serial/by-id/usb-BMS_VA0001-if00"));
}

void tst_Diagnostics::openablePortHasNoProblem()
{
    FakeSystem sys;
    const PortDiagnosis d
        = bmslink::diagnosePort(FakeSystem::adapter(), sys.view(QSerialPort::NoError));
    QVERIFY(d.openable());
    QVERIFY(d.reason.isEmpty() && d.fix.isEmpty());
}

void tst_Diagnostics::missingDeviceSaysToPlugItIn()
{
    FakeSystem sys;
    const PortDiagnosis d
        = bmslink::diagnosePort(FakeSystem::adapter(), sys.view(QSerialPort::DeviceNotFoundError));
    QCOMPARE(d.problem, Problem::Missing);
    QVERIFY(d.fix.contains(QStringLiteral("plugged in")));
}

QTEST_GUILESS_MAIN(tst_Diagnostics)
#include "tst_diagnostics.moc"
