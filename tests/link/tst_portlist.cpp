// The port list is asked of the system again only when a device came, went
// or was replaced, or when the last answer is too old.

#include "link/portlist.h"

#include <QtTest>

class tst_PortList : public QObject
{
    Q_OBJECT

private slots:
    void fingerprintFollowsDevices();
    void cacheAsksAgainOnlyWhenNeeded();
    void injectedListerBypassesTheCache();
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

QTEST_GUILESS_MAIN(tst_PortList)
#include "tst_portlist.moc"
