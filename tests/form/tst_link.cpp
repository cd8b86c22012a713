// Finding, opening and losing the BMS adapter, over real pseudo-terminals
// served by the simulated BMS, with the port list handed in by the test.

#include "frmmainprobe.h"
#include "link/diagnostics.h"
#include "link/portlist.h"
#include "tools/bms-sim/simulatedbms.h"

#include <dirent.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/fsuid.h>
#endif

#include <QtTest>

namespace {

SerialPortEntry foreign(const QString &name, quint16 vendor = 0x0403, quint16 product = 0x6001)
{
    SerialPortEntry port;
    port.portName = name;
    port.systemLocation = QStringLiteral("/dev/") + name;
    port.hasVendorIdentifier = true;
    port.vendorIdentifier = vendor;
    port.hasProductIdentifier = true;
    port.productIdentifier = product;
    return port;
}

int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// The serial port locks this process holds. QSerialPort keeps a lock file,
// LCK.. and the device name, in the first usable lock folder for as long as
// the port is open, and writes its pid on the first line.
QStringList serialLocksHeldHere()
{
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    QStringList held;
    for (const QString &folder :
         {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"), QStringLiteral("/tmp"),
          QStringLiteral("/var/tmp"), QDir::tempPath()}) {
        const QFileInfoList locks
            = QDir(folder).entryInfoList({QStringLiteral("LCK..*")}, QDir::Files);
        for (const QFileInfo &lock : locks) {
            QFile file(lock.filePath());
            if (file.open(QIODevice::ReadOnly) && file.readLine().trimmed() == pid)
                held << lock.canonicalFilePath();
        }
    }
    held.removeDuplicates(); // /var/lock is often a link to /run/lock
    return held;
}

// Calls back whenever the watched object gains a child.
class ChildAddedHook : public QObject
{
public:
    explicit ChildAddedHook(std::function<void()> hook) : hook(std::move(hook)) { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded)
            hook();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> hook;
};

// Another program holding a port the way terminal programs and bmsctl do: open, with its lock
// file. It lets go when its standard input closes.
class PortHolderProcess
{
public:
    bool hold(const QString &device)
    {
        process.start(QStringLiteral(PORTHOLDER_PATH), {device});
        return process.waitForReadyRead(10000) && process.readLine().trimmed() == "held";
    }
    qint64 pid() const { return process.processId(); }
    void release()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }
    ~PortHolderProcess()
    {
        if (process.state() != QProcess::NotRunning)
            release();
    }

private:
    QProcess process;
};

constexpr uint StrangerUid = 65533;
constexpr uint OrdinaryUid = 65534;

// Makes `device` refuse this process as it refuses a user outside its group, and says so to
// the window's diagnosis. Root passes any mode bits: while a scope lasts, its opens are made
// as an ordinary user (the file-system ids) who neither owns the device nor is in its group.
class PermissionRefused
{
public:
    explicit PermissionRefused(const QString &device) : node(QFile::encodeName(device))
    {
        if (::geteuid() != 0) {
            ready = ::chmod(node.constData(), 0) == 0;
            group = QString::fromLocal8Bit(::getgrgid(::getegid())->gr_name);
            struct stat info = {};
            if (ready && ::stat(node.constData(), &info) == 0)
                group = QString::fromLocal8Bit(::getgrgid(info.st_gid)->gr_name);
            return;
        }
#ifdef Q_OS_LINUX
        const struct group *dialout = ::getgrnam("dialout");
        const gid_t gid = dialout ? dialout->gr_gid : 20;
        group = dialout ? QStringLiteral("dialout") : QString::number(gid);
        ready = ::chown(node.constData(), StrangerUid, gid) == 0
            && ::chmod(node.constData(), 0660) == 0;
        setAdapterSystemView([] {
            bmslink::SystemView view = bmslink::SystemView::live();
            view.uid = OrdinaryUid;
            view.groups = {OrdinaryUid};
            return view;
        });
        asOrdinaryUser = true;
#endif
    }
    ~PermissionRefused()
    {
        setAdapterSystemView({});
    }

    // Runs `call` as the ordinary user where that is needed.
    template<typename Call> auto run(Call call)
    {
#ifdef Q_OS_LINUX
        if (asOrdinaryUser) {
            ::setfsgid(OrdinaryUid);
            ::setfsuid(OrdinaryUid);
            auto result = call();
            ::setfsuid(0);
            ::setfsgid(0);
            return result;
        }
#endif
        return call();
    }

    bool ready = false;
    QString group;

private:
    QByteArray node;
    bool asOrdinaryUser = false;
};

} // namespace

class tst_Link : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void waitingTextCountsEveryPortWalked_data();
    void waitingTextCountsEveryPortWalked();
    void scanRunsEverySecond();
    void matchingAdapterConnects();
    void lastOfTwoAdaptersOwnsTheLink();
    void twoAdaptersLosingOne_data();
    void twoAdaptersLosingOne();
    void failedRealOpenLeavesTheLinkAsItWas();
    void busyAdapterIsSkippedAndCounted();
    void identifiersRecordedLateAreFoundAtTheNextScan();
    void unplugDropsTheLinkOnceAndScansAgain();
    void replugReconnectsWithNewObjects();
    void noErrorReportIsNotALinkError();
    void periodicReadingSurvivesALoss();
    void closingInAnyStateIsClean_data();
    void closingInAnyStateIsClean();
    void unplugReplugCyclesLeakNoDescriptors();

    void adapterNotUsedIsExplained_data();
    void adapterNotUsedIsExplained();
    void diagnosisOnlyForAFailedAdapterAtMostOnceASecond();
    void explanationsInBothLanguages_data();
    void explanationsInBothLanguages();

private:
    bool plugAndLink(SimulatedBms &sim, frmMain &w);
    bool unplugAndLose(SimulatedBms &sim, frmMain &w);

    QList<SerialPortEntry> ports;
};

void tst_Link::init()
{
    ports.clear();
    setSerialPortLister([this] { return ports; });
}

void tst_Link::cleanup()
{
    setSerialPortLister({});
}

// Plugs the simulator in, adds it to the port list as the adapter and lets
// the window scan once: true if that brought the link up.
bool tst_Link::plugAndLink(SimulatedBms &sim, frmMain &w)
{
    if (!sim.plug())
        return false;
    ports << adapterPort(sim.portPath());
    return FrmMainProbe(w).scanAndLink();
}

// Pulls the simulator's plug, empties the port list and waits for the
// window to notice: true once the link is down.
bool tst_Link::unplugAndLose(SimulatedBms &sim, frmMain &w)
{
    sim.unplug();
    ports.clear();
    return QTest::qWaitFor([&w] { return !FrmMainProbe(w).linkUp(); });
}

void tst_Link::waitingTextCountsEveryPortWalked_data()
{
    QTest::addColumn<int>("foreignPorts");
    QTest::newRow("no ports at all") << 0;
    QTest::newRow("three foreign ports") << 3;
}

void tst_Link::waitingTextCountsEveryPortWalked()
{
    QFETCH(int, foreignPorts);
    for (int i = 0; i < foreignPorts; ++i)
        ports << foreign(QStringLiteral("ttyS%1").arg(i));
    // Same vendor, other product: still foreign.
    if (foreignPorts > 0)
        ports[0] = foreign(QStringLiteral("ttyACM0"), AdapterVendorId, 0x0001);

    frmMain w;
    FrmMainProbe probe(w);
    for (int scan = 1; scan <= 3; ++scan) {
        w.foreach_valid_usart();
        QCOMPARE(probe.ui()->connect_word_label->text(),
                 QString::fromUtf8("等待连接...%1").arg(scan * foreignPorts));
    }
    QVERIFY(!probe.linkUp());
    QVERIFY(probe.scanTimer()->isActive());
}

void tst_Link::scanRunsEverySecond()
{
    ports << foreign(QStringLiteral("ttyS0"));
    frmMain w;
    FrmMainProbe probe(w);
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->connect_word_label->text(),
                              QString::fromUtf8("等待连接...2"), 5000);
    QVERIFY2(clock.elapsed() >= 1800, "two scans cannot take less than two intervals");
}

void tst_Link::matchingAdapterConnects()
{
    SimulatedBms sim;
    frmMain w;
    FrmMainProbe probe(w);
    ports << foreign(QStringLiteral("ttyS0"));
    QVERIFY(plugAndLink(sim, w));

    QCOMPARE(probe.connectCount(), 0u);
    QVERIFY(!probe.scanTimer()->isActive());
    QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("设备已经连接成功"));
    QCOMPARE(probe.ui()->connect_icon_label->styleSheet(),
             QStringLiteral("background-image:url(:/mypic/connect.png)"));
    QSerialPort *port = probe.port();
    QVERIFY(port);
    QVERIFY(port->isOpen());
    QCOMPARE(port->parent(), &w);
    QCOMPARE(port->baudRate(QSerialPort::Input), 115200);
    QCOMPARE(port->baudRate(QSerialPort::Output), 115200);
    QCOMPARE(port->dataBits(), QSerialPort::Data8);
    QCOMPARE(port->parity(), QSerialPort::NoParity);
    QCOMPARE(port->stopBits(), QSerialPort::OneStop);
    QCOMPARE(port->flowControl(), QSerialPort::NoFlowControl);
    QVERIFY(probe.quietTimer());
    QVERIFY(!probe.quietTimer()->isActive());
    QVERIFY(probe.autoTaskTimer());
    QVERIFY(!probe.autoTaskTimer()->isActive());
}

void tst_Link::lastOfTwoAdaptersOwnsTheLink()
{
    SimulatedBms first, second;
    QVERIFY(first.plug());
    QVERIFY(second.plug());
    ports << adapterPort(first.portPath()) << foreign(QStringLiteral("ttyS0"))
          << adapterPort(second.portPath()) << foreign(QStringLiteral("ttyS1"));

    frmMain w;
    FrmMainProbe probe(w);
    w.foreach_valid_usart();

    QVERIFY(probe.linkUp());
    QSerialPort named;
    named.setPortName(second.portPath());
    QCOMPARE(probe.port()->portName(), named.portName());
    QCOMPARE(probe.connectCount(), 1u); // only the port walked after the last success
    // The earlier adapter was let go: one port object, one pair of timers,
    // and its line is free for the next scan or another program.
    QCOMPARE(w.findChildren<QSerialPort *>(), QList<QSerialPort *>{probe.port()});
    // scan, the wait for a late reply, and the link's two
    QCOMPARE(w.findChildren<QTimer *>().size(), 1 + 1 + 2);
    QSerialPort other;
    other.setPortName(first.portPath());
    QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
}

void tst_Link::twoAdaptersLosingOne_data()
{
    QTest::addColumn<bool>("loseCurrent");
    QTest::newRow("current one lost: the other takes over") << true;
    QTest::newRow("earlier one lost: the current one reads on") << false;
}

void tst_Link::twoAdaptersLosingOne()
{
    QFETCH(bool, loseCurrent);
    SimulatedBms first, second;
    QVERIFY(first.plug());
    QVERIFY(second.plug());
    first.pack.totalMillivolts = 1111;
    second.pack.totalMillivolts = 2222;
    const SerialPortEntry firstEntry = adapterPort(first.portPath());
    const SerialPortEntry secondEntry = adapterPort(second.portPath());
    ports << firstEntry << secondEntry;

    frmMain w;
    FrmMainProbe probe(w);
    QVERIFY(probe.scanAndLink());
    w.show();
    probe.ui()->btnHelp->click();
    probe.ui()->readButton->click();
    QTRY_COMPARE(probe.ui()->totalVollabel->text(), QStringLiteral("2.222V"));

    SimulatedBms &lost = loseCurrent ? second : first;
    lost.unplug();
    ports = {loseCurrent ? firstEntry : secondEntry};
    QElapsedTimer clock;
    clock.start();
    if (loseCurrent) {
        QTRY_VERIFY(!probe.linkUp());
        QTRY_VERIFY_WITH_TIMEOUT(probe.linkUp(), 3000);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        probe.ui()->btnHelp->click(); // periodic reading resumes on the status page
        QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->totalVollabel->text(), QStringLiteral("1.111V"),
                                  4000);
    } else {
        // Several periods: the pack is read on through the link that is left.
        second.pack.totalMillivolts = 3333;
        QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->totalVollabel->text(), QStringLiteral("3.333V"),
                                  4000);
        second.pack.totalMillivolts = 4444;
        QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->totalVollabel->text(), QStringLiteral("4.444V"),
                                  4000);
        QVERIFY(probe.linkUp());
        QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("设备已经连接成功"));
    }
}

// Another program takes the adapter after the scan's test-open and before
// the real open. The window's port object is made with the window as its
// parent, which announces the new child: that is where the line is taken.
void tst_Link::failedRealOpenLeavesTheLinkAsItWas()
{
    SimulatedBms current, taken;
    QVERIFY(current.plug());
    QVERIFY(taken.plug());
    current.pack.totalMillivolts = 1111;
    ports << adapterPort(current.portPath()) << adapterPort(taken.portPath());

    frmMain w;
    FrmMainProbe probe(w);
    QSerialPort thief;
    thief.setPortName(taken.portPath());
    bool stolen = false;
    // A child added once the first link is complete with both of its timers
    // is the port object for the second adapter, after its test-open passed.
    auto filter = std::make_unique<ChildAddedHook>([&] {
        if (!stolen && probe.linkUp() && probe.quietTimer() && probe.autoTaskTimer())
            stolen = thief.open(QIODevice::ReadWrite);
    });
    w.installEventFilter(filter.get());
    QVERIFY(probe.scanAndLink());
    w.removeEventFilter(filter.get());
    QVERIFY2(stolen, "the second adapter was not taken between its two opens");

    QSerialPort named;
    named.setPortName(current.portPath());
    QCOMPARE(probe.port()->portName(), named.portName());
    QVERIFY(probe.port()->isOpen());
    QCOMPARE(w.findChildren<QSerialPort *>(), QList<QSerialPort *>{probe.port()});
    probe.ui()->btnHelp->click();
    probe.ui()->readButton->click();
    QTRY_COMPARE(probe.ui()->totalVollabel->text(), QStringLiteral("1.111V"));

    // Losing the link is noticed, and once the other program lets go, the
    // scan finds the second adapter.
    current.unplug();
    ports = {adapterPort(taken.portPath())};
    QTRY_VERIFY(!probe.linkUp());
    QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("连接断开..."));
    QVERIFY(probe.scanTimer()->isActive());
    thief.close();
    QTRY_VERIFY_WITH_TIMEOUT(probe.linkUp(), 3000);
    named.setPortName(taken.portPath());
    QCOMPARE(probe.port()->portName(), named.portName());
}

void tst_Link::busyAdapterIsSkippedAndCounted()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QSerialPort holder;
    holder.setPortName(sim.portPath());
    QVERIFY(holder.open(QIODevice::ReadWrite));
    QSerialPort second;
    second.setPortName(sim.portPath());
    if (second.open(QIODevice::ReadWrite))
        QSKIP("this system lets a second program open a port that is in use");

    ports << adapterPort(sim.portPath());
    frmMain w;
    FrmMainProbe probe(w);
    QVERIFY(!probe.scanAndLink());
    QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("等待连接...1"));

    holder.close();
    QVERIFY(probe.scanAndLink());
}

// On a real machine udev records the USB identifiers just after the device
// node appears; the scan that falls in between sees the adapter without
// them, and no device comes or goes after that to make the list asked anew.
void tst_Link::identifiersRecordedLateAreFoundAtTheNextScan()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QElapsedTimer sinceFirstListed;
    PortListCache cache(
        [&] {
            if (!sinceFirstListed.isValid())
                sinceFirstListed.start();
            SerialPortEntry port = adapterPort(sim.portPath());
            port.hasUsbParent = true;
            if (sinceFirstListed.elapsed() < 1000) { // recorded a second later
                port.hasVendorIdentifier = port.hasProductIdentifier = false;
                port.vendorIdentifier = port.productIdentifier = 0;
            }
            return QList<SerialPortEntry>{port};
        },
        [] { return QByteArray("no device came or went"); }, 10000);
    setSerialPortLister([&cache] { return cache.ports(); });

    frmMain w;
    FrmMainProbe probe(w);
    QTRY_VERIFY_WITH_TIMEOUT(sinceFirstListed.isValid(), 3000);
    QVERIFY(!probe.linkUp());
    QTRY_VERIFY_WITH_TIMEOUT(probe.linkUp(), 5000);
    // The identifiers came a second after the first listing, then within two seconds the link.
    QVERIFY2(sinceFirstListed.elapsed() < 3000,
             qPrintable(QStringLiteral("connected %1 ms after the adapter was first listed")
                            .arg(sinceFirstListed.elapsed())));
}

void tst_Link::unplugDropsTheLinkOnceAndScansAgain()
{
    SimulatedBms sim;
    frmMain w;
    FrmMainProbe probe(w);
    Ui_frmMain *ui = probe.ui();
    QVERIFY(plugAndLink(sim, w));
    ui->btnConfig->click();
    ui->setParaButton->setEnabled(true);
    QPointer<QSerialPort> lost = probe.port();

    QVERIFY(unplugAndLose(sim, w));
    QCOMPARE(ui->connect_word_label->text(), QString::fromUtf8("连接断开..."));
    QCOMPARE(ui->connect_icon_label->styleSheet(),
             QStringLiteral("background-image:url(:/mypic/disconnect.png)"));
    QVERIFY(!ui->setParaButton->isEnabled());
    QCOMPARE(ui->stackedWidget->currentIndex(), 0);
    QVERIFY(ui->btnData->isChecked());
    QVERIFY(probe.scanTimer()->isActive());
    QCOMPARE(probe.connectCount(), 0u);
    // The lost port is closed and let go, so it stops reporting errors.
    QTRY_VERIFY(lost.isNull());
    QVERIFY(!probe.port());

    QTRY_COMPARE_WITH_TIMEOUT(ui->connect_word_label->text(), QString::fromUtf8("等待连接...0"),
                              3000);
}

void tst_Link::replugReconnectsWithNewObjects()
{
    SimulatedBms sim;
    frmMain w;
    FrmMainProbe probe(w);
    QVERIFY(plugAndLink(sim, w));
    QTimer *oldQuiet = probe.quietTimer();
    QTimer *oldAuto = probe.autoTaskTimer();

    QVERIFY(unplugAndLose(sim, w));

    QVERIFY(sim.plug());
    ports << adapterPort(sim.portPath());
    QTRY_VERIFY_WITH_TIMEOUT(probe.linkUp(), 3000);
    QVERIFY(probe.port()->isOpen());
    QVERIFY(probe.quietTimer() != oldQuiet);
    QVERIFY(probe.autoTaskTimer() != oldAuto);
    QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("设备已经连接成功"));

    // The new link carries traffic.
    probe.ui()->btnHelp->click();
    probe.ui()->readButton->click();
    QTRY_COMPARE(probe.ui()->totalVollabel->text(), QStringLiteral("13.207V"));
}

void tst_Link::noErrorReportIsNotALinkError()
{
    SimulatedBms sim;
    frmMain w;
    FrmMainProbe probe(w);
    QVERIFY(plugAndLink(sim, w));

    QVERIFY(QMetaObject::invokeMethod(&w, "mySerialPortError",
                                      Q_ARG(QSerialPort::SerialPortError, QSerialPort::NoError)));
    QVERIFY(probe.linkUp());
    QCOMPARE(probe.ui()->connect_word_label->text(), QString::fromUtf8("设备已经连接成功"));
}

void tst_Link::periodicReadingSurvivesALoss()
{
    SimulatedBms sim;
    frmMain w;
    FrmMainProbe probe(w);
    Ui_frmMain *ui = probe.ui();
    QVERIFY(plugAndLink(sim, w));
    ui->btnHelp->click();
    ui->readButton->click();
    QCOMPARE(probe.autoTaskFlag(), 1);

    QVERIFY(unplugAndLose(sim, w));
    QVERIFY(!probe.autoTaskTimer()); // destroyed with the link
    QCOMPARE(probe.autoTaskFlag(), 1);
    QCOMPARE(ui->readButton->text(), QString::fromUtf8("停止"));

    QVERIFY(sim.plug());
    sim.clearReceived();
    ports << adapterPort(sim.portPath());
    QTRY_VERIFY_WITH_TIMEOUT(probe.linkUp(), 3000);
    QVERIFY(!probe.autoTaskTimer()->isActive()); // the user is on the connection page

    // Entering the status page resumes the reading with the new timer.
    ui->btnHelp->click();
    QVERIFY(probe.autoTaskTimer()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!sim.received().isEmpty(), 4000);
}

void tst_Link::closingInAnyStateIsClean_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("never connected") << 0;
    QTest::newRow("connected") << 1;
    QTest::newRow("after a loss") << 2;
}

void tst_Link::closingInAnyStateIsClean()
{
    QFETCH(int, state);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    if (state > 0)
        ports << adapterPort(sim.portPath());
    {
        frmMain w;
        FrmMainProbe probe(w);
        w.show();
        QCOMPARE(probe.scanAndLink(), state > 0);
        // While linked the window holds the line's lock, which is what
        // keeps other programs off it.
        if (state > 0)
            QVERIFY(!serialLocksHeldHere().isEmpty());
        if (state == 2) {
            sim.unplug();
            QTRY_VERIFY(!probe.linkUp());
        }
        probe.ui()->btnMenu_Close->click();
        QVERIFY(!w.isVisible());
    }
    // The window let go of the line: no lock of it is left, and a line that
    // is still plugged can be opened by someone else.
    QCOMPARE(serialLocksHeldHere(), QStringList());
    if (sim.isPlugged()) {
        QSerialPort next;
        next.setPortName(sim.portPath());
        QVERIFY2(next.open(QIODevice::ReadWrite), qPrintable(next.errorString()));
    }
    sim.unplug();
    QVERIFY(sim.plug());
}

void tst_Link::unplugReplugCyclesLeakNoDescriptors()
{
    SimulatedBms sim;
    frmMain w;

    auto cycle = [&] {
        QVERIFY(plugAndLink(sim, w));
        QVERIFY(unplugAndLose(sim, w));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    cycle(); // first use opens what stays open for the life of the process
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        cycle();
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(openDescriptors(), before);
}

void tst_Link::adapterNotUsedIsExplained_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("ending"); // how the adapter stops being in the way
    QTest::newRow("held by another program, then let go") << "busy" << false << "connect";
    QTest::newRow("held by another program, English, then unplugged") << "busy" << true << "unplug";
    QTest::newRow("no permission, then allowed") << "permission" << false << "connect";
    QTest::newRow("no permission, English, then allowed") << "permission" << true << "connect";
}

// The line under the waiting text names the cause and the fix, the waiting text goes on
// counting, and the line goes as soon as the adapter is used or gone.
void tst_Link::adapterNotUsedIsExplained()
{
    QFETCH(QString, cause);
    QFETCH(bool, english);
    QFETCH(QString, ending);

    LanguageScope scope(english ? UiLanguage::English : UiLanguage::Chinese);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    const QString device = sim.portPath();
    ports << foreign(QStringLiteral("ttyS0")) << adapterPort(device);
    frmMain w;
    FrmMainProbe probe(w);
    probe.scanTimer()->stop(); // the test scans, as the ordinary user where it must

    PortHolderProcess holder;
    std::unique_ptr<PermissionRefused> refused;
    QString expected;
    if (cause == QLatin1String("busy")) {
        QVERIFY(holder.hold(device));
        expected = english
            ? QStringLiteral("%1 is in use by portholder (pid %2). Fix: close "
                             "that program, or end it: kill %2")
                  .arg(device)
                  .arg(holder.pid())
            : QString::fromUtf8("%1 正被 portholder（pid %2）占用。解决：关闭该程序，"
                                "或结束它：kill %2")
                  .arg(device)
                  .arg(holder.pid());
        QVERIFY(!probe.scanAndLink());
    } else {
        refused = std::make_unique<PermissionRefused>(device);
        QVERIFY(refused->ready);
        // Root is refused as a stranger to the device; anyone else by the mode of the pty
        // they own.
        if (::geteuid() == 0)
            expected = english ? QStringLiteral("No permission for %1 (group %2). Fix: ")
                                     .arg(device, refused->group)
                               : QString::fromUtf8("没有打开 %1 的权限（属于 %2 组）。解决：")
                                     .arg(device, refused->group);
        else
            expected = english ? QStringLiteral("The mode of %1 keeps its owner out.").arg(device)
                               : QString::fromUtf8("%1 的权限位不允许其所有者读写。").arg(device);
        QVERIFY(!refused->run([&] { return probe.scanAndLink(); }));
    }
    QVERIFY2(probe.adapterLine().startsWith(expected), qPrintable(probe.adapterLine()));
    QCOMPARE(probe.ui()->connect_word_label->text(),
             english ? QStringLiteral("Waiting for connection...2")
                     : QString::fromUtf8("等待连接...2"));
    QLabel *line = probe.adapterHint()->label();
    QCOMPARE(line->parentWidget(), probe.ui()->page1);
    QVERIFY(line->geometry().top() > probe.ui()->connect_word_label->geometry().bottom());

    if (ending == QLatin1String("unplug")) {
        sim.unplug();
        ports.removeLast();
        QVERIFY(!probe.scanAndLink());
    } else {
        holder.release();
        refused.reset();
        QVERIFY(::chmod(QFile::encodeName(device).constData(), 0660) == 0);
        QVERIFY(probe.scanAndLink());
    }
    QCOMPARE(probe.adapterLine(), QString());
}

// A scan that meets no BMS adapter in the way does no diagnosis at all; one that does
// diagnoses it at most once a second, however often it runs.
void tst_Link::diagnosisOnlyForAFailedAdapterAtMostOnceASecond()
{
    int diagnoses = 0;
    setAdapterSystemView([&diagnoses] {
        ++diagnoses;
        return bmslink::SystemView::live();
    });
    SimulatedBms sim;
    QVERIFY(sim.plug());
    ports << foreign(QStringLiteral("ttyS0")) << foreign(QStringLiteral("ttyACM0"));
    frmMain w;
    FrmMainProbe probe(w);
    probe.scanTimer()->stop();
    for (int i = 0; i < 5; ++i)
        w.foreach_valid_usart();
    QCOMPARE(diagnoses, 0);

    PortHolderProcess holder;
    QVERIFY(holder.hold(sim.portPath()));
    ports << adapterPort(sim.portPath());
    // Started before the scan that diagnoses, so that it never runs behind the window's own
    // clock: whatever the scan costs, the second diagnosis must not come before 1000 ms on it.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    w.foreach_valid_usart();
    QCOMPARE(diagnoses, 1);
    QVERIFY(!probe.adapterLine().isEmpty());
    while (diagnoses == 1 && sinceFirst.elapsed() < 5000) {
        w.foreach_valid_usart();
        QTest::qWait(20);
    }
    QCOMPARE(diagnoses, 2);
    QVERIFY2(sinceFirst.elapsed() >= 1000, qPrintable(QString::number(sinceFirst.elapsed())));
    setAdapterSystemView({});
}

void tst_Link::explanationsInBothLanguages_data()
{
    using Problem = bmslink::PortDiagnosis::Problem;
    QTest::addColumn<bool>("english");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("group");
    // One holder each: "pid:command[:program:service[:user]]"
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QStringList>("warnings");
    // The facts beside the diagnosis: "udev rule", "owner" or "group" (whose mode bits apply)
    QTest::addColumn<QString>("facts");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("expected");

    const QString brltty = QStringLiteral("brltty (a braille display driver) is running ...");
    const QString modemManager = QStringLiteral("ModemManager is running and ...");
    const int refused = QSerialPort::PermissionError;
    const QStringList none;
    QTest::newRow("no permission, no udev rule")
        << true << int(Problem::Permission) << "dialout" << none << none << "" << refused
        << "No permission for /dev/ttyUSB0 (group dialout). Fix: sudo usermod -aG dialout "
           "$USER, then log in again; or install the bmstool package, whose udev rule lets the "
           "desktop user in";
    QTest::newRow("no permission, udev rule installed: plugged in before it")
        << true << int(Problem::Permission) << "uucp" << none << none << "udev rule" << refused
        << "No permission for /dev/ttyUSB0 (group uucp). Fix: unplug the adapter and plug it in "
           "again, so that the udev rule of bmstool applies; or sudo usermod -aG uucp $USER, "
           "then log in again";
    QTest::newRow("in the group, kept out by the mode: no group to join")
        << true << int(Problem::Permission) << "dialout" << none << none << "group" << refused
        << "The mode of /dev/ttyUSB0 keeps its group dialout out. Fix: sudo chmod g+rw "
           "/dev/ttyUSB0";
    QTest::newRow("the owner, kept out by the mode")
        << true << int(Problem::Permission) << "dialout" << none << none << "owner" << refused
        << "The mode of /dev/ttyUSB0 keeps its owner out. Fix: sudo chmod u+rw /dev/ttyUSB0";
    QTest::newRow("held by two, the lock's holder first")
        << true << int(Problem::Busy) << "" << QStringList{"812:minicom", "813:"} << none << ""
        << refused
        << "/dev/ttyUSB0 is in use by minicom (pid 812), process 813. Fix: close those "
           "programs, or end them: kill 812 813";
    QTest::newRow("held by the bmsctl service")
        << true << int(Problem::Busy) << ""
        << QStringList{"4711:bmsctl:bmsctl serve:bmsctl-serve.service"} << none << "" << refused
        << "/dev/ttyUSB0 is in use by bmsctl serve (pid 4711), the bmsctl-serve service. Fix: "
           "sudo systemctl stop bmsctl-serve (while the service runs, it keeps the adapter)";
    QTest::newRow("held by a user's own bmsctl service")
        << true << int(Problem::Busy) << ""
        << QStringList{"4711:bmsctl:bmsctl mqtt:bmsctl-mqtt.service:user"} << none << "" << refused
        << "/dev/ttyUSB0 is in use by bmsctl mqtt (pid 4711), the bmsctl-mqtt service. Fix: "
           "systemctl --user stop bmsctl-mqtt (while the service runs, it keeps the adapter)";
    QTest::newRow("held by someone this user cannot see")
        << true << int(Problem::Other) << "" << none << none << "" << refused
        << "/dev/ttyUSB0 is in use by another program. Fix: close it (sudo bmsctl ports tells "
           "which one it is)";
    QTest::newRow("any other failure, with Qt's text")
        << true << int(Problem::Other) << "" << none << none << "" << int(QSerialPort::UnknownError)
        << "Cannot open /dev/ttyUSB0: Input/output error";
    QTest::newRow("gone between the listing and the open: nothing to tell")
        << true << int(Problem::Missing) << "" << none << none << ""
        << int(QSerialPort::DeviceNotFoundError) << "";
    QTest::newRow("adapter grabbers, each with its fix")
        << true << int(Problem::Other) << "" << none << QStringList{brltty, modemManager} << ""
        << refused
        << "/dev/ttyUSB0 is in use by another program. Fix: close it (sudo bmsctl ports tells "
           "which one it is)\n"
           "brltty (a braille display driver) is running and may take the adapter: sudo "
           "systemctl mask brltty-udev.service brltty.service\n"
           "ModemManager is running and may probe the adapter: sudo systemctl stop "
           "ModemManager";
    QTest::newRow("no permission, Chinese")
        << false << int(Problem::Permission) << "dialout" << none << none << "" << refused
        << QString::fromUtf8("没有打开 /dev/ttyUSB0 的权限（属于 dialout 组）。解决：sudo usermod "
                             "-aG dialout $USER 后重新登录；或安装 bmstool 软件包，其 udev "
                             "规则让桌面用户直接使用适配器");
    QTest::newRow("held, Chinese")
        << false << int(Problem::Busy) << "" << QStringList{"812:minicom"}
        << QStringList{modemManager} << "" << refused
        << QString::fromUtf8("/dev/ttyUSB0 正被 minicom（pid 812）占用。解决：关闭该程序，"
                             "或结束它：kill 812\n"
                             "ModemManager 正在运行，可能会探测适配器：sudo systemctl stop "
                             "ModemManager");
    QTest::newRow("held by the bmsctl service, Chinese")
        << false << int(Problem::Busy) << ""
        << QStringList{"4711:bmsctl:bmsctl serve:bmsctl-serve.service"} << none << "" << refused
        << QString::fromUtf8("/dev/ttyUSB0 正被 bmsctl serve（pid 4711），即 bmsctl-serve "
                             "服务占用。解决：sudo systemctl stop bmsctl-serve（服务运行时一直"
                             "占用适配器）");
}

void tst_Link::explanationsInBothLanguages()
{
    QFETCH(bool, english);
    QFETCH(int, problem);
    QFETCH(QString, group);
    QFETCH(QStringList, holders);
    QFETCH(QStringList, warnings);
    QFETCH(QString, facts);
    QFETCH(int, error);
    QFETCH(QString, expected);

    LanguageScope scope(english ? UiLanguage::English : UiLanguage::Chinese);
    bmslink::PortDiagnosis diagnosis;
    diagnosis.problem = bmslink::PortDiagnosis::Problem(problem);
    diagnosis.group = group;
    for (const QString &fields : holders) {
        const QStringList field = fields.split(QLatin1Char(':'));
        bmslink::PortHolder holder;
        holder.pid = field.value(0).toLongLong();
        holder.command = field.value(1);
        holder.program = field.value(2);
        holder.service = field.value(3);
        holder.userService = field.value(4) == QLatin1String("user");
        diagnosis.holders << holder;
    }
    diagnosis.warnings = warnings;
    AdapterOpenFailure failure;
    failure.port = adapterPort(QStringLiteral("/dev/ttyUSB0"));
    failure.error = QSerialPort::SerialPortError(error);
    failure.errorText = QStringLiteral("Input/output error");
    AdapterHint::SystemFacts systemFacts;
    systemFacts.udevRuleInstalled = facts == QLatin1String("udev rule");
    if (facts == QLatin1String("owner"))
        systemFacts.deviceClass = AdapterHint::SystemFacts::Class::Owner;
    else if (facts == QLatin1String("group"))
        systemFacts.deviceClass = AdapterHint::SystemFacts::Class::Group;

    QCOMPARE(AdapterHint::describe(diagnosis, failure, systemFacts), expected);
}

QTEST_MAIN(tst_Link)
#include "tst_link.moc"
