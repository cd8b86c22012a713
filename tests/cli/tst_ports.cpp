// bmsctl ports over a real pseudo-terminal that the list presents as a BMS adapter: it opens,
// or it is held by another process and the report names that process.

#include "bmsctlrun.h"
#include "cli/ports.h"
#include "link/adapter.h"
#include "tools/bms-sim/simulatedbms.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QtTest>

namespace {

SerialPortEntry adapterOn(const QString &device)
{
    SerialPortEntry port;
    port.portName = QFileInfo(device).fileName();
    port.systemLocation = device;
    port.description = QStringLiteral("BMS USB Serial");
    port.hasVendorIdentifier = port.hasProductIdentifier = true;
    port.vendorIdentifier = bmslink::BmsVendorId;
    port.productIdentifier = bmslink::BmsProductId;
    port.serialNumber = QStringLiteral("VA0001");
    return port;
}

SerialPortEntry plainPort()
{
    SerialPortEntry port;
    port.portName = QStringLiteral("ttyS0");
    port.systemLocation = QStringLiteral("/dev/ttyS0");
    return port;
}

QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    [&] { QCOMPARE(error.error, QJsonParseError::NoError); }();
    return object;
}

} // namespace

class tst_Ports : public QObject
{
    Q_OBJECT

private slots:
    void adapterThatOpensIsListedWithItsIdentifiers();
    void busyAdapterNamesItsHolder();
    void refusedAdapterSaysWhyAndHowToFixIt();
    void machineWithoutPortsSaysSoAndSucceeds();
    void deviceTextReachesTheTerminalEscaped();
};

void tst_Ports::adapterThatOpensIsListedWithItsIdentifiers()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    const cli::PortsReport report
        = cli::examinePorts({plainPort(), adapterOn(sim.portPath())}, bmslink::SystemView::live());
    const QByteArray text = cli::portsText(report);
    QVERIFY2(text.contains(sim.portPath().toUtf8()
                           + "): BMS adapter\n"
                             "  USB      2e88:4603, serial VA0001, product \"BMS USB Serial\"\n"
                             "  open     yes\n"),
             text.constData());
    QVERIFY(text.contains("ttyS0 (/dev/ttyS0)\n  USB      none listed\n"));
    QVERIFY(text.contains("2 serial ports, 1 BMS adapter\n"));

    const QJsonArray ports = parse(cli::portsJson(report)).value("ports").toArray();
    QCOMPARE(ports.size(), 2);
    const QJsonObject plain = ports[0].toObject();
    QCOMPARE(plain.value("bms_adapter"), QJsonValue(false));
    QVERIFY(!plain.contains("openable")); // only adapters are tried
    QVERIFY(plain.value("vid").isNull());
    const QJsonObject adapter = ports[1].toObject();
    QCOMPARE(adapter.value("device").toString(), sim.portPath());
    QCOMPARE(adapter.value("vid").toString(), QStringLiteral("2e88"));
    QCOMPARE(adapter.value("pid").toString(), QStringLiteral("4603"));
    QCOMPARE(adapter.value("serial_number").toString(), QStringLiteral("VA0001"));
    QCOMPARE(adapter.value("openable"), QJsonValue(true));
    QVERIFY(adapter.value("problem").isNull());
    // Opening to find out leaves nothing on the wire.
    QTest::qWait(50);
    QVERIFY(sim.received().isEmpty());
}

void tst_Ports::busyAdapterNamesItsHolder()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QSerialPort holder;
    holder.setPortName(sim.portPath());
    QVERIFY(holder.open(QIODevice::ReadWrite));

    // The holder is this very process, which a report usually leaves out as the asker.
    bmslink::SystemView view = bmslink::SystemView::live();
    view.selfPid = 0;
    const cli::PortsReport report = cli::examinePorts({adapterOn(sim.portPath())}, view);
    const QString self = QStringLiteral("tst_ports (pid %1)").arg(::getpid());
    const QByteArray text = cli::portsText(report);
    QVERIFY2(text.contains("  open     no: " + sim.portPath().toUtf8() + " is busy: held by "
                           + self.toUtf8()),
             text.constData());
    // Another process may hold the pty too: the fix speaks of as many programs as are named.
    const QByteArray openLine = text.mid(text.indexOf("  open     no: "));
    const bool several = openLine.left(openLine.indexOf('\n')).contains("), ");
    QVERIFY2(
        text.contains(QStringLiteral("  fix      close %1 (or end %2: kill %3")
                          .arg(several ? "those programs" : "that program", several ? "them" : "it")
                          .arg(::getpid())
                          .toUtf8()),
        text.constData());

    const QJsonObject adapter
        = parse(cli::portsJson(report)).value("ports").toArray().first().toObject();
    QCOMPARE(adapter.value("openable"), QJsonValue(false));
    QCOMPARE(adapter.value("problem").toString(), QStringLiteral("busy"));
    const QJsonObject first = adapter.value("holders").toArray().first().toObject();
    QCOMPARE(first.value("pid").toInteger(), qint64(::getpid()));
    QCOMPARE(first.value("command").toString(), QStringLiteral("tst_ports"));
}

void tst_Ports::refusedAdapterSaysWhyAndHowToFixIt()
{
    // A device only its owner may use, looked at as another user whose open is refused.
    QTemporaryDir dir;
    const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
    QFile node(device);
    QVERIFY(node.open(QIODevice::WriteOnly));
    QVERIFY(node.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const QString group = QFileInfo(device).group();
    bmslink::SystemView view = bmslink::SystemView::live();
    view.uid = 4242;
    view.groups = {4242};
    view.open = [](const QString &, QString &text) {
        text = QStringLiteral("Permission denied");
        return QSerialPort::PermissionError;
    };
    const cli::PortsReport report = cli::examinePorts({adapterOn(device)}, view);
    const QByteArray text = cli::portsText(report);
    QVERIFY2(text.contains(QStringLiteral("  open     no: permission denied: %1 belongs to group "
                                          "%2 (-rw-------) and this user (4242) is not in it\n"
                                          "  fix      sudo usermod -aG %2 $USER, then log out "
                                          "and back in\n")
                               .arg(device, group)
                               .toUtf8()),
             text.constData());
    const QJsonObject adapter
        = parse(cli::portsJson(report)).value("ports").toArray().first().toObject();
    QCOMPARE(adapter.value("problem").toString(), QStringLiteral("permission"));
    QCOMPARE(adapter.value("group").toString(), group);
}

void tst_Ports::machineWithoutPortsSaysSoAndSucceeds()
{
    cli::PortsReport none;
    QCOMPARE(cli::portsText(none), QByteArray("no serial ports found\n"));
    QCOMPARE(cli::portsJson(none), QByteArray("{\"ports\": [], \"warnings\": []}\n"));

    // The real command on this machine, whatever it has: a listing, never a failure.
    Bmsctl bmsctl;
    for (const QStringList &args : {QStringList{"ports"}, QStringList{"ports", "--json"}}) {
        const BmsctlResult r = bmsctl.run(args);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY(!r.out.isEmpty());
    }
    const BmsctlResult bad = bmsctl.run({"ports", "--jsn"});
    QCOMPARE(bad.exitCode, 2);
    QVERIFY(bad.err.startsWith("bmsctl: ports: Unknown option 'jsn'"));
}

// A serial number or product name is whatever the device says: an ESC or a BEL in it is shown
// as text, never sent to the terminal, and the listing keeps one line per field.
void tst_Ports::deviceTextReachesTheTerminalEscaped()
{
    cli::PortsReport report;
    cli::PortReport entry;
    entry.port = plainPort();
    entry.port.hasVendorIdentifier = entry.port.hasProductIdentifier = true;
    entry.port.serialNumber = QStringLiteral("VA\x1b[2J01");
    entry.port.description = QStringLiteral("BMS\aUSB\nSerial");
    report.ports << entry;
    const QByteArray text = cli::portsText(report);
    QVERIFY2(text.contains("  USB      0000:0000, serial VA\\x1b[2J01, product "
                           "\"BMS\\x07USB\\x0aSerial\"\n"),
             text.constData());
    for (const char c : text)
        QVERIFY2(c == '\n' || uchar(c) >= 0x20, text.constData());
}

QTEST_GUILESS_MAIN(tst_Ports)
#include "tst_ports.moc"

