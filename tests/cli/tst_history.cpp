// bmsctl history and bmsctl alarms (the listing) as a user runs them against a store: the raw
// export is byte for byte what watch writes for the same readings, steps carry the documented
// header, --packs and --active show the active alarms, and every way a store cannot be read is
// one line and exit 2, the file untouched.

#include "bmsctlrun.h"
#include "cli/statusformat.h"
#include "store/writer.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr qint64 T0 = 1'797'999'960'000; // a minute boundary (UTC ms)

bms::StatusRecord record(int cells, quint16 cellMv, qint32 currentMa)
{
    bms::StatusRecord r;
    r.cellCount = quint8(cells);
    r.cellsCarried = qMin(cells, 4);
    for (int i = 0; i < r.cellsCarried; ++i)
        r.cellMillivolts[i] = quint16(cellMv + i);
    r.totalMillivolts = quint16(cells * cellMv + 6);
    r.packMillivolts = quint16(cells * cellMv);
    r.currentMilliamps = currentMa;
    r.actualCapacityMah = 20000;
    r.remainingCapacityMah = 15001;
    r.cycleCount = 3;
    r.stateOfCharge = 75;
    r.temperatureDeci = -15;
    return r;
}

struct Fixture
{
    QTemporaryDir dir;
    QString path;
    QVector<cli::StatusReading> sentA; // what watch would have written for pack A
};

// Pack A on ttyUSB0, then unplugged and back on ttyUSB1; pack B with two cells; alarms.
void fill(Fixture &f)
{
    f.path = f.dir.filePath(QStringLiteral("h.sqlite"));
    store::WriterOptions options;
    options.path = f.path;
    store::OpenProblem problem;
    QString why;
    auto w = store::Writer::open(options, problem, why);
    QVERIFY2(w, qPrintable(why));
    const QString a = QStringLiteral("bms_A"), b = QStringLiteral("bms_B");
    w->event(a, T0, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB0"));
    w->event(b, T0, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB7"));
    for (int i = 0; i < 90; ++i) {
        const qint64 t = T0 + 2000 * i;
        if (i == 60) {
            w->event(a, t - 1500, store::EventKind::Detached, QStringLiteral("unplugged"));
            w->event(a, t - 500, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB1"));
        }
        const bms::StatusRecord ra = record(4, quint16(3300 + i % 7), -1500 - i);
        w->reading(a, t, ra, store::Energy{1.25, 20.5, 0.1, 1.6, 1});
        f.sentA.append({QDateTime::fromMSecsSinceEpoch(t),
                        i < 60 ? QStringLiteral("/dev/ttyUSB0") : QStringLiteral("/dev/ttyUSB1"),
                        ra});
        w->reading(b, t, record(2, 4100, 0), {});
    }
    w->alarm({T0 + 10000, a, QStringLiteral("cell_low"), true, QStringLiteral("warning"),
              QStringLiteral("cell_voltage"), 3.0, 3.1, 2});
    w->alarm({T0 + 20000, b, QStringLiteral("soc_low"), true, QStringLiteral("warning"),
              QStringLiteral("soc"), 19, 20, 0});
    w->alarm({T0 + 30000, b, QStringLiteral("soc_low"), false, QStringLiteral("warning"),
              QStringLiteral("soc"), 26, 25, 0});
    w->close();
}

// Debian's victoria-metrics started for the test on a port of its own, stopped by its pid.
class VictoriaMetrics
{
public:
    ~VictoriaMetrics()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    bool start(QString &why)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("victoria-metrics"));
        if (program.isEmpty()) {
            why = QStringLiteral("victoria-metrics is not installed");
            return false;
        }
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {QStringLiteral("-storageDataPath=") + dir.path(),
                                QStringLiteral("-httpListenAddr=127.0.0.1:%1").arg(port),
                                QStringLiteral("-retentionPeriod=100y")});
        if (!process.waitForStarted(10000)) {
            why = process.errorString();
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            if (get(QStringLiteral("/health")).startsWith("OK"))
                return true;
            QTest::qWait(50);
        }
        why = QStringLiteral("victoria-metrics did not answer: ") + QString::fromUtf8(process.readAll());
        return false;
    }
    QByteArray get(const QString &path) { return send(path, QByteArray(), false); }
    QByteArray post(const QString &path, const QByteArray &body) { return send(path, body, true); }

private:
    QByteArray send(const QString &path, const QByteArray &body, bool post)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
        QNetworkReply *reply = post ? network.post(request, body) : network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray answer = reply->readAll();
        reply->deleteLater();
        return answer;
    }
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QNetworkAccessManager network;
};

QString iso(qint64 ms)
{
    return cli::isoTime(QDateTime::fromMSecsSinceEpoch(ms));
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // An offset with minutes, west of UTC: the times of the rows are made as watch makes
        // them, in the local zone of the reader.
        qputenv("TZ", "America/St_Johns");
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(T0).offsetFromUtc(), -(3 * 3600 + 1800));
        fill(fixture);
        storeBefore = hashOf(fixture.path);
    }
    // Everything above read the store; not a byte of it changed.
    void cleanupTestCase() { QCOMPARE(hashOf(fixture.path), storeBefore); }

    // The readings in exactly watch's CSV and JSON lines, the port as it was at the time; the
    // CSV's rows end in the derived power, a column watch's CSV does not have.
    void rawRowsAreWatchRows_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("csv") << "csv";
        QTest::newRow("jsonl") << "jsonl";
    }
    void rawRowsAreWatchRows()
    {
        QFETCH(QString, format);
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run({QStringLiteral("history"), QStringLiteral("--store"),
                                           fixture.path, QStringLiteral("--pack"),
                                           QStringLiteral("bms_A"), QStringLiteral("--format"),
                                           format});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        if (format == QLatin1String("jsonl")) {
            QByteArray expected;
            for (const cli::StatusReading &reading : std::as_const(fixture.sentA))
                expected += cli::statusJson(reading).compact() + '\n';
            QCOMPARE(r.out, expected);
            return;
        }
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 1 + fixture.sentA.size() + 1);
        QCOMPARE(lines[0] + '\n', cli::csvHeader(",power_w\r\n"));
        for (int i = 0; i < fixture.sentA.size(); ++i) {
            const QByteArray watchRow = cli::csvRow(fixture.sentA[i], QByteArray()) + ',';
            QVERIFY2(lines[i + 1].startsWith(watchRow), lines[i + 1].constData());
            QCOMPARE(lines[i + 1].mid(watchRow.size()).count(','), 0);
        }
    }

    // Power is pack voltage × current with the device's sign (negative while discharging): a
    // reading's own in raw rows; in steps, where the aggregates keep each field's sum and not
    // the sum of products, the product of the step's mean pack voltage and mean current.
    void powerIsDerivedInEveryFormat_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("power"); // pack A's first row
        // 13.2 V × -1.5 A.
        QTest::newRow("a reading, csv") << QStringList{} << QByteArray("-19.8");
        QTest::newRow("a reading, jsonl") << QStringList{"--format", "jsonl"} << QByteArray("-19.8");
        QTest::newRow("a reading, influx") << QStringList{"--format", "influx"} << QByteArray("-19.8");
        // The first minute: mean pack voltage 13.211333 V × mean current -1.5145 A.
        QTest::newRow("a minute, csv") << QStringList{"--step", "1m"} << QByteArray("-20.009");
        QTest::newRow("a minute, json")
            << QStringList{"--step", "1m", "--format", "json"} << QByteArray("-20.009");
        QTest::newRow("a minute, influx")
            << QStringList{"--step", "1m", "--format", "influx"} << QByteArray("-20.009");
    }
    void powerIsDerivedInEveryFormat()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, power);
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run(QStringList{QStringLiteral("history"),
                                                      QStringLiteral("--store"), fixture.path,
                                                      QStringLiteral("--pack"),
                                                      QStringLiteral("bms_A")}
                                          + args);
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QByteArray got;
        if (args.contains(QStringLiteral("influx"))) {
            for (const QByteArray &field : lines[0].split(' ').value(1).split(',')) {
                if (field.startsWith("power_w="))
                    got = field.mid(8);
            }
        } else if (args.contains(QStringLiteral("jsonl")) || args.contains(QStringLiteral("json"))) {
            const QJsonDocument doc = QJsonDocument::fromJson(
                args.contains(QStringLiteral("json")) ? r.out : lines[0]);
            const QJsonObject first = doc.isArray() ? doc.array()[0].toObject() : doc.object();
            got = QByteArray::number(first[QStringLiteral("power_w")].toDouble());
        } else {
            const int at = int(lines[0].trimmed().split(',').indexOf("power_w"));
            QVERIFY(at >= 0);
            got = lines[1].trimmed().split(',').value(at);
        }
        QCOMPARE(got, power);
    }

    void aRangeIsHalfOpen()
    {
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run(
            {QStringLiteral("history"), QStringLiteral("--store"), fixture.path,
             QStringLiteral("--pack"), QStringLiteral("bms_B"), QStringLiteral("--since"),
             iso(T0 + 10000), QStringLiteral("--until"), iso(T0 + 20000)});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 1 + 5 + 1); // header, 10 s of readings at 2 s, the last CRLF
        QVERIFY(lines[1].startsWith(iso(T0 + 10000).toUtf8() + ",/dev/ttyUSB7,2,4.1,4.101,,,"));
    }

    // One row per step and pack under the documented header; the mean has two places more.
    void stepsHaveTheirHeader()
    {
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run({QStringLiteral("history"), QStringLiteral("--store"),
                                           fixture.path, QStringLiteral("--step"),
                                           QStringLiteral("1m"), QStringLiteral("--pack"),
                                           QStringLiteral("all")});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QVERIFY(lines[0].startsWith("time,pack,count,cell1_v_min,cell1_v_max,cell1_v_mean,"));
        QVERIFY(lines[0].trimmed().endsWith(",temperature_c_min,temperature_c_max,"
                                            "temperature_c_mean,power_w"));
        QCOMPARE(lines.size(), 1 + 3 * 2);
        const QList<QByteArray> b = lines[2].trimmed().split(',');
        QCOMPARE(b[0], iso(T0).toUtf8());
        QCOMPARE(b[1], QByteArray("bms_B"));
        QCOMPARE(b[2], QByteArray("30"));
        QCOMPARE(b.mid(3, 6), (QList<QByteArray>{"4.1", "4.1", "4.1", "4.101", "4.101", "4.101"}));
        QCOMPARE(b.mid(9, 6), (QList<QByteArray>{"", "", "", "", "", ""})); // cells 3 and 4
        // Pack A's current: -1500 … -1529 mA in the first minute, mean -1514.5 mA.
        const QList<QByteArray> a = lines[1].trimmed().split(',');
        QCOMPARE(a.mid(21, 3), (QList<QByteArray>{"-1.529", "-1.5", "-1.5145"}));
    }

    void packsShowEnergyAndActiveAlarms()
    {
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run({QStringLiteral("history"), QStringLiteral("--store"),
                                           fixture.path, QStringLiteral("--packs"),
                                           QStringLiteral("--format"), QStringLiteral("jsonl")});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject a = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(a.value(QStringLiteral("pack")).toString(), QStringLiteral("bms_A"));
        QCOMPARE(a.value(QStringLiteral("readings")).toInt(), 90);
        QCOMPARE(a.value(QStringLiteral("gaps")).toInt(), 1);
        QCOMPARE(a.value(QStringLiteral("first_seen")).toString(), iso(T0));
        QCOMPARE(a.value(QStringLiteral("energy_discharged_wh")).toDouble(), 20.5);
        QCOMPARE(a.value(QStringLiteral("active_alarms")).toArray().size(), 1);
        QCOMPARE(a.value(QStringLiteral("active_alarms"))[0][QStringLiteral("rule")].toString(),
                 QStringLiteral("cell_low"));
        const QJsonObject b = QJsonDocument::fromJson(lines[1]).object();
        QCOMPARE(b.value(QStringLiteral("active_alarms")).toArray().size(), 0);
        // The CSV gives the same figures under its header.
        const BmsctlResult csv = bmsctl.run({QStringLiteral("history"), QStringLiteral("--store"),
                                             fixture.path, QStringLiteral("--packs")});
        QCOMPARE(csv.exitCode, 0);
        const QList<QByteArray> rows = csv.out.trimmed().split('\n');
        QCOMPARE(rows[0].trimmed(),
                 QByteArray("pack,first_seen,last_seen,readings,gaps,energy_charged_wh,"
                            "energy_discharged_wh,charge_in_ah,charge_out_ah,energy_gaps,"
                            "active_alarms"));
        QCOMPARE(rows[1].trimmed().split(','),
                 (QList<QByteArray>{"bms_A", iso(T0).toUtf8(), iso(T0 + 178000).toUtf8(), "90",
                                    "1", "1.25", "20.5", "0.1", "1.6", "1", "cell_low"}));
    }

    void alarmsAreListed_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("rules"); // rule:state, in order
        QTest::newRow("every event") << QStringList{}
                                     << QStringList{"cell_low:raised", "soc_low:raised",
                                                    "soc_low:cleared"};
        QTest::newRow("one pack") << QStringList{"--pack", "bms_B"}
                                  << QStringList{"soc_low:raised", "soc_low:cleared"};
        QTest::newRow("since") << QStringList{"--since", iso(T0 + 25000)}
                               << QStringList{"soc_low:cleared"};
        QTest::newRow("active now") << QStringList{"--active"} << QStringList{"cell_low:raised"};
    }
    void alarmsAreListed()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, rules);
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run(QStringList{QStringLiteral("alarms"),
                                                      QStringLiteral("--store"), fixture.path,
                                                      QStringLiteral("--format"),
                                                      QStringLiteral("jsonl")}
                                          + args);
        QCOMPARE(r.exitCode, 0);
        QStringList got;
        for (const QByteArray &line : r.out.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            got << o.value(QStringLiteral("rule")).toString() + QLatin1Char(':')
                    + o.value(QStringLiteral("state")).toString();
        }
        QCOMPARE(got, rules);
        // The text table too names them.
        const BmsctlResult text = bmsctl.run(QStringList{QStringLiteral("alarms"),
                                                         QStringLiteral("--store"), fixture.path}
                                             + args);
        QCOMPARE(text.exitCode, 0);
        QVERIFY(text.out.startsWith("TIME "));
        QCOMPARE(text.out.count('\n'), rules.size() + 1);
    }

    // With several packs, --pack all writes every pack's rows, each with its pack first.
    void allPacksCarryTheirId_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("csv") << "csv";
        QTest::newRow("jsonl") << "jsonl";
        QTest::newRow("json") << "json";
    }
    void allPacksCarryTheirId()
    {
        QFETCH(QString, format);
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run({QStringLiteral("history"), QStringLiteral("--store"),
                                           fixture.path, QStringLiteral("--pack"),
                                           QStringLiteral("all"), QStringLiteral("--format"),
                                           format});
        QCOMPARE(r.exitCode, 0);
        QStringList packs;
        if (format == QLatin1String("csv")) {
            const QList<QByteArray> lines = r.out.split('\n');
            QCOMPARE(lines[0] + '\n', "pack," + cli::csvHeader(",power_w\r\n"));
            // Pack A's row as watch wrote it, after its id.
            QVERIFY(lines[1].startsWith("bms_A," + cli::csvRow(fixture.sentA[0], QByteArray()) + ','));
            for (int i = 1; i < lines.size() - 1; ++i)
                packs << QString::fromUtf8(lines[i].left(lines[i].indexOf(',')));
        } else {
            QJsonArray rows;
            if (format == QLatin1String("json")) {
                rows = QJsonDocument::fromJson(r.out).array();
            } else {
                for (const QByteArray &line : r.out.trimmed().split('\n'))
                    rows.append(QJsonDocument::fromJson(line).object());
            }
            for (const QJsonValue &row : std::as_const(rows)) {
                QCOMPARE(row.toObject().keys().contains(QStringLiteral("pack")), true);
                packs << row[QStringLiteral("pack")].toString();
            }
            QCOMPARE(rows[0][QStringLiteral("current_a")].toDouble(), -1.5);
        }
        QCOMPARE(packs.size(), 180);
        QCOMPARE(packs.count(QStringLiteral("bms_A")), 90);
        QCOMPARE(packs.mid(0, 4), (QStringList{"bms_A", "bms_B", "bms_A", "bms_B"}));
    }

    // Steps of an hour start at the local hour (St John's is 3:30 behind UTC), or with --utc at
    // UTC's; days at local midnight. Energy per local day from the store.
    void longStepsFollowTheLocalClock_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("time");
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(T0);
        const QDateTime hour(local.date(), QTime(local.time().hour(), 0));
        QTest::newRow("an hour, local") << QStringList{"--step", "1h"} << iso(hour.toMSecsSinceEpoch()).toUtf8();
        QTest::newRow("an hour, UTC")
            << QStringList{"--step", "1h", "--utc"}
            << cli::isoTime(QDateTime::fromMSecsSinceEpoch(T0 / 3600000 * 3600000, Qt::UTC)).toUtf8();
        QTest::newRow("a day, local")
            << QStringList{"--step", "1d"} << iso(local.date().startOfDay().toMSecsSinceEpoch()).toUtf8();
        QTest::newRow("energy per day")
            << QStringList{"--energy"} << iso(local.date().startOfDay().toMSecsSinceEpoch()).toUtf8();
    }
    void longStepsFollowTheLocalClock()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, time);
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run(QStringList{QStringLiteral("history"),
                                                      QStringLiteral("--store"), fixture.path,
                                                      QStringLiteral("--pack"),
                                                      QStringLiteral("bms_A"),
                                                      QStringLiteral("--since"), iso(T0 - 86400000),
                                                      QStringLiteral("--until"), iso(T0 + 86400000)}
                                          + args);
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        const bool isEnergy = args.contains(QStringLiteral("--energy"));
        QVERIFY2(lines.size() >= (isEnergy ? 3 : 2), r.out.constData());
        // The energy rows begin a day before the data: that day went by without energy.
        const QList<QByteArray> row = lines[isEnergy ? 2 : 1].trimmed().split(',');
        QCOMPARE(row[0], time);
        if (isEnergy) {
            QCOMPARE(lines[0].trimmed(),
                     QByteArray("time,pack,readings,charged_wh,discharged_wh,charged_ah,"
                                "discharged_ah"));
            QCOMPARE(row.mid(1), (QList<QByteArray>{"bms_A", "90", "1.25", "20.5", "0.1", "1.6"}));
            QCOMPARE(lines[1].trimmed().split(',').mid(2),
                     (QList<QByteArray>{"0", "0", "0", "0", "0"}));
        } else {
            QCOMPARE(row[2], QByteArray("90"));
        }
    }

    // The line protocol imported into a real VictoriaMetrics and read back: the same values at
    // the same times as the CSV, readings and aggregates, for every cell too.
    void influxReadsBackAsTheCsv_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("fields"); // CSV column = series name{cell}
        QTest::newRow("readings") << QStringList{}
                                  << QStringList{"current_a=bms_current_a",
                                                 "cell2_v=bms_voltage_v{2}",
                                                 "temperature_c=bms_temperature_c",
                                                 "remaining_capacity_ah=bms_remaining_capacity_ah",
                                                 "power_w=bms_power_w"};
        QTest::newRow("minutes") << QStringList{"--step", "1m"}
                                 << QStringList{"count=bms_count", "current_a_min=bms_current_a_min",
                                                "current_a_mean=bms_current_a_mean",
                                                "cell3_v_max=bms_voltage_v_max{3}",
                                                "cell1_v_mean=bms_voltage_v_mean{1}",
                                                "power_w=bms_power_w"};
    }
    void influxReadsBackAsTheCsv()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, fields);
        VictoriaMetrics vm;
        QString why;
        if (!vm.start(why)) {
            if (qEnvironmentVariableIntValue("BMSTOOL_E2E_REQUIRED") == 1)
                QFAIL(qPrintable(why));
            QSKIP(qPrintable(why));
        }
        const QStringList common{QStringLiteral("history"), QStringLiteral("--store"),
                                 fixture.path, QStringLiteral("--pack"), QStringLiteral("bms_A")};
        Bmsctl bmsctl;
        const BmsctlResult influx = bmsctl.run(common + args + QStringList{"--format", "influx"});
        QCOMPARE(influx.exitCode, 0);
        QVERIFY(influx.out.startsWith("bms,pack=bms_A "));
        vm.post(QStringLiteral("/write"), influx.out);
        vm.get(QStringLiteral("/internal/force_flush"));
        const BmsctlResult csv = bmsctl.run(common + args);
        QCOMPARE(csv.exitCode, 0);
        const QList<QByteArray> lines = csv.out.trimmed().split('\n');
        const QList<QByteArray> header = lines[0].trimmed().split(',');
        // Nanoseconds, which some engines guess and others do not.
        const qint64 firstMs = QDateTime::fromString(QString::fromUtf8(lines[1].split(',')[0]),
                                                     Qt::ISODateWithMs)
                                   .toMSecsSinceEpoch();
        QVERIFY(influx.out.left(influx.out.indexOf('\n'))
                    .endsWith(' ' + QByteArray::number(firstMs) + "000000"));
        for (const QString &field : std::as_const(fields)) {
            const QString column = field.section(QLatin1Char('='), 0, 0);
            QString series = field.section(QLatin1Char('='), 1);
            QString cell;
            if (series.endsWith(QLatin1Char('}'))) {
                cell = series.section(QLatin1Char('{'), 1).chopped(1);
                series = series.section(QLatin1Char('{'), 0, 0);
            }
            const int at = header.indexOf(column.toUtf8());
            QVERIFY2(at >= 0, qPrintable(column));
            QMap<qint64, double> expected;
            for (int i = 1; i < lines.size(); ++i) {
                const QList<QByteArray> row = lines[i].trimmed().split(',');
                expected.insert(QDateTime::fromString(QString::fromUtf8(row[0]), Qt::ISODateWithMs)
                                    .toMSecsSinceEpoch(),
                                row[at].toDouble());
            }
            const QString match = QStringLiteral("{__name__=\"%1\",pack=\"bms_A\"%2}")
                                      .arg(series, cell.isEmpty() ? QStringLiteral(",cell=\"\"")
                                                                  : QStringLiteral(",cell=\"%1\"").arg(cell));
            QMap<qint64, double> got;
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const QByteArray exported = vm.get(
                        QStringLiteral("/api/v1/export?start=0&end=4000000000&match[]=")
                        + QString::fromLatin1(QUrl::toPercentEncoding(match)));
                    got.clear();
                    const QJsonObject o = QJsonDocument::fromJson(exported.trimmed()).object();
                    const QJsonArray times = o.value(QStringLiteral("timestamps")).toArray();
                    const QJsonArray values = o.value(QStringLiteral("values")).toArray();
                    for (int i = 0; i < times.size(); ++i)
                        got.insert(qint64(times[i].toDouble()), values[i].toDouble());
                    return got.size() == expected.size();
                }(),
                10000);
            QCOMPARE(got, expected);
        }
    }

    // Every refusal is one line and exit 2; the file is as it was.
    // A user who keeps no store of their own reads the packaged service's, read-only, told so;
    // their own store, once there, comes first.
    void theServiceStoreIsReadWhenTheUserHasNone_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("history") << QStringList{"history", "--packs"};
        QTest::newRow("alarms") << QStringList{"alarms"};
        QTest::newRow("backup") << QStringList{"backup", "OUT"};
    }
    void theServiceStoreIsReadWhenTheUserHasNone()
    {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        args.replaceInStrings(QStringLiteral("OUT"), dir.filePath(QStringLiteral("copy.sqlite")));
        Bmsctl bmsctl;
        bmsctl.env.insert(QStringLiteral("BMSCTL_SERVICE_STORE"), fixture.path);
        const BmsctlResult r = bmsctl.run(args);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.err.contains("reading the service's store " + fixture.path.toUtf8()
                                + " (read-only; " + bmsctl.stateDir().toUtf8()),
                 r.err.constData());
        for (const char *beside : {"-wal", "-shm"})
            QVERIFY(!QFile::exists(fixture.path + QLatin1String(beside)));
    }

    void refusalsAreOneLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("no store") << QStringList{"history", "--store", "MISSING"}
                                  << "there is no store";
        QTest::newRow("not a store") << QStringList{"history", "--store", "FOREIGN"}
                                     << "is not a bmstool store";
        QTest::newRow("an unknown pack") << QStringList{"history", "--pack", "bms_Z"}
                                         << "holds no pack bms_Z";
        QTest::newRow("alarms of an unknown pack") << QStringList{"alarms", "--pack", "bms_Z"}
                                                   << "holds no pack bms_Z";
        QTest::newRow("a time that is none") << QStringList{"history", "--since", "soon"}
                                             << "--since soon";
        QTest::newRow("an empty range")
            << QStringList{"history", "--since", "1h", "--until", "2h"} << "not before";
        QTest::newRow("a step that is none") << QStringList{"history", "--step", "0m"}
                                             << "--step 0m";
        QTest::newRow("an output that exists")
            << QStringList{"history", "--pack", "bms_A", "--output", "EXISTING"}
            << "--force replaces it";
        QTest::newRow("several packs and none named")
            << QStringList{"history", "--since", "30d"}
            << "the store holds 2 packs (bms_A, bms_B): name one with --pack ID, or --pack all";
        QTest::newRow("a local time the clock skipped")
            << QStringList{"history", "--pack", "bms_A", "--since", "2026-03-08T02:30"}
            << "2026-03-08T02:30 does not exist in this time zone";
        QTest::newRow("a bare number as a step")
            << QStringList{"history", "--pack", "bms_A", "--step", "60"} << "with its unit";
        QTest::newRow("a bare number as a time") << QStringList{"history", "--since", "5"}
                                                 << "--since 5";
        QTest::newRow("energy in steps of minutes")
            << QStringList{"history", "--energy", "--pack", "bms_A", "--step", "15m"}
            << "whole hours or days";
        QTest::newRow("a bare number to keep")
            << QStringList{"serve", "--no-http", "--keep-raw", "12", "--port", "NOPORT"}
            << "--keep-raw 12 is not a duration with its unit";
        // Without HOME the home folder is "/": no store in /.local, read or written.
        QTest::newRow("history with no place for the default store")
            << QStringList{"history", "NOHOME"} << "no default store; name one with --store";
        QTest::newRow("serve with no place for the default store")
            << QStringList{"serve", "--no-http", "--port", "NOHOME"}
            << "no default store; name one with --store";
    }
    void refusalsAreOneLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString foreign = dir.filePath(QStringLiteral("foreign.sqlite"));
        const QString existing = dir.filePath(QStringLiteral("out.csv"));
        for (const QString &name : {foreign, existing}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("some text of the user's\n");
        }
        const QByteArray foreignBefore = QCryptographicHash::hash(
            [&] {
                QFile file(foreign);
                file.open(QIODevice::ReadOnly);
                return file.readAll();
            }(),
            QCryptographicHash::Sha256);
        args.replaceInStrings(QStringLiteral("MISSING"), dir.filePath(QStringLiteral("none")));
        args.replaceInStrings(QStringLiteral("FOREIGN"), foreign);
        args.replaceInStrings(QStringLiteral("EXISTING"), existing);
        const bool noHome = args.removeAll(QStringLiteral("NOHOME")) > 0;
        if (noHome && args.endsWith(QStringLiteral("--port")))
            args << dir.filePath(QStringLiteral("no-such-port"));
        args.replaceInStrings(QStringLiteral("NOPORT"), dir.filePath(QStringLiteral("no-such-port")));
        if (!args.contains(QStringLiteral("--store")) && !noHome)
            args << QStringLiteral("--store") << fixture.path;
        Bmsctl bmsctl;
        if (noHome) {
            bmsctl.env.remove(QStringLiteral("HOME"));
            bmsctl.env.remove(QStringLiteral("XDG_STATE_HOME"));
        }
        const BmsctlResult r = bmsctl.run(args);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QFile file(foreign);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
                 foreignBefore);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }

private:
    static QByteArray hashOf(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }
    Fixture fixture;
    QByteArray storeBefore;
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
