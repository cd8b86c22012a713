// The port list is asked of the system again only when a device came, went
// or was replaced, or when the last answer is too old.

#include "link/portlist.h"
#include "link/portwatch.h"

#include <unistd.h>

#include <QSignalSpy>
#include <QtTest>

class tst_PortList : public QObject
{
    Q_OBJECT

private slots:
    void fingerprintFollowsDevices();
    void cacheAsksAgainOnlyWhenNeeded();
    void usbPortWithoutIdentifiersDoesNotSettleTheList_data();
    void usbPortWithoutIdentifiersDoesNotSettleTheList();
    void usbParentIsFoundAboveTheTty_data();
    void usbParentIsFoundAboveTheTty();
    void injectedListerBypassesTheCache();
    void watchTellsOfEveryChangeToANamedPort_data();
    void watchTellsOfEveryChangeToANamedPort();
};

void tst_PortList::fingerprintFollowsDevices()
{
    QTemporaryDir tty, dev;
    QVERIFY(tty.isValid() && dev.isValid());
    const QStringList folders{tty.path(), dev.path()};
    auto touch = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    QVERIFY(touch(tty.filePath("ttyS0")));

    const QByteArray empty = folderFingerprint(folders);
    QCOMPARE(folderFingerprint(folders), empty); // stable while nothing changes

    QVERIFY(touch(tty.filePath("ttyUSB0")));
    const QByteArray plugged = folderFingerprint(folders);
    QVERIFY(plugged != empty);

    // Another device under the same name: a new entry replaces the old one.
    QVERIFY(touch(tty.filePath("ttyUSB0.new")));
    QVERIFY(::rename(QFile::encodeName(tty.filePath("ttyUSB0.new")).constData(),
                     QFile::encodeName(tty.filePath("ttyUSB0")).constData())
            == 0);
    const QByteArray replaced = folderFingerprint(folders);
    QVERIFY(replaced != plugged);

    QVERIFY(QFile::remove(tty.filePath("ttyUSB0")));
    QVERIFY(folderFingerprint(folders) != replaced);

    // A node appearing in the device folder counts as well.
    const QByteArray before = folderFingerprint(folders);
    QVERIFY(touch(dev.filePath("ttyACM0")));
    QVERIFY(folderFingerprint(folders) != before);

    // A folder that does not exist is no error.
    QVERIFY(!folderFingerprint({tty.filePath("missing")}).isEmpty());
}

void tst_PortList::cacheAsksAgainOnlyWhenNeeded()
{
    int asked = 0;
    QByteArray print = "a";
    PortListCache cache(
        [&] {
            ++asked;
            SerialPortEntry port;
            port.portName = QStringLiteral("ttyS%1").arg(asked);
            return QList<SerialPortEntry>{port};
        },
        [&] { return print; }, 60000);

    QCOMPARE(cache.ports().value(0).portName, QStringLiteral("ttyS1"));
    QCOMPARE(cache.ports().value(0).portName, QStringLiteral("ttyS1"));
    QCOMPARE(asked, 1);

    print = "b";
    QCOMPARE(cache.ports().value(0).portName, QStringLiteral("ttyS2"));
    QCOMPARE(cache.ports().value(0).portName, QStringLiteral("ttyS2"));
    QCOMPARE(asked, 2);

    PortListCache young(
        [&] {
            ++asked;
            return QList<SerialPortEntry>();
        },
        [] { return QByteArray("same"); }, 30);
    const int before = asked;
    young.ports();
    QTest::qWait(100); // well past the maximum age
    young.ports();
    QCOMPARE(asked, before + 2);
}

void tst_PortList::usbPortWithoutIdentifiersDoesNotSettleTheList_data()
{
    QTest::addColumn<bool>("usbParent");
    QTest::addColumn<bool>("vendor");
    QTest::addColumn<bool>("product");
    QTest::addColumn<bool>("settles");
    QTest::newRow("USB port without identifiers") << true << false << false << false;
    QTest::newRow("USB port with its vendor only") << true << true << false << false;
    QTest::newRow("USB port with both identifiers") << true << true << true << true;
    QTest::newRow("port without USB parent or identifiers") << false << false << false << true;
}

void tst_PortList::usbPortWithoutIdentifiersDoesNotSettleTheList()
{
    QFETCH(bool, usbParent);
    QFETCH(bool, vendor);
    QFETCH(bool, product);
    QFETCH(bool, settles);

    int asked = 0;
    PortListCache cache(
        [&] {
            ++asked;
            SerialPortEntry port;
            port.portName = QStringLiteral("ttyUSB0");
            port.hasUsbParent = usbParent;
            port.hasVendorIdentifier = vendor;
            port.hasProductIdentifier = product;
            SerialPortEntry other; // a settled neighbour changes nothing
            other.portName = QStringLiteral("ttyS0");
            return QList<SerialPortEntry>{other, port};
        },
        [] { return QByteArray("no device came or went"); }, 60000);

    cache.ports();
    cache.ports();
    cache.ports();
    QCOMPARE(asked, settles ? 1 : 3);
}

void tst_PortList::usbParentIsFoundAboveTheTty_data()
{
    QTest::addColumn<QString>("device"); // the tty's device folder under the device tree
    QTest::addColumn<QString>("marker"); // what makes a folder above it a USB device
    QTest::addColumn<bool>("usb");
    QTest::newRow("USB serial adapter, identifiers in sysfs")
        << "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"
        << "pci0000:00/usb1/1-1/idVendor" << true;
    QTest::newRow("USB modem, subsystem link to the usb bus")
        << "pci0000:00/usb1/1-2/1-2:1.0"
        << "pci0000:00/usb1/1-2/subsystem->bus/usb" << true;
    QTest::newRow("on-board UART") << "platform/serial8250/tty/ttyS0"
                                   << "platform/subsystem->bus/platform" << false;
    QTest::newRow("no device behind the tty") << ""
                                              << "" << false;
}

// A sysfs-like tree: class/NAME/device links into devices/, as the kernel
// lays it out.
void tst_PortList::usbParentIsFoundAboveTheTty()
{
    QFETCH(QString, device);
    QFETCH(QString, marker);
    QFETCH(bool, usb);

    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    QDir root(sys.path());
    QVERIFY(root.mkpath(QStringLiteral("class/tty/ttyX")));
    QVERIFY(root.mkpath(QStringLiteral("bus/usb")));
    QVERIFY(root.mkpath(QStringLiteral("bus/platform")));
    if (!device.isEmpty()) {
        QVERIFY(root.mkpath(QStringLiteral("devices/") + device));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("devices/") + device),
                            root.filePath(QStringLiteral("class/tty/ttyX/device"))));
    }
    if (marker.contains(QLatin1String("->"))) {
        const QStringList link = marker.split(QStringLiteral("->"));
        QVERIFY(QFile::link(root.filePath(link[1]),
                            root.filePath(QStringLiteral("devices/") + link[0])));
    } else if (!marker.isEmpty()) {
        QFile id(root.filePath(QStringLiteral("devices/") + marker));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("2e88\n");
    }

    QCOMPARE(ttyHasUsbParent(root.filePath(QStringLiteral("class/tty")), QStringLiteral("ttyX")),
             usb);
    QVERIFY(!ttyHasUsbParent(root.filePath(QStringLiteral("class/tty")), QStringLiteral("ttyY")));
}

void tst_PortList::injectedListerBypassesTheCache()
{
    int asked = 0;
    setSerialPortLister([&] {
        ++asked;
        return QList<SerialPortEntry>();
    });
    availableSerialPorts();
    availableSerialPorts();
    setSerialPortLister({});
    QCOMPARE(asked, 2);
}

void tst_PortList::watchTellsOfEveryChangeToANamedPort_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("the link is made") << "make";
    QTest::newRow("the link is pointed at another device") << "replace";
    QTest::newRow("the link is taken away") << "remove";
    QTest::newRow("the device it points to goes away") << "unplug";
}

// A --port link in a folder of the user's (run/bms) and the device behind it in another folder
// (as a pty in /dev/pts; plain files here, so that other programs' ptys do not count): whatever
// happens to either is told, once it has settled, without anyone asking for the port list.
void tst_PortList::watchTellsOfEveryChangeToANamedPort()
{
    QFETCH(QString, change);
    QTemporaryDir dir, devices;
    QVERIFY(dir.isValid() && devices.isValid());
    const QString first = devices.filePath("0"), second = devices.filePath("1");
    for (const QString &path : {first, second}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString link = dir.filePath("bms");
    if (change != "make")
        QVERIFY(QFile::link(first, link));
    bmslink::PortWatch watch({link});
    QVERIFY(watch.watching());
    QSignalSpy changed(&watch, &bmslink::PortWatch::changed);
    QTest::qWait(2 * bmslink::PortWatch::SettleMs);
    QCOMPARE(changed.size(), 0); // nothing happens while nothing changes

    if (change == "make") {
        QVERIFY(QFile::link(first, link));
    } else if (change == "replace") {
        QVERIFY(QFile::link(second, link + ".new"));
        QVERIFY(::rename(QFile::encodeName(link + ".new").constData(),
                         QFile::encodeName(link).constData())
                == 0);
    } else if (change == "remove") {
        QVERIFY(QFile::remove(link));
    } else {
        QVERIFY(QFile::remove(first));
    }
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    QTest::qWait(2 * bmslink::PortWatch::SettleMs);
    QCOMPARE(changed.size(), 1); // a burst is told once
}

QTEST_GUILESS_MAIN(tst_PortList)
#include "tst_portlist.moc"
