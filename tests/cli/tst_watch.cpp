// bmsctl watch as a recorder, against the simulated BMS over pseudo-terminals: rows across an
// unplug and a replug, files appended to and refused, clean ends on signals, the live line.

#include "bmsctlrun.h"
#include "tests/support/latereplies.h"
#include "tools/bms-sim/simulatedbms.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QtTest>

namespace {

constexpr int Patience = 10000; // ms; the machines are shared and noisy

const QByteArray CsvHeader
    = "time,port,cell_count,cell1_v,cell2_v,cell3_v,cell4_v,total_voltage_v,pack_voltage_v,"
      "current_a,actual_capacity_ah,remaining_capacity_ah,cycles,soc_percent,temperature_c";

// The simulated BMS behind a fixed name, as /dev/serial/by-id gives a USB adapter: every plug
// makes a new pty, and the link follows it.
class LinkedBms
{
public:
    explicit LinkedBms(const QString &name = QStringLiteral("bms")) : link(dir.filePath(name))
    {
        plug();
    }

    bool plug()
    {
        if (!sim.plug())
            return false;
        const QString temporary = link + QStringLiteral(".new");
        QFile::remove(temporary);
        return QFile::link(sim.portPath(), temporary)
            && ::rename(QFile::encodeName(temporary).constData(),
                        QFile::encodeName(link).constData())
            == 0;
    }

    // The link goes first, as udev removes a by-id link: left behind, it would name whatever
    // pty gets the number next (another test's, say).
    void unplug()
    {
        QFile::remove(link);
        sim.unplug();
    }

    QTemporaryDir dir;
    QString link;
    SimulatedBms sim;
};

QList<QByteArray> lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> result = file.readAll().split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

int countRows(const QString &path)
{
    return qMax(0, int(lines(path).size()) - 1);
}

QDateTime rowTime(const QByteArray &row)
{
    return QDateTime::fromString(QString::fromUtf8(row.left(row.indexOf(','))), Qt::ISODateWithMs);
}

// A complete CSV row of the worked reply, ending in CRLF.
bool completeWorkedRow(const QByteArray &line, const QString &port)
{
    const QList<QByteArray> fields = line.split(',');
    return line.endsWith('\r') && fields.size() == 15 && rowTime(line).isValid()
        && line.mid(line.indexOf(',') + 1)
        == port.toUtf8() + ",4,3.301,3.299,3.305,3.302,13.207,13.15,-1.5,20,15,12,75,25.3\r";
}

} // namespace

class tst_Watch : public QObject
{
    Q_OBJECT

private slots:
    void unplugAndReplugLeaveAGapAndTwoLines();
    void signalEndsCleanlyWithASummary_data();
    void signalEndsCleanlyWithASummary();
    void appendsToAMatchingFileOnly_data();
    void appendsToAMatchingFileOnly();
    void cutOffLastRowKeepsItsOwnLine();
    void standardOutputGetsCsvOrJsonLines_data();
    void standardOutputGetsCsvOrJsonLines();
    void standardOutputThatStopsTakingRows_data();
    void standardOutputThatStopsTakingRows();
    void readingWithoutReplyIsSkippedWithALine();
    void slowPackIsRecordedWithALongerTimeout_data();
    void slowPackIsRecordedWithALongerTimeout();
    void linkLostDuringARequestIsALossNotAMiss();
    void lateRepliesAreNeverTakenForTheNextReading_data();
    void lateRepliesAreNeverTakenForTheNextReading();
    void countEndsWithExit4WhenNoReadingComes_data();
    void countEndsWithExit4WhenNoReadingComes();
    void durationBeyondTheTimersRangeDoesNotEndEarly();
    void liveLineOnlyOnATerminal();
    void badInputExits2AndSendsNothing_data();
    void badInputExits2AndSendsNothing();
};

void tst_Watch::unplugAndReplugLeaveAGapAndTwoLines()
{
    LinkedBms bms;
    Bmsctl bmsctl;
    const QString file = bmsctl.home.filePath(QStringLiteral("pack.csv"));
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.2", "--output", file});
    QTRY_VERIFY_WITH_TIMEOUT(countRows(file) >= 3, Patience);

    const QDateTime unplugged = QDateTime::currentDateTime();
    bms.unplug();
    bmsctl.process.setReadChannel(QProcess::StandardError);
    QTRY_VERIFY_WITH_TIMEOUT(bmsctl.process.peek(4096).contains(" lost ("), Patience);
    QTest::qWait(1500); // well past several intervals: no row may appear for them
    const int beforeReplug = countRows(file);
    const QDateTime replugged = QDateTime::currentDateTime();
    QVERIFY(bms.plug());
    QTRY_VERIFY_WITH_TIMEOUT(countRows(file) >= beforeReplug + 3, Patience);

    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    const BmsctlResult r = bmsctl.wait();
    QVERIFY(r.finished);
    QCOMPARE(r.exitStatus, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);

    const QList<QByteArray> all = lines(file);
    QCOMPARE(all.first(), CsvHeader + '\r');
    QDateTime previous;
    for (const QByteArray &row : all.mid(1)) {
        QVERIFY2(completeWorkedRow(row, bms.link), row.constData());
        const QDateTime time = rowTime(row);
        // None for the gap: the rows before it were taken before the plug was pulled (give or
        // take the reply on its way), the rows after it after the new line came.
        QVERIFY2(time < unplugged.addMSecs(300) || time > replugged, row.constData());
        QVERIFY(!previous.isValid() || time > previous);
        previous = time;
    }
    const QList<QByteArray> err = r.err.split('\n');
    QVERIFY2(err.size() >= 3, r.err.constData());
    QVERIFY2(err[0].startsWith("bmsctl: ")
                 && err[0].contains(" link to " + bms.link.toUtf8() + " lost ("),
             r.err.constData());
    QVERIFY2(err[1].contains(" link to " + bms.link.toUtf8() + " back after "), r.err.constData());
    QVERIFY(rowTime(err[0].mid(8).replace(' ', ',')).isValid()); // each carries its time
    QVERIFY2(r.err.contains("watch: " + QByteArray::number(all.size() - 1) + " rows written to "
                            + file.toUtf8() + ", 0 readings missed, 1 link loss\n"),
             r.err.constData());
}

void tst_Watch::signalEndsCleanlyWithASummary_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("ignoredAtStart"); // as nohup, or a shell's background job, starts it
    QTest::addColumn<bool>("endsIt");
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << false << true;
    QTest::newRow("SIGTERM (a service stopped)") << int(SIGTERM) << false << true;
    QTest::newRow("SIGHUP (the terminal closed)") << int(SIGHUP) << false << true;
    QTest::newRow("SIGHUP under nohup: recording goes on") << int(SIGHUP) << true << false;
    QTest::newRow("SIGINT of a background job: recording goes on") << int(SIGINT) << true << false;
    QTest::newRow("SIGTERM ends it even when started ignored") << int(SIGTERM) << true << true;
}

void tst_Watch::signalEndsCleanlyWithASummary()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, ignoredAtStart);
    QFETCH(bool, endsIt);
    LinkedBms bms;
    Bmsctl bmsctl;
    if (ignoredAtStart)
        bmsctl.process.setChildProcessModifier([signalNumber] { ::signal(signalNumber, SIG_IGN); });
    const QString file = bmsctl.home.filePath(QStringLiteral("pack.jsonl"));
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.2", "--output", file});
    QTRY_VERIFY_WITH_TIMEOUT(lines(file).size() >= 2, Patience);
    ::kill(pid_t(bmsctl.process.processId()), signalNumber);
    if (!endsIt) {
        const qsizetype before = lines(file).size();
        QTRY_VERIFY_WITH_TIMEOUT(lines(file).size() >= before + 3, Patience);
        QCOMPARE(bmsctl.process.state(), QProcess::Running);
        ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    }
    const BmsctlResult r = bmsctl.wait();
    QVERIFY(r.finished);
    QCOMPARE(r.exitStatus, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> rows = lines(file);
    for (const QByteArray &row : rows) {
        const QJsonObject json = QJsonDocument::fromJson(row).object();
        QCOMPARE(json.value("cell_count").toInt(), 4);
        QCOMPARE(json.value("temperature_c").toDouble(), 25.3);
    }
    QVERIFY2(r.err.endsWith("bmsctl: watch: " + QByteArray::number(rows.size())
                            + " rows written to " + file.toUtf8()
                            + ", 0 readings missed, 0 link losses\n"),
             r.err.constData());
}

void tst_Watch::appendsToAMatchingFileOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("existing"); // what the file holds before; null: no file
    QTest::addColumn<bool>("csv");
    QTest::addColumn<QByteArray>("lineEnd"); // of every line, once both runs are done
    QTest::addColumn<QByteArray>("foreign");
    const QByteArray none;
    const QByteArray empty("");
    QTest::newRow("CSV by its suffix")
        << "pack.csv" << QStringList() << none << true << QByteArray("\r\n")
        << QByteArray("time,voltage\r\n1,2\r\n");
    QTest::newRow("an empty CSV file that exists takes the header")
        << "pack.csv" << QStringList() << empty << true << QByteArray("\r\n") << QByteArray("\n");
    QTest::newRow("a CSV file whose lines end in LF keeps LF")
        << "pack.csv" << QStringList() << CsvHeader + "\n"
        << true << QByteArray("\n") << QByteArray("time;port\n");
    QTest::newRow("JSON lines by its suffix")
        << "pack.jsonl" << QStringList() << none << false << QByteArray("\n")
        << QByteArray("{\"time\": 1, \"volts\": 2}\n");
    QTest::newRow("JSON lines by the .json suffix") << "pack.json" << QStringList() << none << false
                                                    << QByteArray("\n") << QByteArray("[1, 2]\n");
    QTest::newRow("--format wins over the suffix")
        << "pack.json" << QStringList{"--format", "csv"} << none << true << QByteArray("\r\n")
        << QByteArray("{\"time\": 1}\n");
    QTest::newRow("JSON lines by --format, keys in another order")
        << "pack.log" << QStringList{"--format", "jsonl"} << none << false << QByteArray("\n")
        << QByteArray("{\"port\": \"x\", \"time\": \"y\", \"cell_count\": 4, \"cell_voltages_v\": "
                      "[], \"total_voltage_v\": 1, \"pack_voltage_v\": 1, \"current_a\": 1, "
                      "\"actual_capacity_ah\": 1, \"remaining_capacity_ah\": 1, \"cycles\": 1, "
                      "\"soc_percent\": 1, \"temperature_c\": 1}\n");
    QTest::newRow("CSV whatever the suffix")
        << "pack.txt" << QStringList() << none << true << QByteArray("\r\n") << QByteArray("a\n");
}

void tst_Watch::appendsToAMatchingFileOnly()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, existing);
    QFETCH(bool, csv);
    QFETCH(QByteArray, lineEnd);
    QFETCH(QByteArray, foreign);
    LinkedBms bms;
    Bmsctl bmsctl;
    const QString file = bmsctl.home.filePath(name);
    if (!existing.isNull()) {
        QFile before(file);
        QVERIFY(before.open(QIODevice::WriteOnly));
        before.write(existing);
    }
    const QStringList args = QStringList{"watch",   "--port", bms.link,   "--interval", "0.2",
                                         "--count", "2",      "--output", file}
        + options;
    BmsctlResult r = bmsctl.run(args);
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    r = bmsctl.run(args);
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    QVERIFY2(text.endsWith(lineEnd), text.constData());
    QCOMPARE(text.count("\r\n"), lineEnd == "\r\n" ? text.count('\n') : 0);
    const QList<QByteArray> all = lines(file);
    QCOMPARE(all.size(), csv ? 5 : 4); // one header, then the rows of both runs
    if (csv)
        QCOMPARE(all.count(CsvHeader + lineEnd.chopped(1)), 1);
    else
        QCOMPARE(QJsonDocument::fromJson(all.first()).object().value("cell_count").toInt(), 4);
    QCOMPARE(bms.sim.received().size(), 4);

    // Another program's file is left as it is, and the pack is not asked.
    const QString other = bmsctl.home.filePath(QStringLiteral("other-") + name);
    QFile out(other);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(foreign);
    out.close();
    bms.sim.clearReceived();
    r = bmsctl.run(QStringList{"watch", "--port", bms.link, "--count", "1", "--output", other}
                   + options);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.startsWith("bmsctl: watch: " + other.toUtf8()
                              + " exists and its first line is not the "),
             r.err.constData());
    QVERIFY(r.err.contains("name another file"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), foreign);
    QVERIFY(bms.sim.received().isEmpty());
}

void tst_Watch::cutOffLastRowKeepsItsOwnLine()
{
    LinkedBms bms;
    Bmsctl bmsctl;
    const QString file = bmsctl.home.filePath(QStringLiteral("pack.csv"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(CsvHeader + "\r\n2026-12-21T12:00:00.000+00:00,/dev/ttyUSB0,4,3.3");
    out.close();
    const BmsctlResult r = bmsctl.run(
        {"watch", "--port", bms.link, "--interval", "0.2", "--count", "1", "--output", file});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QVERIFY(r.err.contains("the last line of " + file.toUtf8() + " was cut off"));
    const QList<QByteArray> all = lines(file);
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[1], QByteArray("2026-12-21T12:00:00.000+00:00,/dev/ttyUSB0,4,3.3\r"));
    QVERIFY(completeWorkedRow(all[2], bms.link));
}

void tst_Watch::standardOutputGetsCsvOrJsonLines_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("linkName");
    QTest::newRow("no output: CSV on standard output") << QStringList() << false << "bms";
    QTest::newRow("--output -") << QStringList{"--output", "-"} << false << "bms";
    QTest::newRow("--format jsonl") << QStringList{"--format", "jsonl"} << true << "bms";
    QTest::newRow("a port path with a quote and a comma is one CSV field")
        << QStringList() << false << "bms \"A\",1";
}

void tst_Watch::standardOutputGetsCsvOrJsonLines()
{
    QFETCH(QStringList, options);
    QFETCH(bool, json);
    QFETCH(QString, linkName);
    LinkedBms bms(linkName);
    bms.sim.pack.cellCount = 2;
    bms.sim.pack.cellsCarried = 2;
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run(
        QStringList{"watch", "--port", bms.link, "--interval", "0.2", "--count", "3"} + options);
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QList<QByteArray> out = r.out.split('\n');
    QCOMPARE(out.takeLast(), QByteArray());
    if (json) {
        QCOMPARE(out.size(), 3);
        for (const QByteArray &line : out)
            QVERIFY2(line.contains("\"cell_count\": 2, \"cell_voltages_v\": [3.301, 3.299], "
                                   "\"total_voltage_v\": 13.207"),
                     line.constData());
    } else {
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0], CsvHeader + '\r');
        // Cells not carried are empty fields; a field with a quote or a comma is quoted, its
        // quotes doubled.
        QByteArray port = bms.link.toUtf8();
        if (port.contains('"') || port.contains(','))
            port = '"' + port.replace("\"", "\"\"") + '"';
        for (const QByteArray &line : out.mid(1))
            QVERIFY2(
                line.endsWith("," + port + ",2,3.301,3.299,,,13.207,13.15,-1.5,20,15,12,75,25.3\r"),
                line.constData());
    }
    // Standard error is a pipe here: the summary only, no live line.
    QVERIFY(!r.err.contains('\r'));
    QCOMPARE(int(r.err.count('\n')), 1);
}

void tst_Watch::standardOutputThatStopsTakingRows_data()
{
    QTest::addColumn<bool>("full"); // otherwise a reader that leaves after three lines
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("watch | head -n 3: a quiet end") << false << 0 << QByteArray();
    QTest::newRow("a full device: the header fails and says why")
        << true << 1
        << QByteArray("bmsctl: watch: cannot write to standard output: No space left on device\n");
}

void tst_Watch::standardOutputThatStopsTakingRows()
{
    QFETCH(bool, full);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    LinkedBms bms;
    Bmsctl bmsctl;
    const QStringList args{"watch", "--port", bms.link, "--interval", "0.2"};
    BmsctlResult r;
    if (full) {
        bmsctl.process.setStandardOutputFile(QStringLiteral("/dev/full"));
        r = bmsctl.run(args);
    } else {
        // A real pipe into a real head; with pipefail the shell ends with watch's status.
        bmsctl.process.setProcessEnvironment(bmsctl.env);
        bmsctl.process.start(
            QStringLiteral("bash"),
            QStringList{"-c", "set -o pipefail; \"$0\" \"$@\" | head -n 3", Bmsctl::program()}
                + args);
        r = bmsctl.wait();
        QCOMPARE(r.out.count('\n'), 3);
        QVERIFY(r.out.startsWith(CsvHeader));
    }
    QVERIFY(r.finished);
    QCOMPARE(r.exitStatus, QProcess::NormalExit);
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    if (message.isEmpty())
        QVERIFY2(!r.err.contains("cannot write"), r.err.constData());
    else
        QCOMPARE(r.err, message);
    if (full)
        QVERIFY(
            bms.sim.received().isEmpty()); // nothing asked of a pack whose rows have nowhere to go
}

void tst_Watch::readingWithoutReplyIsSkippedWithALine()
{
    LinkedBms bms;
    bms.sim.faults.silent = true;
    Bmsctl bmsctl;
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.3", "--count", "2"});
    QTRY_VERIFY_WITH_TIMEOUT(bms.sim.received().size() >= 1, Patience);
    bms.sim.faults.silent = false;
    const BmsctlResult r = bmsctl.wait();
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QCOMPARE(int(r.out.count('\n')), 3); // header and the two rows with a reply
    QVERIFY2(r.err.contains(" no valid reply from " + bms.link.toUtf8()
                            + " within 300 ms; reading skipped\n"),
             r.err.constData());
    QVERIFY(r.err.contains("watch: 2 rows written to standard output, "));

    // Nothing valid in the whole run: no row, and the end says so.
    bms.sim.faults.corruptCrc = true;
    const BmsctlResult none = bmsctl.run(
        {"watch", "--port", bms.link, "--interval", "0.2", "--duration", "1", "--output", "-"});
    QVERIFY(none.finished);
    QCOMPARE(none.exitCode, 4);
    QCOMPARE(none.out, CsvHeader + "\r\n");
    QVERIFY(none.err.contains("watch: 0 rows written to standard output, "));
}

void tst_Watch::slowPackIsRecordedWithALongerTimeout_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("the default second is too short") << QStringList() << false;
    QTest::newRow("--timeout 1900 waits for it") << QStringList{"--timeout", "1900"} << true;
}

// A pack that answers in 1.2 s, read every 2 s.
void tst_Watch::slowPackIsRecordedWithALongerTimeout()
{
    QFETCH(QStringList, options);
    QFETCH(bool, recorded);
    LinkedBms bms;
    bms.sim.faults.replyDelayMs = 1200;
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run(QStringList{"watch", "--port", bms.link, "--interval", "2",
                                                  "--count", "2", "--duration", "4.5"}
                                      + options);
    QVERIFY(r.finished);
    if (recorded) {
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(int(r.out.count('\n')), 3);
        QVERIFY2(!r.err.contains("reading skipped"), r.err.constData());
    } else {
        QCOMPARE(r.exitCode, 4);
        QVERIFY2(r.err.contains(" within 1000 ms; reading skipped"), r.err.constData());
    }
}

// The request in flight when the plug is pulled is cut off with the link: no reading is skipped
// or missed for it, and the link's return is timed in seconds.
void tst_Watch::linkLostDuringARequestIsALossNotAMiss()
{
    LinkedBms bms;
    bms.sim.faults.silent = true;
    Bmsctl bmsctl;
    bmsctl.start(
        {"watch", "--port", bms.link, "--interval", "5", "--timeout", "5000", "--count", "1"});
    QTRY_COMPARE_WITH_TIMEOUT(bms.sim.received().size(), 1, Patience);
    QElapsedTimer away;
    away.start();
    bms.unplug();
    bmsctl.process.setReadChannel(QProcess::StandardError);
    QTRY_VERIFY_WITH_TIMEOUT(bmsctl.process.peek(4096).contains(" lost ("), Patience);
    QTest::qWait(1500);
    bms.sim.faults.silent = false;
    QVERIFY(bms.plug());
    const BmsctlResult r = bmsctl.wait();
    const double awayS = away.elapsed() / 1000.0;
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QCOMPARE(int(r.out.count('\n')), 2);
    QVERIFY2(!r.err.contains("skipped"), r.err.constData());
    QVERIFY2(r.err.endsWith("1 row written to standard output, 0 readings missed, 1 link loss\n"),
             r.err.constData());
    const int at = int(r.err.indexOf(" back after "));
    QVERIFY2(at > 0, r.err.constData());
    const double backS = r.err.mid(at + 12, r.err.indexOf(" s", at + 12) - at - 12).toDouble();
    QVERIFY2(backS >= 1.4 && backS <= awayS, r.err.constData());
}

void tst_Watch::lateRepliesAreNeverTakenForTheNextReading_data()
{
    addReplyDelayRows();
}

// Every reply says which request it answers (in its cycle count). In time, the rows are the
// requests one by one; late, no row at all, every reading missed and each late reply said with
// the time it took.
void tst_Watch::lateRepliesAreNeverTakenForTheNextReading()
{
    QFETCH(double, delayInTimeouts);
    constexpr int TimeoutMs = 400;
    const int delayMs = int(delayInTimeouts * TimeoutMs);
    LinkedBms bms;
    bms.sim.faults.replyDelayMs = delayMs;
    bms.sim.faults.numberReplies = true;
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"watch", "--port", bms.link, "--interval", "0.4",
                                       "--timeout", QString::number(TimeoutMs), "--duration", "3"});
    QVERIFY(r.finished);
    const int requests = int(bms.sim.received().size());
    QVERIFY2(requests >= 2, r.err.constData());
    QList<QByteArray> rows = r.out.split('\n').mid(1);
    rows.removeAll(QByteArray());
    QList<int> cycles;
    for (const QByteArray &row : std::as_const(rows))
        cycles << row.split(',').value(12).toInt();
    QStringList late;
    for (const QByteArray &line : r.err.split('\n')) {
        const int at = int(line.indexOf(" came after "));
        if (at >= 0)
            late << QString::fromUtf8(line.mid(at + 12, line.indexOf(" ms", at) - at - 12));
    }
    if (delayInTimeouts < 1) {
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QList<int> expected;
        for (int i = 1; i <= cycles.size(); ++i)
            expected << i;
        QCOMPARE(cycles, expected);
        QVERIFY(cycles.size() >= requests - 1); // the last may have been cut off by the end
        QVERIFY2(late.isEmpty(), r.err.constData());
        return;
    }
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(cycles, QList<int>());
    QVERIFY2(r.err.contains(QByteArray::number(requests) + " readings missed")
                 || r.err.contains(QByteArray::number(requests - 1) + " readings missed"),
             r.err.constData());
    QVERIFY2(late.size() >= requests - 1, r.err.constData());
    for (const QString &ms : std::as_const(late))
        QVERIFY2(ms.toInt() >= delayMs, r.err.constData());
}

void tst_Watch::countEndsWithExit4WhenNoReadingComes_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("a pack that never answers") << false;
    QTest::newRow("an adapter gone after the first request") << true;
}

// --count 3 is three readings or a failure: three attempts in a row without a row end it.
void tst_Watch::countEndsWithExit4WhenNoReadingComes()
{
    QFETCH(bool, unplug);
    LinkedBms bms;
    bms.sim.faults.silent = true;
    Bmsctl bmsctl;
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.3", "--count", "3"});
    if (unplug) {
        QTRY_VERIFY_WITH_TIMEOUT(bms.sim.received().size() >= 1, Patience);
        bms.unplug();
    }
    const BmsctlResult r = bmsctl.wait();
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(r.out, CsvHeader + "\r\n");
    QVERIFY2(r.err.contains("watch: no valid reading in 3 attempts in a row; ending (--count 3)\n"),
             r.err.constData());
    QVERIFY2(r.err.contains("watch: 0 rows written to standard output"), r.err.constData());
}

// QTimer counts int milliseconds: 2^32 ms and a little more must not wrap into a short run.
void tst_Watch::durationBeyondTheTimersRangeDoesNotEndEarly()
{
    LinkedBms bms;
    Bmsctl bmsctl;
    const QString file = bmsctl.home.filePath(QStringLiteral("pack.csv"));
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.2", "--duration", "4294968",
                  "--output", file});
    QElapsedTimer clock;
    clock.start();
    // 4294968 s is 2^32 ms and 704 ms: wrapped, it would end before a second is out.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() > 1500 && countRows(file) >= 5, Patience);
    QCOMPARE(bmsctl.process.state(), QProcess::Running);
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    const BmsctlResult r = bmsctl.wait();
    QVERIFY(r.finished && r.exitCode == 0);
}

void tst_Watch::liveLineOnlyOnATerminal()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString terminal = QString::fromLocal8Bit(::ptsname(master));
    QByteArray seen;
    QSocketNotifier reader(master, QSocketNotifier::Read);
    connect(&reader, &QSocketNotifier::activated, this, [&] {
        char chunk[1024];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0)
            seen.append(chunk, int(n));
        else
            reader.setEnabled(false);
    });

    LinkedBms bms;
    Bmsctl bmsctl;
    const QString file = bmsctl.home.filePath(QStringLiteral("pack.csv"));
    bmsctl.process.setStandardErrorFile(terminal);
    bmsctl.start({"watch", "--port", bms.link, "--interval", "0.2", "--output", file});
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains("rows 3,"), Patience);
    ::kill(pid_t(bmsctl.process.processId()), SIGINT);
    const BmsctlResult r = bmsctl.wait();
    QVERIFY(r.finished && r.exitCode == 0);
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(" rows written to "), Patience);
    ::close(master);
    // Refreshed in place, with the latest values, and taken away before the summary.
    QVERIFY2(seen.contains("\r\033[K"), seen.constData());
    QVERIFY(seen.contains("  13.207 V  -1.500 A  75 %  25.3 °C  rows 2, missed 0, link losses 0"));
    QVERIFY(!seen.left(seen.indexOf("bmsctl: watch:")).contains('\n'));
    QVERIFY(seen.endsWith(" readings missed, 0 link losses\r\n")); // the terminal adds its CR
}

void tst_Watch::badInputExits2AndSendsNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("interval below 0.2 s")
        << QStringList{"--interval", "0.19"}
        << QByteArray("watch: --interval 0.19: expected a number from 0.2 to 86400");
    QTest::newRow("interval not a number")
        << QStringList{"--interval", "fast"} << QByteArray("--interval fast: expected a number");
    QTest::newRow("interval nan") << QStringList{"--interval", "nan"}
                                  << QByteArray("--interval nan: expected a number from 0.2");
    QTest::newRow("interval inf") << QStringList{"--interval", "inf"}
                                  << QByteArray("--interval inf: expected a number from 0.2");
    QTest::newRow("duration nan") << QStringList{"--duration", "nan"}
                                  << QByteArray("--duration nan: expected a number");
    QTest::newRow("a reply timeout longer than the interval")
        << QStringList{"--interval", "2", "--timeout", "2001"}
        << QByteArray("--timeout 2001: expected a whole number from 1 to 2000");
    QTest::newRow("no time for a reply")
        << QStringList{"--timeout", "0"} << QByteArray("--timeout 0: expected a whole number");
    QTest::newRow("no rows to count")
        << QStringList{"--count", "0"} << QByteArray("--count 0: expected a whole number");
    QTest::newRow("negative duration")
        << QStringList{"--duration", "-5"} << QByteArray("--duration -5: expected a number");
    QTest::newRow("unknown format")
        << QStringList{"--format", "xml"} << QByteArray("--format xml: expected csv or jsonl");
    QTest::newRow("output is a folder")
        << QStringList{"--output", "/tmp"} << QByteArray("/tmp is not a regular file");
    QTest::newRow("output in a folder that does not exist")
        << QStringList{"--output", "/nonexistent/pack.csv"}
        << QByteArray("cannot create /nonexistent/pack.csv: /nonexistent is not a folder");
    QTest::newRow("a port that matches nothing")
        << QStringList{"--port", "BMS-NO-SUCH-SERIAL"}
        << QByteArray("--port BMS-NO-SUCH-SERIAL matches no serial port");
}

void tst_Watch::badInputExits2AndSendsNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    LinkedBms bms;
    Bmsctl bmsctl;
    QStringList args{"watch"};
    if (!arguments.contains("--port"))
        args << "--port" << bms.link;
    const BmsctlResult r = bmsctl.run(args + arguments);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QCOMPARE(int(r.err.count('\n')), 1);
    QVERIFY(r.out.isEmpty());
    QTest::qWait(50);
    QVERIFY(bms.sim.received().isEmpty());
}

QTEST_GUILESS_MAIN(tst_Watch)
#include "tst_watch.moc"
