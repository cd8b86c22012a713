// Which port a command uses: the one --port names (a device path, a link to one, a port name or
// a USB serial number), or without it the only BMS adapter; several or none say so.

#include "cli/common.h"
#include "link/adapter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(cli::PortLookup)

namespace {

SerialPortEntry entry(const QString &device, quint16 vendor, quint16 product, const QString &serial)
{
    SerialPortEntry port;
    port.portName = QFileInfo(device).fileName();
    port.systemLocation = device;
    port.serialNumber = serial;
    port.hasVendorIdentifier = port.hasProductIdentifier = true;
    port.vendorIdentifier = vendor;
    port.productIdentifier = product;
    return port;
}

} // namespace

class tst_PortChoice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void choice_data();
    void choice();

private:
    QTemporaryDir dir;
    // Files stand in for the device nodes, so that paths and links resolve.
    QString device(const QString &name) const { return dir.filePath(name); }
};

void tst_PortChoice::initTestCase()
{
    for (const char *name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyACM1", "ttyACM2"}) {
        QFile file(device(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(device("ttyUSB1"), device("usb-BMS_B7-if00")));
}

void tst_PortChoice::cleanupTestCase()
{
    setSerialPortLister({});
}

void tst_PortChoice::choice_data()
{
    // 0: FTDI ttyACM0, 1: BMS A ttyUSB0, 2: BMS B ttyUSB1, 3: another device of the adapter's
    // vendor ttyACM1, 4: another vendor's device with the adapter's product id ttyACM2
    QTest::addColumn<QList<int>>("present");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<cli::PortLookup>("lookup");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("chosenName");
    QTest::addColumn<QString>("chosenSerial");
    QTest::addColumn<QString>("message");

    const auto full = cli::PortLookup::Full;
    const auto asIs = cli::PortLookup::PathAsIs;
    QTest::newRow("the only adapter among other ports")
        << QList{0, 1} << "" << full << int(cli::ExitOk) << "ttyUSB0"
        << "A1"
        << "";
    QTest::newRow("several adapters: list them, ask for --port")
        << QList{1, 2} << "" << full << int(cli::ExitUsage) << ""
        << ""
        << "2 BMS adapters found: " + device("ttyUSB0") + " (serial A1), " + device("ttyUSB1")
            + " (serial B7); choose one with --port";
    QTest::newRow("the adapter's vendor or product alone is no adapter")
        << QList{3, 1, 4} << "" << full << int(cli::ExitOk) << "ttyUSB0"
        << "A1"
        << "";
    QTest::newRow("no adapter") << QList{0} << "" << full << int(cli::ExitNoAdapter) << ""
                                << ""
                                << "no BMS adapter found (USB 2e88:4603)";
    QTest::newRow("by USB serial number")
        << QList{1, 2} << "B7" << full << int(cli::ExitOk) << "ttyUSB1"
        << "B7"
        << "";
    QTest::newRow("by port name") << QList{1, 2} << "ttyUSB0" << full << int(cli::ExitOk)
                                  << "ttyUSB0"
                                  << "A1"
                                  << "";
    QTest::newRow("a link to an adapter, looked up")
        << QList{1, 2} << device("usb-BMS_B7-if00") << full << int(cli::ExitOk) << "ttyUSB1"
        << "B7"
        << "";
    QTest::newRow("a path as it is: no lookup")
        << QList{1, 2} << device("usb-BMS_B7-if00") << asIs << int(cli::ExitOk) << "usb-BMS_B7-if00"
        << ""
        << "";
    QTest::newRow("a path the system does not list")
        << QList{1} << device("ttyACM0") << full << int(cli::ExitOk) << "ttyACM0"
        << ""
        << "";
    QTest::newRow("a serial number that matches nothing")
        << QList{1, 2} << "C9" << full << int(cli::ExitUsage) << ""
        << ""
        << "--port C9 matches no serial port (see bmsctl ports)";
    QTest::newRow("a path that does not exist")
        << QList{1} << device("ttyUSB9") << asIs << int(cli::ExitUsage) << ""
        << ""
        << "--port " + device("ttyUSB9") + " matches no serial port";
}

void tst_PortChoice::choice()
{
    QFETCH(QList<int>, present);
    QFETCH(QString, wanted);
    QFETCH(cli::PortLookup, lookup);
    QFETCH(int, status);
    QFETCH(QString, chosenName);
    QFETCH(QString, chosenSerial);
    QFETCH(QString, message);
    using bmslink::BmsProductId;
    using bmslink::BmsVendorId;
    const QList<SerialPortEntry> all{entry(device("ttyACM0"), 0x0403, 0x6001, "FT1"),
                                     entry(device("ttyUSB0"), BmsVendorId, BmsProductId, "A1"),
                                     entry(device("ttyUSB1"), BmsVendorId, BmsProductId, "B7"),
                                     entry(device("ttyACM1"), BmsVendorId, 0x0001, "V1"),
                                     entry(device("ttyACM2"), 0x1a86, BmsProductId, "P1")};
    setSerialPortLister([&] {
        QList<SerialPortEntry> ports;
        for (const int i : present)
            ports << all[i];
        return ports;
    });
    SerialPortEntry chosen;
    QString why;
    QCOMPARE(cli::resolvePort(wanted, chosen, why, lookup), status);
    QVERIFY2(message.isEmpty() ? why.isEmpty() : why.startsWith(message), qPrintable(why));
    if (status == cli::ExitOk) {
        QCOMPARE(chosen.portName, chosenName);
        QCOMPARE(chosen.serialNumber, chosenSerial);
    }
}

QTEST_GUILESS_MAIN(tst_PortChoice)
#include "tst_portchoice.moc"
