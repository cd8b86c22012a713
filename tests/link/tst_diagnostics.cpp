// Why an adapter cannot be opened, told from what the system shows: the device's mode and group,
// the processes that hold it, the programs known to grab adapters. The system is a folder of the
// test's own and the user one of its choosing; as root, a real open never fails for permission.

#include "link/diagnostics.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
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

    void process(qint64 pid, const QByteArray &command, const QStringList &openFiles = {},
                 const QByteArray &cmdline = {}, const QByteArray &cgroup = {})
    {
        const QString base = QStringLiteral("proc/%1").arg(pid);
        QDir(dir.path()).mkpath(base + QStringLiteral("/fd"));
        write(base + QStringLiteral("/comm"), command + '\n');
        write(base + QStringLiteral("/cmdline"), cmdline.isNull() ? command + '\0' : cmdline);
        write(base + QStringLiteral("/cgroup"),
              cgroup.isNull() ? "0::/user.slice/user-4242.slice/session-2.scope\n" : cgroup);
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
    bmslink::SystemView view(QSerialPort::SerialPortError openError = QSerialPort::PermissionError,
                             bool inDeviceGroup = false)
    {
        bmslink::SystemView v;
        v.root = dir.path();
        v.uid = TestUser;
        v.groups = {TestUser};
        if (inDeviceGroup)
            v.groups << deviceGroup;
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
    void samePathInAnotherNamespaceIsNoHolder();
};

void tst_Diagnostics::permissionNamesTheGroupAndTheFix_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("inGroup"); // the process holds the device's group
    QTest::addColumn<QByteArray>("members"); // of the group in /etc/group
    QTest::addColumn<bool>("refused"); // a permission problem
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("fix");
    const QString notInIt = "permission denied: /dev/ttyUSB0 belongs to group dialout "
                            "(-rw-rw----) and this user (ann) is not in it";
    QTest::newRow("not in the group: add her")
        << 0660 << false << QByteArray("bob") << true << notInIt
        << "sudo usermod -aG dialout $USER, then log out and back in";
    QTest::newRow("added, but this session is older: log in again")
        << 0660 << false << QByteArray("bob,ann") << true << notInIt
        << "ann was added to group dialout after logging in: log out "
           "and back in (or run: newgrp dialout)";
    // The group's bits count for a member, whatever the others' say.
    QTest::newRow("in the group, which may read and write: no permission problem")
        << 0660 << true << QByteArray("ann") << false << ""
        << "";
    QTest::newRow("in the group, but only the others may read and write")
        << 0606 << true << QByteArray("ann") << true
        << "permission denied: the mode of /dev/ttyUSB0 (-rw----rw-) does not let its group "
           "dialout read and write it"
        << "sudo chmod g+rw /dev/ttyUSB0 (a udev rule that sets its mode keeps it so)";
}

void tst_Diagnostics::permissionNamesTheGroupAndTheFix()
{
    QFETCH(int, mode);
    QFETCH(bool, inGroup);
    QFETCH(QByteArray, members);
    QFETCH(bool, refused);
    QFETCH(QString, reason);
    QFETCH(QString, fix);
    FakeSystem sys;
    sys.deviceMode(mode_t(mode));
    sys.groupMembers(members);
    const PortDiagnosis d = bmslink::diagnosePort(FakeSystem::adapter(),
                                                  sys.view(QSerialPort::PermissionError, inGroup));
    if (!refused) {
        // Refused all the same: by something other than the mode bits.
        QVERIFY2(d.problem != Problem::Permission, qPrintable(d.reason));
        return;
    }
    QCOMPARE(d.problem, Problem::Permission);
    QCOMPARE(d.group, QStringLiteral("dialout"));
    QCOMPARE(d.reason, reason);
    QCOMPARE(d.fix, fix);
    QVERIFY(d.summary().contains(fix));
}

void tst_Diagnostics::busyNamesTheHoldingProcess_data()
{
    QTest::addColumn<qint64>("lockPid"); // 0: no lock file; 5555: a process long gone
    QTest::addColumn<bool>("fdLink");
    QTest::addColumn<QByteArray>("alsoOpenBy"); // the command of a second holder, 4712; "": none
    QTest::addColumn<QByteArray>("command"); // of process 4711
    QTest::addColumn<QByteArray>("cmdline");
    QTest::addColumn<QByteArray>("cgroup");
    QTest::addColumn<QString>("heldBy"); // "": nobody to name
    QTest::addColumn<QString>("fix");
    const QByteArray own; // a terminal session's
    const QString killIt = "close that program (or end it: kill 4711), then try again";
    QTest::newRow("seen in /proc/PID/fd, beside a stale lock of a process gone")
        << qint64(5555) << true << QByteArray() << QByteArray("minicom") << own << own
        << "minicom (pid 4711)" << killIt;
    QTest::newRow("seen in the lock file only (fds unreadable)")
        << qint64(4711) << false << QByteArray() << QByteArray("minicom") << own << own
        << "minicom (pid 4711)" << killIt;
    QTest::newRow("both: named once")
        << qint64(4711) << true << QByteArray() << QByteArray("minicom") << own << own
        << "minicom (pid 4711)" << killIt;
    QTest::newRow("a stale lock alone names nobody")
        << qint64(5555) << false << QByteArray() << QByteArray("minicom") << own << own << ""
        << "";
    QTest::newRow("bmsctl mqtt run by the service")
        << qint64(4711) << false << QByteArray() << QByteArray("bmsctl")
        << QByteArray("/usr/bin/bmsctl\0mqtt\0--broker\0host\0", 35)
        << QByteArray("0::/system.slice/bmsctl-serve.service\n")
        << "bmsctl mqtt (pid 4711), the bmsctl-serve service"
        << "sudo systemctl stop bmsctl-serve, then try again (while the service runs, it keeps "
           "the adapter to itself)";
    QTest::newRow("bmsctl serve under the service's old name, cgroup v1")
        << qint64(4711) << false << QByteArray() << QByteArray("bmsctl")
        << QByteArray("bmsctl\0serve\0", 13)
        << QByteArray("12:pids:/system.slice/bmsctl-mqtt.service\n"
                      "1:name=systemd:/system.slice/bmsctl-mqtt.service\n")
        << "bmsctl serve (pid 4711), the bmsctl-mqtt service"
        << "sudo systemctl stop bmsctl-mqtt, then try again (while the service runs, it keeps "
           "the adapter to itself)";
    QTest::newRow("bmsctl serve as the user's own service")
        << qint64(4711) << true << QByteArray() << QByteArray("bmsctl")
        << QByteArray("bmsctl\0serve\0", 13)
        << QByteArray("0::/user.slice/user-4242.slice/user@4242.service/app.slice/"
                      "bmsctl-serve.service\n")
        << "bmsctl serve (pid 4711), the bmsctl-serve service"
        << "systemctl --user stop bmsctl-serve, then try again (while the service runs, it "
           "keeps the adapter to itself)";
    QTest::newRow("two programs: both to close, both pids to end")
        << qint64(4711) << false << QByteArray("picocom") << QByteArray("minicom") << own << own
        << "minicom (pid 4711), picocom (pid 4712)"
        << "close those programs (or end them: kill 4711 4712), then try again";
    QTest::newRow("bmsctl watch in a terminal")
        << qint64(0) << true << QByteArray() << QByteArray("bmsctl")
        << QByteArray("./bmsctl\0watch\0--output\0pack.csv\0", 33) << own
        << "bmsctl watch (pid 4711)" << killIt;
}

void tst_Diagnostics::busyNamesTheHoldingProcess()
{
    QFETCH(qint64, lockPid);
    QFETCH(bool, fdLink);
    QFETCH(QByteArray, alsoOpenBy);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, cmdline);
    QFETCH(QByteArray, cgroup);
    QFETCH(QString, heldBy);
    QFETCH(QString, fix);
    FakeSystem sys;
    sys.deviceMode(0666); // the mode lets her in: the refusal is someone else's hold
    sys.process(1, "systemd", {QStringLiteral("/dev/null")});
    sys.process(4711, command,
                fdLink ? QStringList{QStringLiteral("/dev/null"), QStringLiteral("/dev/ttyUSB0")}
                       : QStringList{},
                cmdline, cgroup);
    if (!alsoOpenBy.isEmpty())
        sys.process(4712, alsoOpenBy, {QStringLiteral("/dev/ttyUSB0")});
    // The asking process itself has the device open for its probe; it is never the culprit.
    sys.process(99999, "bmsctl", {QStringLiteral("/dev/ttyUSB0")});
    if (lockPid)
        sys.write(QStringLiteral("run/lock/LCK..ttyUSB0"),
                  QByteArray::number(lockPid) + "\nminicom\nhost\n");

    const PortDiagnosis d = bmslink::diagnosePort(FakeSystem::adapter(), sys.view());
    if (heldBy.isEmpty()) {
        QCOMPARE(d.problem, Problem::Other);
        QVERIFY(d.holders.isEmpty());
        QVERIFY2(d.reason.contains(QStringLiteral("no process holding it could be seen")),
                 qPrintable(d.reason));
        return;
    }
    QCOMPARE(d.problem, Problem::Busy);
    QCOMPARE(d.holders.size(), alsoOpenBy.isEmpty() ? 1 : 2);
    QCOMPARE(d.holders.first().pid, 4711);
    QCOMPARE(d.holders.first().command, QString::fromUtf8(command));
    QCOMPARE(d.reason, QStringLiteral("/dev/ttyUSB0 is busy: held by ") + heldBy);
    QCOMPARE(d.fix, fix);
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

// A sandbox with a devpts instance of its own has its own /dev/pts/N: a process in it that holds
// that pty shows the same path in /proc, but holds another device, and must not be named.
void tst_Diagnostics::samePathInAnotherNamespaceIsNoHolder()
{
    int master = -1;
    int slave = -1;
    char name[128] = {};
    QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
    // Ours alone: the other process must not inherit it.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    const QString device = QString::fromLatin1(name);
    const QString index = device.section(QLatin1Char('/'), -1);

    // In a user and mount namespace of its own, opens ptys until it holds one of the same number.
    const QString script = QStringLiteral(
        "import os, subprocess, sys, time\n"
        "subprocess.run(['mount', '-t', 'devpts', '-o', 'newinstance,ptmxmode=0666', 'devpts',"
        " '/dev/pts'], check=True)\n"
        "subprocess.run(['mount', '--bind', '/dev/pts/ptmx', '/dev/ptmx'], check=True)\n"
        "held = []\n"
        "while True:\n"
        "    m, s = os.openpty()\n"
        "    held += [m, s]\n"
        "    if os.ttyname(s) == '/dev/pts/' + sys.argv[1]:\n"
        "        break\n"
        "print('holding', flush=True)\n"
        "sys.stdin.read()\n");
    QProcess other;
    other.start(QStringLiteral("unshare"),
                {QStringLiteral("-Urm"), QStringLiteral("python3"), QStringLiteral("-c"), script,
                 index});
    if (!other.waitForStarted(10000))
        QSKIP("unshare is not available");
    QElapsedTimer clock;
    clock.start();
    while (!other.readAllStandardOutput().contains("holding")) {
        if (other.state() != QProcess::Running || clock.elapsed() > 20000)
            QSKIP(qPrintable(QStringLiteral("no private devpts instance here: ")
                             + QString::fromLocal8Bit(other.readAllStandardError())));
        other.waitForReadyRead(200);
    }

    bmslink::SystemView system = bmslink::SystemView::live();
    const QList<bmslink::PortHolder> holders = bmslink::portHolders(device, system);
    for (const bmslink::PortHolder &holder : holders)
        QVERIFY2(holder.pid != other.processId(), qPrintable(device + QStringLiteral(" held by ") + holder.command + QLatin1Char(' ') + QString::number(holder.pid)));

    other.closeWriteChannel();
    other.waitForFinished(10000);
    ::close(slave);
    ::close(master);
}

#include "tst_diagnostics.moc"
