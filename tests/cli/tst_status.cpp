// bmsctl status against the simulated BMS over a pseudo-terminal: what it prints for the replies
// a pack sends, how it copes with a line that mangles them, and its exit statuses.

#include "bmsctlrun.h"
#include "tests/support/latereplies.h"
#include "tools/bms-sim/simulatedbms.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QtTest>

namespace {

// The worked reply as status --json prints it, after the time.
QByteArray workedJsonAfterTime(const QString &port)
{
    return "\"port\": \"" + port.toUtf8()
        + "\", \"cell_count\": 4, \"cell_voltages_v\": [3.301, 3.299, 3.305, 3.302], "
          "\"total_voltage_v\": 13.207, \"pack_voltage_v\": 13.15, \"current_a\": -1.5, "
          "\"power_w\": -19.725, "
          "\"actual_capacity_ah\": 20, \"remaining_capacity_ah\": 15, \"cycles\": 12, "
          "\"soc_percent\": 75, \"temperature_c\": 25.3}";
}

QByteArray afterTime(const QByteArray &line)
{
    return line.trimmed().mid(line.indexOf("\"port\""));
}

} // namespace

class tst_Status : public QObject
{
    Q_OBJECT

private slots:
    void jsonCarriesTheWorkedReply();
    void textIsOneAlignedLinePerValue();
    void cellCountDecidesTheVoltagesCarried_data();
    void cellCountDecidesTheVoltagesCarried();
    void manglingTheAssemblerUndoes_data();
    void manglingTheAssemblerUndoes();
    void noValidReplyRetriesThenExits4_data();
    void noValidReplyRetriesThenExits4();
    void lateReplyIsNotTakenByTheRetry_data();
    void lateReplyIsNotTakenByTheRetry();
    void fullStandardOutputExits1_data();
    void fullStandardOutputExits1();
    void busyAdapterExits3WithTheHolder_data();
    void busyAdapterExits3WithTheHolder();
    void noAdapterExits3();
    void badInputExits2AndSendsNothing_data();
    void badInputExits2AndSendsNothing();
};

void tst_Status::jsonCarriesTheWorkedReply()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status", "--port", sim.portPath(), "--json"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QVERIFY(r.err.isEmpty());
    const QByteArray line = r.out.trimmed();
    // The worked reply, field for field, in the order a reader of the line expects.
    QCOMPARE(afterTime(line), workedJsonAfterTime(sim.portPath()));
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(line, &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    const QDateTime time = QDateTime::fromString(json.value("time").toString(), Qt::ISODateWithMs);
    QVERIFY(time.isValid());
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 60);
    QCOMPARE(sim.received().size(), 1);
}

void tst_Status::textIsOneAlignedLinePerValue()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status", "--port", sim.portPath()});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QStringList lines = QString::fromUtf8(r.out).split('\n');
    QCOMPARE(lines.takeLast(), QString()); // ends in a newline
    QVERIFY(lines.first().startsWith("Time                "));
    QCOMPARE(lines.mid(1),
             QStringList({"Port                " + sim.portPath(), "Cells               4",
                          "Cell 1              3.301 V", "Cell 2              3.299 V",
                          "Cell 3              3.305 V", "Cell 4              3.302 V",
                          "Total voltage       13.207 V", "Pack voltage        13.150 V",
                          "Current             -1.500 A", "Actual capacity     20.000 Ah",
                          "Remaining capacity  15.000 Ah", "Cycles              12",
                          "State of charge     75 %", "Temperature         25.3 °C"}));
}

void tst_Status::cellCountDecidesTheVoltagesCarried_data()
{
    QTest::addColumn<int>("cells");
    QTest::addColumn<QByteArray>("voltages");
    QTest::addColumn<QString>("cellsLine");
    QTest::newRow("no cells: the shortest reply") << 0 << QByteArray("[]") << "Cells  0";
    QTest::newRow("two") << 2 << QByteArray("[3.301, 3.299]") << "Cells  2";
    QTest::newRow("four") << 4 << QByteArray("[3.301, 3.299, 3.305, 3.302]") << "Cells  4";
    QTest::newRow("seven: the reply carries four")
        << 7 << QByteArray("[3.301, 3.299, 3.305, 3.302]") << "Cells  7 (the reply carries 4)";
}

void tst_Status::cellCountDecidesTheVoltagesCarried()
{
    QFETCH(int, cells);
    QFETCH(QByteArray, voltages);
    QFETCH(QString, cellsLine);
    SimulatedBms sim;
    sim.pack.cellCount = quint8(cells);
    sim.pack.cellsCarried = qMin(cells, 4);
    QVERIFY(sim.plug());
    Bmsctl bmsctl;

    const BmsctlResult json = bmsctl.run({"status", "--port", sim.portPath(), "--json"});
    QVERIFY2(json.finished && json.exitCode == 0, json.err.constData());
    QVERIFY2(json.out.contains("\"cell_count\": " + QByteArray::number(cells)
                               + ", \"cell_voltages_v\": " + voltages
                               + ", \"total_voltage_v\": 13.207"),
             json.out.constData());

    const BmsctlResult text = bmsctl.run({"status", "--port", sim.portPath()});
    QVERIFY2(text.finished && text.exitCode == 0, text.err.constData());
    const QString out = QString::fromUtf8(text.out).simplified();
    QCOMPARE(int(text.out.count("\nCell ")), qMin(cells, 4));
    QVERIFY(out.contains(cellsLine.simplified() + (cells ? " Cell 1 3.301 V" : " Total voltage")));
}

void tst_Status::manglingTheAssemblerUndoes_data()
{
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<QByteArray>("stray");
    QTest::addColumn<bool>("twice");
    QTest::newRow("in five pieces 30 ms apart") << 5 << 30 << QByteArray() << false;
    QTest::newRow("byte by byte") << 35 << 1 << QByteArray() << false;
    QTest::newRow("stray bytes ahead, a header among them")
        << 1 << 0 << QByteArray::fromHex("0013FEEF33") << false;
    QTest::newRow("sent twice back to back") << 1 << 0 << QByteArray() << true;
}

void tst_Status::manglingTheAssemblerUndoes()
{
    QFETCH(int, pieces);
    QFETCH(int, gapMs);
    QFETCH(QByteArray, stray);
    QFETCH(bool, twice);
    SimulatedBms sim;
    sim.faults.splitPieces = pieces;
    sim.faults.splitGapMs = gapMs;
    sim.faults.strayPrefix = stray;
    sim.faults.doubleReply = twice;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    const BmsctlResult r
        = bmsctl.run({"status", "--port", sim.portPath(), "--json", "--retries", "0"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QCOMPARE(afterTime(r.out), workedJsonAfterTime(sim.portPath()));
    QCOMPARE(int(r.out.count('\n')), 1);
}

void tst_Status::noValidReplyRetriesThenExits4_data()
{
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("bad check code: one retry by default")
        << true << QStringList{"--timeout", "300"} << 2 << QByteArray("bytes came but none");
    QTest::newRow("silence: as many retries as asked")
        << false << QStringList{"--timeout", "300", "--retries", "2"} << 3
        << QByteArray("the BMS did not answer");
    QTest::newRow("silence, no retry") << false << QStringList{"--timeout", "500", "--retries", "0"}
                                       << 1 << QByteArray("the BMS did not answer");
}

void tst_Status::noValidReplyRetriesThenExits4()
{
    QFETCH(bool, corrupt);
    QFETCH(QStringList, options);
    QFETCH(int, requests);
    QFETCH(QByteArray, why);
    SimulatedBms sim;
    sim.faults.corruptCrc = corrupt;
    sim.faults.silent = !corrupt;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    QElapsedTimer clock;
    clock.start();
    const BmsctlResult r = bmsctl.run(QStringList{"status", "--port", sim.portPath()} + options);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 4);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.startsWith("bmsctl: status: no valid reply from " + sim.portPath().toUtf8()
                              + " within " + options[1].toUtf8() + " ms"),
             r.err.constData());
    QVERIFY2(r.err.contains(why), r.err.constData());
    QCOMPARE(int(r.err.count('\n')), 1);
    QCOMPARE(sim.received().size(), requests);
    // Every attempt waited its whole timeout.
    QVERIFY(elapsed >= requests * options[1].toInt());
}

void tst_Status::lateReplyIsNotTakenByTheRetry_data()
{
    addReplyDelayRows();
}

// The pack numbers its replies (in the cycle count). The first attempt's late answer must not
// pass for the retry's: late, the pack is too slow for --timeout, and status says so.
void tst_Status::lateReplyIsNotTakenByTheRetry()
{
    QFETCH(double, delayInTimeouts);
    constexpr int TimeoutMs = 400;
    const int delayMs = int(delayInTimeouts * TimeoutMs);
    SimulatedBms sim;
    sim.faults.replyDelayMs = delayMs;
    sim.faults.numberReplies = true;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status", "--port", sim.portPath(), "--json", "--timeout",
                                       QString::number(TimeoutMs), "--retries", "1"});
    QVERIFY(r.finished);
    if (delayInTimeouts < 1) {
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(QJsonDocument::fromJson(r.out).object().value("cycles").toInt(), 1);
        QCOMPARE(sim.received().size(), 1);
        return;
    }
    QCOMPARE(r.exitCode, 4);
    QVERIFY(r.out.isEmpty());
    QCOMPARE(sim.received().size(), 2);
    const int at = int(r.err.indexOf("answered only after "));
    QVERIFY2(at > 0, r.err.constData());
    QVERIFY2(r.err.mid(at + 20).split(' ').first().toInt() >= delayMs, r.err.constData());
    QVERIFY(r.err.endsWith(" ms; give it a longer --timeout\n"));
}

void tst_Status::fullStandardOutputExits1_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("status --json") << QStringList{"status", "--json"};
    QTest::newRow("status as text") << QStringList{"status"};
    QTest::newRow("a command's help") << QStringList{"status", "--help"};
    QTest::newRow("ports") << QStringList{"ports"};
    QTest::newRow("bmsctl --version") << QStringList{"--version"};
}

// status --json >/dev/full: the reading never reached the file, and the exit status says so.
void tst_Status::fullStandardOutputExits1()
{
    QFETCH(QStringList, arguments);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    bmsctl.process.setStandardOutputFile(QStringLiteral("/dev/full"));
    if (arguments.first() == QLatin1String("status"))
        arguments << "--port" << sim.portPath();
    const BmsctlResult r = bmsctl.run(arguments);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.err,
             QByteArray("bmsctl: cannot write to standard output: No space left on device\n"));
}

void tst_Status::busyAdapterExits3WithTheHolder_data()
{
    QTest::addColumn<bool>("bmsctlHolds"); // otherwise this test, as any other program
    QTest::newRow("another program") << false;
    QTest::newRow("a bmsctl watch recording, named by its command") << true;
}

void tst_Status::busyAdapterExits3WithTheHolder()
{
    QFETCH(bool, bmsctlHolds);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QSerialPort holder;
    Bmsctl watch;
    QByteArray heldBy;
    if (bmsctlHolds) {
        watch.start({"watch", "--port", sim.portPath(), "--interval", "0.2"});
        QTRY_VERIFY_WITH_TIMEOUT(sim.received().size() >= 1, 10000);
        heldBy = "bmsctl watch (pid " + QByteArray::number(watch.process.processId()) + ")";
    } else {
        holder.setPortName(sim.portPath());
        QVERIFY(holder.open(QIODevice::ReadWrite));
        heldBy = "tst_status (pid " + QByteArray::number(::getpid()) + ")";
    }
    sim.clearReceived();
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status", "--port", sim.portPath()});
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(r.err.startsWith("bmsctl: cannot open " + sim.portPath().toUtf8() + ": "
                              + sim.portPath().toUtf8() + " is busy: held by " + heldBy),
             r.err.constData());
    // Other processes may hold the pty too (a simulator's end of it): the fix speaks of as
    // many programs as the line names, the first holder's pid first.
    const QByteArray holders = r.err.mid(r.err.indexOf(" is busy: held by "));
    const bool several = holders.left(holders.indexOf("; fix: ")).contains("), ");
    const QByteArray fix = (several ? "fix: close those programs (or end them: kill "
                                    : "fix: close that program (or end it: kill ")
        + QByteArray::number(bmsctlHolds ? watch.process.processId() : ::getpid());
    QVERIFY2(r.err.contains(fix), r.err.constData());
    if (bmsctlHolds) {
        watch.process.terminate();
        QVERIFY(watch.wait().finished);
    } else {
        QVERIFY(sim.received().isEmpty());
    }
}

void tst_Status::noAdapterExits3()
{
    // No --port: the only BMS adapter, and this machine has none.
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status"});
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(r.err.startsWith("bmsctl: no BMS adapter found (USB 2e88:4603)"), r.err.constData());
}

void tst_Status::badInputExits2AndSendsNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown option") << QStringList{"--jsn"} << QByteArray("Unknown option 'jsn'");
    QTest::newRow("timeout not a number")
        << QStringList{"--timeout", "soon"} << QByteArray("--timeout soon: expected a whole");
    QTest::newRow("negative retries")
        << QStringList{"--retries", "-1"} << QByteArray("--retries -1: expected a whole");
    QTest::newRow("a port that matches nothing")
        << QStringList{"--port", "/dev/no-such-adapter"}
        << QByteArray("--port /dev/no-such-adapter matches no serial port");
    QTest::newRow("stray argument") << QStringList{"now"} << QByteArray("unexpected argument now");
}

void tst_Status::badInputExits2AndSendsNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    QStringList args{"status"};
    if (!arguments.contains("--port"))
        args << "--port" << sim.portPath();
    const BmsctlResult r = bmsctl.run(args + arguments);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QCOMPARE(int(r.err.count('\n')), 1);
    QVERIFY(r.out.isEmpty());
    QTest::qWait(50);
    QVERIFY(sim.received().isEmpty());
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
