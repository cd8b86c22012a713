// The store as serve's sink: what the reader tells it lands in the file (read back with
// sqlite3), a restart gets energy and active alarms back, the options refuse what cannot work.

#include "service/storesink.h"

#include <QCommandLineParser>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 T0 = 1'797'999'960'000; // a minute boundary in December 2026 (UTC ms)

service::PackInfo pack(const QString &id, const QString &device)
{
    service::PackInfo p;
    p.id = id;
    p.port.portName = device.mid(5);
    p.port.systemLocation = device;
    return p;
}

service::PackReading reading(qint64 timeMs, quint16 cellMv, qint32 currentMa)
{
    service::PackReading r;
    r.timeMs = timeMs;
    r.record.cellCount = 4;
    r.record.cellsCarried = 4;
    for (int i = 0; i < 4; ++i)
        r.record.cellMillivolts[i] = cellMv;
    r.record.totalMillivolts = quint16(4 * cellMv);
    r.record.packMillivolts = quint16(4 * cellMv);
    r.record.currentMilliamps = currentMa;
    r.record.stateOfCharge = 80;
    r.record.temperatureDeci = 215;
    return r;
}

monitor::AlarmEvent alarmEvent(qint64 timeMs, const char *rule, bool raised)
{
    monitor::AlarmEvent e;
    e.timeMs = timeMs;
    e.ruleId = QLatin1String(rule);
    e.raised = raised;
    e.severity = monitor::Severity::Critical;
    e.quantity = monitor::Quantity::CellVoltage;
    e.value = 3.62;
    e.limit = 3.6;
    e.cell = 3;
    return e;
}

QString sqliteCli(const QString &path, const QString &sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path, sql});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

int create(const QStringList &args, std::unique_ptr<service::StoreSink> &sink)
{
    QCommandLineParser parser;
    service::addStoreOptions(parser);
    if (!parser.parse(QStringList{QStringLiteral("serve")} + args))
        return 99;
    return service::createStoreSink(parser, sink);
}

} // namespace

class TestStoreSink : public QObject
{
    Q_OBJECT

private slots:
    void aSessionLandsInTheStoreAndARestartContinuesIt()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const service::PackInfo p = pack(QStringLiteral("bms_S1"), QStringLiteral("/dev/ttyUSB3"));
        {
            std::unique_ptr<service::StoreSink> sink;
            QCOMPARE(create({QStringLiteral("--store"), path}, sink), -1);
            QVERIFY(sink);
            sink->attached(p, T0);
            monitor::EnergyTotals energy;
            for (int i = 0; i < 5; ++i) {
                energy.chargedWh += 0.5;
                energy.chargedAh += 0.04;
                sink->reading(p, reading(T0 + 2000 * i, quint16(3300 + i), 2000), energy);
            }
            sink->alarm(p, alarmEvent(T0 + 4000, "cell_high", true));
            sink->alarm(p, alarmEvent(T0 + 4000, "cell_spread", true));
            sink->alarm(p, alarmEvent(T0 + 8000, "cell_spread", false));
            sink->readingMissed(p, T0 + 10000, QStringLiteral("no reply"));
            sink->readingMissed(p, T0 + 12000, QStringLiteral("no reply"));
            sink->availability(p, false, T0 + 14000, QStringLiteral("3 readings without reply"));
            sink->detached(p, T0 + 15000, QStringLiteral("unplugged"));
            int done = 0;
            sink->stop([&] { ++done; });
            QCOMPARE(done, 1);
        }
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*), max(cell1_mv) FROM readings")),
                 QStringLiteral("5|3304"));
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT group_concat(kind || ':' || count, ' ') "
                                                "FROM (SELECT kind, count FROM events ORDER BY "
                                                "rowid)")),
                 QStringLiteral("attached:1 missed:2 offline:1 detached:1 stopped:1"));
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT detail FROM events WHERE kind = "
                                                "'attached'")),
                 QStringLiteral("/dev/ttyUSB3"));
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT rule, severity, cell FROM active_alarms")),
                 QStringLiteral("cell_high|critical|3"));

        std::unique_ptr<service::StoreSink> again;
        QCOMPARE(create({QStringLiteral("--store"), path}, again), -1);
        service::PersistentState &state = *again;
        QCOMPARE(state.energy(p.id).chargedWh, 2.5);
        QCOMPARE(state.energy(p.id).chargedAh, 0.2);
        // The raise as it was kept, so that a restart shows since when and how bad.
        const QVector<monitor::AlarmEvent> kept = state.activeAlarms(p.id);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().ruleId, QStringLiteral("cell_high"));
        QCOMPARE(kept.first().timeMs, T0 + 4000);
        QCOMPARE(kept.first().severity, monitor::Severity::Critical);
        QCOMPARE(kept.first().quantity, monitor::Quantity::CellVoltage);
        QCOMPARE(kept.first().cell, 3);
        QCOMPARE(kept.first().value, 3.62);
        QCOMPARE(kept.first().limit, 3.6);
        QCOMPARE(state.energy(QStringLiteral("bms_unknown")).chargedWh, 0.0);

    }

    void optionsRefuseWhatCannotWork_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("haveSink");
        QTest::newRow("a store") << QStringList{QStringLiteral("--keep-raw"), QStringLiteral("7d")}
                                 << -1 << true;
        QTest::newRow("no store") << QStringList{QStringLiteral("--no-store")} << -1 << false;
        QTest::newRow("no store and a store")
            << QStringList{QStringLiteral("--no-store"), QStringLiteral("--store"),
                           QStringLiteral("x")}
            << 2 << false;
        QTest::newRow("not a duration")
            << QStringList{QStringLiteral("--keep-raw"), QStringLiteral("soon")} << 2 << false;
        QTest::newRow("raw kept longer than aggregates")
            << QStringList{QStringLiteral("--keep-raw"), QStringLiteral("2y"),
                           QStringLiteral("--keep"), QStringLiteral("1y")}
            << 2 << false;
        QTest::newRow("a foreign file") << QStringList{QStringLiteral("FOREIGN")} << 2 << false;
        QTest::newRow("a store in use") << QStringList{QStringLiteral("HELD")} << 2 << false;
    }
    void optionsRefuseWhatCannotWork()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(bool, haveSink);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        std::unique_ptr<service::StoreSink> holder;
        if (args == QStringList{QStringLiteral("FOREIGN")}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a database\n");
            args.clear();
        } else if (args == QStringList{QStringLiteral("HELD")}) {
            QCOMPARE(create({QStringLiteral("--store"), path}, holder), -1);
            args.clear();
        }
        if (!args.contains(QStringLiteral("--store")) && !args.contains(QStringLiteral("--no-store")))
            args << QStringLiteral("--store") << path;
        std::unique_ptr<service::StoreSink> sink;
        QCOMPARE(create(args, sink), status);
        QCOMPARE(bool(sink), haveSink);
    }
};

QTEST_GUILESS_MAIN(TestStoreSink)
#include "tst_storesink.moc"
