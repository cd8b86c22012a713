// The history store over real files: what a writer puts in comes back out exactly, through the
// library and through sqlite3; foreign and newer files are left alone, older ones migrated with
// a copy; a second writer is refused; a full disk, a stalled disk and kill -9 cost readings
// (recorded as a gap) but never the file.

#include "store/reader.h"
#include "store/writer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 T0 = 1'797'999'960'000; // a minute boundary in December 2026 (UTC ms)
constexpr qint64 Day = 86'400'000;

bms::StatusRecord record(int cells, quint16 cellMv, qint32 currentMa, quint16 remainingMah = 5000)
{
    bms::StatusRecord r;
    r.cellCount = quint8(cells);
    r.cellsCarried = qMin(cells, bms::MaxCells);
    quint32 total = 0;
    for (int i = 0; i < r.cellsCarried; ++i) {
        r.cellMillivolts[i] = quint16(cellMv + 3 * i);
        total += r.cellMillivolts[i];
    }
    r.totalMillivolts = quint16(total);
    r.packMillivolts = quint16(total - 4);
    r.currentMilliamps = currentMa;
    r.actualCapacityMah = 10000;
    r.remainingCapacityMah = remainingMah;
    r.cycleCount = 17;
    r.stateOfCharge = quint16(remainingMah / 100);
    r.temperatureDeci = qint16(-35 + cellMv % 7);
    return r;
}

QString sqliteCli(const QString &path, const QString &sql)
{
    QProcess p;
    p.start(QStringLiteral(SQLITE3_PATH), {QStringLiteral("-readonly"), path, sql});
    if (!p.waitForFinished(30000))
        return QStringLiteral("sqlite3 did not finish");
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

// A clock of the test's own: the wall clock where the test puts it, the steady clock moved on
// by the test as time passes for the readings.
class TestClock : public store::Clock
{
public:
    qint64 wallMs() const override { return wall.load(); }
    qint64 steadyMs() const override { return steady.load(); }
    // Time passes: both clocks move on.
    void pass(qint64 ms)
    {
        wall += ms;
        steady += ms;
    }
    std::atomic<qint64> wall{0};
    std::atomic<qint64> steady{1'000'000};
};

struct Opened
{
    std::unique_ptr<store::Writer> writer;
    store::OpenProblem problem = store::OpenProblem::None;
    QString why;
    QStringList log;
};

std::unique_ptr<Opened> openWriter(const QString &path, qint64 keepRawMs = 30 * Day,
                                   qint64 keepMs = 730 * Day, int queueLimit = 4096,
                                   const store::Clock *clock = nullptr)
{
    auto o = std::make_unique<Opened>();
    store::WriterOptions options;
    options.clock = clock;
    options.path = path;
    options.keepRawMs = keepRawMs;
    options.keepMs = keepMs;
    options.queueLimit = queueLimit;
    Opened *raw = o.get();
    auto mutex = std::make_shared<std::mutex>();
    options.log = [raw, mutex](const QString &line) {
        std::lock_guard<std::mutex> guard(*mutex);
        raw->log << line;
    };
    o->writer = store::Writer::open(options, o->problem, o->why);
    return o;
}

std::unique_ptr<store::Reader> openReader(const QString &path)
{
    store::OpenProblem problem;
    QString why;
    auto reader = store::Reader::open(path, problem, why);
    if (!reader)
        qWarning("reader: %s", qPrintable(why));
    return reader;
}

QVector<store::RawReading> allReadings(store::Reader &reader, const store::Range &range = {})
{
    QVector<store::RawReading> rows;
    QString why;
    reader.readings(range, [&](const store::RawReading &r) {
        rows.append(r);
        return true;
    }, why);
    return rows;
}

QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The child of the kill -9 test: writes readings one by one, as the reading loop does, and says
// after each how many are written.
int writeUntilKilled(const QString &path)
{
    auto o = openWriter(path);
    if (!o->writer) {
        std::fprintf(stderr, "%s\n", qPrintable(o->why));
        return 2;
    }
    for (qint64 i = 0;; ++i) {
        const qint64 t = T0 + 3 * Day + i * 100;
        o->writer->reading(QStringLiteral("bms_kill"), t, record(4, quint16(3300 + i % 50), 1000),
                           store::Energy{double(i), 0, 0, 0, 0});
        o->writer->flush(10000);
        std::printf("%lld\n", static_cast<long long>(t));
        std::fflush(stdout);
    }
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(QStringLiteral(SQLITE3_PATH)), "sqlite3 needed"); }

    // Readings, cells not carried, link events and the ports they name come back as written.
    void readingsAndEventsComeBackExactly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        auto o = openWriter(path);
        QVERIFY2(o->writer, qPrintable(o->why));
        store::Writer &w = *o->writer;
        const QString a = QStringLiteral("bms_A1"), b = QStringLiteral("ttyusb1");
        w.event(a, T0, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB0"));
        w.event(b, T0, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB1"));
        QVector<store::RawReading> sent;
        for (int i = 0; i < 10; ++i) {
            const qint64 t = T0 + 1000 + i * 2000;
            const bms::StatusRecord ra = record(4, quint16(3300 + i), -2500 + i);
            const bms::StatusRecord rb = record(i < 5 ? 2 : 6, quint16(4100 - i), 0);
            w.reading(a, t, ra, {});
            w.reading(b, t, rb, {});
            sent.append({a, QStringLiteral("/dev/ttyUSB0"), t, ra});
            sent.append({b, QStringLiteral("/dev/ttyUSB1"), t, rb});
        }
        // Three misses in a row are one gap; the link lost and back on another port.
        for (int i = 0; i < 3; ++i)
            w.event(a, T0 + 30000 + i * 2000, store::EventKind::Missed, QStringLiteral("no reply"));
        w.event(a, T0 + 36000, store::EventKind::Detached, QStringLiteral("unplugged"));
        w.event(a, T0 + 40000, store::EventKind::Attached, QStringLiteral("/dev/ttyUSB2"));
        const bms::StatusRecord last = record(4, 3290, 1200);
        w.reading(a, T0 + 42000, last, {});
        sent.append({a, QStringLiteral("/dev/ttyUSB2"), T0 + 42000, last});
        QVERIFY(w.flush(10000));

        auto reader = openReader(path); // beside the writer, as history runs beside serve
        QVERIFY(reader);
        const QVector<store::RawReading> got = allReadings(*reader);
        QCOMPARE(got.size(), sent.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].packId, sent[i].packId);
            QCOMPARE(got[i].port, sent[i].port);
            QCOMPARE(got[i].timeMs, sent[i].timeMs);
            QVERIFY2(got[i].record == sent[i].record, qPrintable(QString::number(i)));
        }
        QCOMPARE(allReadings(*reader, store::Range{b, T0 + 5000, T0 + 9001}).size(), 3);

        QVector<store::EventRecord> events;
        QString why;
        QVERIFY(reader->events(store::Range{a}, events, why));
        QCOMPARE(events.size(), 4);
        QCOMPARE(events[1].kind, store::EventKind::Missed);
        QCOMPARE(events[1].count, 3);
        QCOMPARE(events[1].endMs, T0 + 34000);
        QVector<store::PackSummary> packs;
        QVERIFY(reader->packs(packs, why));
        QCOMPARE(packs.size(), 2);
        QCOMPARE(packs[0].id, a);
        QCOMPARE(packs[0].readings, 11);
        QCOMPARE(packs[0].gaps, 2);
        QCOMPARE(packs[0].firstMs, T0 + 1000);
        QCOMPARE(packs[0].lastMs, T0 + 42000);
        // A batch without a reading of the pack (it went offline) keeps its last reading.
        w.event(a, T0 + 50000, store::EventKind::Offline, QStringLiteral("no reply"));
        QVERIFY(w.flush(10000));
        QVERIFY(openReader(path)->packs(packs, why));
        QCOMPARE(packs[0].lastMs, T0 + 42000);

        // What a user sees with sqlite3: one pack key per row, the integers as sent.
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT cell1_mv, cell4_mv IS NULL, current_ma "
                                              "FROM readings JOIN packs USING(pack) WHERE id = "
                                              "'ttyusb1' ORDER BY time_ms LIMIT 1")),
                 QStringLiteral("4100|1|0"));
    }

    // Per-minute aggregates match the raw rows, whether a step is read from them or from the
    // raw rows of minutes not closed yet.
    void stepsAgreeWithTheRawReadings_data()
    {
        QTest::addColumn<qint64>("stepMs");
        QTest::addColumn<bool>("closeFirst");
        QTest::newRow("minutes while writing") << qint64(60000) << false;
        QTest::newRow("minutes after a clean close") << qint64(60000) << true;
        QTest::newRow("ten minutes after a clean close") << qint64(600000) << true;
        QTest::newRow("seven seconds from the raw rows") << qint64(7000) << true;
        QTest::newRow("hours while writing") << qint64(3600000) << false;
        QTest::newRow("hours after a clean close") << qint64(3600000) << true;
    }
    void stepsAgreeWithTheRawReadings()
    {
        QFETCH(qint64, stepMs);
        QFETCH(bool, closeFirst);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        auto o = openWriter(path);
        QVERIFY(o->writer);
        const QString pack = QStringLiteral("bms_steps");
        // 75 minutes at 6 s, across an hour; the cell count drops for one reading in minute 9.
        for (int i = 0; i < 750; ++i) {
            const int cells = i == 95 ? 3 : 4;
            o->writer->reading(pack, T0 + i * 6000,
                               record(cells, quint16(3200 + (i * 7) % 90), (i % 13) * 100 - 600),
                               {});
        }
        QVERIFY(o->writer->flush(10000));
        if (closeFirst)
            o->writer->close();
        auto reader = openReader(path);
        QVERIFY(reader);
        QVector<store::StepRow> rows;
        QString why;
        QVERIFY2(reader->steps(store::Range{pack}, stepMs, rows, why), qPrintable(why));

        // The same statistics straight from the raw rows.
        QMap<qint64, QVector<store::RawReading>> byStep;
        for (const store::RawReading &r : allReadings(*reader))
            byStep[r.timeMs / stepMs * stepMs].append(r);
        QCOMPARE(rows.size(), byStep.size());
        int i = 0;
        for (auto it = byStep.constBegin(); it != byStep.constEnd(); ++it, ++i) {
            const store::StepRow &row = rows[i];
            QCOMPARE(row.timeMs, it.key());
            QCOMPARE(row.count, qint64(it->size()));
            qint64 sum = 0, min = LLONG_MAX, max = LLONG_MIN;
            bool allFour = true;
            for (const store::RawReading &r : *it) {
                sum += r.record.currentMilliamps;
                min = qMin<qint64>(min, r.record.currentMilliamps);
                max = qMax<qint64>(max, r.record.currentMilliamps);
                allFour = allFour && r.record.cellsCarried == 4;
            }
            const store::FieldStats &current = row.fields[int(store::Field::Current)];
            QVERIFY(current.present);
            QCOMPARE(current.min, min);
            QCOMPARE(current.max, max);
            QCOMPARE(current.sum, sum);
            QCOMPARE(row.fields[int(store::Field::Cell4)].present, allFour);
            QVERIFY(row.fields[int(store::Field::Cell3)].present);
        }
    }

    // Energy totals and active alarms survive a restart.
    void aRestartContinuesEnergyAndActiveAlarms()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const QString pack = QStringLiteral("bms_e");
        {
            auto o = openWriter(path);
            QVERIFY(o->writer);
            o->writer->reading(pack, T0, record(4, 3300, 2000), {1.5, 0.25, 0.1, 0.02, 3});
            o->writer->reading(pack, T0 + 2000, record(4, 3300, 2000), {26.4, 0.5, 2.0, 0.04, 4});
            store::AlarmRecord high{T0, pack, QStringLiteral("cell_high"), true,
                                    QStringLiteral("warning"), QStringLiteral("cell_voltage"),
                                    3.6, 3.55, 2};
            store::AlarmRecord low = high;
            low.rule = QStringLiteral("soc_low");
            o->writer->alarm(high);
            o->writer->alarm(low);
            low.raised = false;
            low.timeMs = T0 + 2000;
            o->writer->alarm(low);
        }
        auto o = openWriter(path);
        QVERIFY(o->writer);
        const store::Energy e = o->writer->energy(pack);
        QCOMPARE(e.chargedWh, 26.4);
        QCOMPARE(e.dischargedWh, 0.5);
        QCOMPARE(e.gaps, 4);
        const QVector<store::AlarmRecord> active = o->writer->activeAlarms(pack);
        QCOMPARE(active.size(), 1);
        QCOMPARE(active[0].rule, QStringLiteral("cell_high"));
        QCOMPARE(active[0].cell, 2);
        auto reader = openReader(path);
        QVector<store::AlarmRecord> all;
        QString why;
        QVERIFY(reader->alarms(store::Range{pack}, false, all, why));
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.last().raised, false);
    }

    // A file that is not ours, of a newer schema, or a store whose schema was changed by hand
    // (its SQL would run inside the writer and every reader), is refused and left byte for byte.
    void foreignAndNewerFilesAreLeftAlone_data()
    {
        QTest::addColumn<QString>("setup"); // SQL for sqlite3, or text for a plain file
        QTest::addColumn<bool>("isSql");
        QTest::addColumn<bool>("onAStore"); // the SQL runs on a store the writer made
        QTest::addColumn<int>("problem");
        QTest::addColumn<QString>("says");
        const int foreign = int(store::OpenProblem::NotAStore);
        QTest::newRow("a text file") << "time,port\r\n1,2\r\n" << false << false << foreign
                                     << "not an SQLite";
        QTest::newRow("another application's database")
            << "CREATE TABLE meta(key, value); INSERT INTO meta VALUES('application', 'x');"
            << true << false << foreign << "another application";
        QTest::newRow("a database without meta")
            << "CREATE TABLE t(a); INSERT INTO t VALUES(1);" << true << false << foreign
            << "another application";
        QTest::newRow("a store of a newer schema")
            << "CREATE TABLE meta(key PRIMARY KEY, value); INSERT INTO meta "
               "VALUES('application', 'bmstool'); PRAGMA user_version = 99;"
            << true << false << int(store::OpenProblem::NewerSchema) << "newer bmstool (schema 99";
        QTest::newRow("a trigger that cuts the history")
            << "CREATE TRIGGER cut AFTER INSERT ON readings BEGIN DELETE FROM readings WHERE "
               "time_ms < new.time_ms; END;"
            << true << true << foreign << "holds the trigger cut, which bmstool does not make";
        QTest::newRow("an endless view")
            << "CREATE VIEW endless AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
               "FROM n) SELECT x FROM n;"
            << true << true << foreign << "holds the view endless";
        QTest::newRow("a table of its own")
            << "CREATE TABLE notes(text);" << true << true << foreign << "holds the table notes";
        QTest::newRow("an index of its own")
            << "CREATE INDEX readings_soc ON readings(soc_percent);" << true << true << foreign
            << "holds the index readings_soc";
        QTest::newRow("a column added to a table")
            << "ALTER TABLE packs ADD COLUMN note TEXT;" << true << true << foreign
            << "its table packs is not the one bmstool makes";
        QTest::newRow("an index dropped")
            << "DROP INDEX alarms_time;" << true << true << foreign
            << "it lacks the index alarms_time";
        QTest::newRow("a table swapped for a view")
            << "DROP TABLE hours; CREATE VIEW hours AS SELECT * FROM minutes;" << true << true
            << foreign << "its view hours is not the one bmstool makes";
    }
    void foreignAndNewerFilesAreLeftAlone()
    {
        QFETCH(QString, setup);
        QFETCH(bool, isSql);
        QFETCH(bool, onAStore);
        QFETCH(int, problem);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        if (onAStore) {
            auto o = openWriter(path);
            QVERIFY2(o->writer, qPrintable(o->why));
            o->writer->reading(QStringLiteral("bms_a"), T0, record(4, 3300, -100), {});
            o->writer->close();
        }
        if (isSql) {
            QProcess p;
            p.start(QStringLiteral(SQLITE3_PATH), {path, setup});
            QVERIFY(p.waitForFinished(10000) && p.exitCode() == 0);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(setup.toUtf8());
        }
        const QByteArray before = fileHash(path);
        const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files);

        auto o = openWriter(path);
        QVERIFY(!o->writer);
        QCOMPARE(int(o->problem), problem);
        QVERIFY2(o->why.contains(says) && o->why.contains(path), qPrintable(o->why));
        QVERIFY(!o->why.contains(QLatin1Char('\n')));
        store::OpenProblem readProblem;
        QString readWhy;
        QVERIFY(!store::Reader::open(path, readProblem, readWhy));
        QCOMPARE(int(readProblem), problem);

        QCOMPARE(fileHash(path), before);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), filesBefore);
    }

    // Readings wait for the commit interval and go in one transaction; a flush writes them at
    // once, and a close writes what waits.
    void readingsAreCommittedTogether()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        store::WriterOptions options;
        options.path = path;
        options.commitIntervalMs = 3600000;
        store::OpenProblem problem;
        QString why;
        auto writer = store::Writer::open(options, problem, why);
        QVERIFY2(writer, qPrintable(why));
        const QString pack = QStringLiteral("bms_batch");
        // Paced as a reading loop paces them: a writer that commits as they come would have.
        for (int i = 0; i < 20; ++i) {
            writer->reading(pack, T0 + i * 2000, record(4, 3300, 0), {});
            QTest::qWait(10);
        }
        QCOMPARE(writer->counters().commits, 0);
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings")), QStringLiteral("0"));
        QVERIFY(writer->flush(10000));
        QCOMPARE(writer->counters().commits, 1);
        QCOMPARE(writer->counters().written, 20);
        for (int i = 20; i < 30; ++i)
            writer->reading(pack, T0 + i * 2000, record(4, 3300, 0), {});
        writer->close();
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings")), QStringLiteral("30"));
    }

    // A wall clock that jumps: the readings are kept and marked with one line, retention
    // prunes nothing for the jump, and once the clock is right the readings of its range get
    // their minutes even though minutes years ahead are built.
    void aClockJumpLosesNothing_data()
    {
        QTest::addColumn<qint64>("jumpMs");
        QTest::addColumn<bool>("atStart"); // serve started with the clock wrong
        const qint64 years3 = 3 * 365 * Day;
        QTest::newRow("three years ahead at a start") << years3 << true;
        QTest::newRow("three years ahead while running") << years3 << false;
        QTest::newRow("two days back while running") << -2 * Day << false;
    }
    void aClockJumpLosesNothing()
    {
        QFETCH(qint64, jumpMs);
        QFETCH(bool, atStart);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const QString pack = QStringLiteral("bms_clock");
        TestClock clock;
        clock.wall = T0;
        auto o = openWriter(path, Day, 3 * Day, 4096, &clock);
        QVERIFY(o->writer);
        // Readings every 30 s with the clock, a flush (a batch and a pruning step) every 20.
        qint64 t = T0;
        const auto run = [&](int readings) {
            for (int i = 0; i < readings; ++i, t += 30000, clock.pass(30000)) {
                o->writer->reading(pack, t, record(4, quint16(3300 + i % 9), 100), {});
                if (i % 20 == 19)
                    QVERIFY(o->writer->flush(10000));
            }
            QVERIFY(o->writer->flush(10000));
        };
        const auto count = [&](const char *table) {
            return sqliteCli(path, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table)))
                .toLongLong();
        };
        run(2 * 2880); // two days
        QTRY_COMPARE_WITH_TIMEOUT(sqliteCli(path, QStringLiteral("SELECT min(time_ms) FROM readings"))
                                      .toLongLong()
                                      >= t - Day - 11 * 60000,
                                  true, 30000);
        const qint64 raw = count("readings"), minutes = count("minutes");
        QVERIFY(o->log.isEmpty());

        if (atStart) {
            o->writer->close();
            o.reset();
            clock.pass(3600000); // an hour off
            clock.wall += jumpMs;
            o = openWriter(path, Day, 3 * Day, 4096, &clock);
            QVERIFY(o->writer);
            t = clock.wall;
        } else {
            clock.wall += jumpMs;
            t += jumpMs;
        }
        run(200);
        QCOMPARE(o->log.filter(QStringLiteral("clock jumped")).size(), 1);
        QVERIFY2(o->log.first().contains(jumpMs > 0 ? QStringLiteral("ahead") : QStringLiteral("back")),
                 qPrintable(o->log.first()));
        // What retention may take in the 100 minutes that passed, and not all.
        QVERIFY2(count("readings") >= raw + 200 - 260, qPrintable(QString::number(count("readings"))));
        QVERIFY(count("minutes") >= minutes);
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM events WHERE kind = 'clock_jump'")),
                 QStringLiteral("1"));

        if (jumpMs > 0) {
            // The clock set right: a jump back, and minutes for what comes now.
            clock.wall -= jumpMs;
            t = clock.wall;
            const qint64 from = t;
            run(200);
            QCOMPARE(o->log.filter(QStringLiteral("clock jumped back")).size(), 1);
            QVERIFY(count("readings") >= raw + 400 - 520);
            const qint64 closed = (t - 60000) / 60000 * 60000;
            QCOMPARE(sqliteCli(path, QStringLiteral("SELECT sum(count) FROM minutes WHERE time_ms "
                                                  ">= %1 AND time_ms < %2")
                                         .arg(from / 60000 * 60000 + 60000)
                                         .arg(closed)),
                     sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings WHERE time_ms "
                                                  ">= %1 AND time_ms < %2")
                                         .arg(from / 60000 * 60000 + 60000)
                                         .arg(closed)));
        } else {
            // The minutes that came twice hold both runs of readings.
            const qint64 minute = (t - 100 * 30000) / 60000 * 60000;
            QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count FROM minutes WHERE time_ms = %1")
                                         .arg(minute)),
                     QStringLiteral("4"));
        }
    }

    // Energy per local day comes from the store: a restart in the evening does not start the
    // day again, and the days of Berlin start at its midnight, not at UTC's.
    void energyPerLocalDayContinuesAcrossRestarts()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const QString pack = QStringLiteral("bms_day");
        const QTimeZone berlin("Europe/Berlin");
        // 2026-12-20 21:00 to 2026-12-21 03:00 in Berlin (UTC+1), a reading a minute; every
        // reading adds 0.01 Wh charged and 0.002 Ah, the first from totals of 5 Wh.
        const qint64 start = QDateTime(QDate(2026, 12, 20), QTime(21, 0), berlin).toMSecsSinceEpoch();
        double wh = 5, ah = 1;
        double perDay[2] = {wh, 0}; // the totals a new pack brings count on the day they came
        const qint64 midnight = QDateTime(QDate(2026, 12, 21), QTime(0, 0), berlin).toMSecsSinceEpoch();
        {
            auto first = openWriter(path);
            QVERIFY(first->writer);
            first->writer->reading(pack, start - 60000, record(4, 3300, 1000), {wh, 0, ah, 0, 0});
        }
        for (int part = 0; part < 2; ++part) {
            auto o = openWriter(path); // serve restarted at 00:30 local
            QVERIFY(o->writer);
            const store::Energy restored = o->writer->energy(pack);
            wh = restored.chargedWh;
            ah = restored.chargedAh;
            const int from = part == 0 ? 0 : 210;
            const int to = part == 0 ? 210 : 360;
            for (int i = from; i < to; ++i) {
                const qint64 t = start + i * 60000;
                wh += 0.01;
                ah += 0.002;
                perDay[t >= midnight ? 1 : 0] += 0.01;
                o->writer->reading(pack, t, record(4, 3300, 1000), {wh, 0, ah, 0, 0});
            }
        }
        auto reader = openReader(path);
        QVERIFY(reader);
        QVector<store::EnergyStep> days;
        QString why;
        QVERIFY2(reader->energy(store::Range{pack, start, start + 6 * 3600000},
                                store::StepGrid::local(Day, false, berlin), days, why),
                 qPrintable(why));
        QCOMPARE(days.size(), 2);
        QCOMPARE(days[0].startMs, QDateTime(QDate(2026, 12, 20), QTime(0, 0), berlin).toMSecsSinceEpoch());
        QCOMPARE(days[1].startMs, midnight);
        QCOMPARE(days[1].endMs, midnight + Day);
        QVERIFY2(qAbs(days[0].energy.chargedWh - perDay[0]) < 1e-6,
                 qPrintable(QString::number(days[0].energy.chargedWh)));
        QVERIFY2(qAbs(days[1].energy.chargedWh - perDay[1]) < 1e-6,
                 qPrintable(QString::number(days[1].energy.chargedWh)));
        QVERIFY(qAbs(days[1].energy.chargedAh - 180 * 0.002) < 1e-6);
        QCOMPARE(days[0].readings + days[1].readings, 361);
        QCOMPARE(days[1].energy.dischargedWh, 0.0);
    }

    // A store of an older schema: copied beside itself, then migrated, its rows kept and what
    // the newer schema derives from them built.
    void anOlderSchemaIsCopiedThenMigrated_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("schema 1") << 1;
        QTest::newRow("schema 2") << 2;
    }
    void anOlderSchemaIsCopiedThenMigrated()
    {
        QFETCH(int, version);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        {
            store::Database db;
            QString why;
            QVERIFY(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, why));
            QVERIFY(db.exec("PRAGMA journal_mode = WAL; BEGIN"));
            QVERIFY2(store::createSchema(db, version, why), qPrintable(why));
            // One reading and its minute, an hour before the minutes' watermark.
            QVERIFY(db.exec("INSERT INTO packs(id) VALUES('bms_old'); INSERT INTO readings "
                            "VALUES(3600000, 1, 1, 3300, NULL, NULL, NULL, 3300, 3299, -5, 1000, "
                            "900, 2, 90, 215); INSERT INTO minutes SELECT time_ms, pack, 1, "
                            "cell1_mv, cell1_mv, cell1_mv, NULL, NULL, NULL, NULL, NULL, NULL, "
                            "NULL, NULL, NULL, 3300, 3300, 3300, 3299, 3299, 3299, -5, -5, -5, "
                            "1000, 1000, 1000, 900, 900, 900, 2, 2, 2, 90, 90, 90, 215, 215, 215 "
                            "FROM readings; INSERT INTO meta VALUES('aggregated_until_ms', "
                            "7260000); COMMIT"));
        }
        QCOMPARE(sqliteCli(path, QStringLiteral("PRAGMA user_version")), QString::number(version));
        {
            auto o = openWriter(path);
            QVERIFY2(o->writer, qPrintable(o->why));
        }
        const QString copy = path + QStringLiteral(".schema%1.bak").arg(version);
        QVERIFY(QFile::exists(copy));
        QCOMPARE(sqliteCli(copy, QStringLiteral("PRAGMA user_version")), QString::number(version));
        QCOMPARE(sqliteCli(copy, QStringLiteral("SELECT count(*) FROM readings")), QStringLiteral("1"));
        QCOMPARE(sqliteCli(path, QStringLiteral("PRAGMA user_version")),
                 QString::number(store::SchemaVersion));
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM active_alarms; "
                                              "SELECT current_ma FROM readings; "
                                              "SELECT time_ms, count FROM hours")),
                 QStringLiteral("0\n-5\n3600000|1"));
        // The hour built from the old minutes reads back as they said.
        auto reader = openReader(path);
        QVERIFY(reader);
        QVector<store::StepRow> rows;
        QString why;
        QVERIFY2(reader->steps(store::Range{QStringLiteral("bms_old"), 0, 3600000 * 2}, 3600000,
                               rows, why),
                 qPrintable(why));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].fields[int(store::Field::Current)].sum, -5);
        QCOMPARE(rows[0].fields[int(store::Field::Cell1)].max, 3300);
        QVERIFY(!rows[0].fields[int(store::Field::Cell2)].present);
        QCOMPARE(sqliteCli(path, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }

    // One writer: a second is refused naming the first; a killed holder blocks nothing.
    void aSecondWriterIsRefusedAndAKilledOneBlocksNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        {
            auto first = openWriter(path);
            QVERIFY(first->writer);
            auto second = openWriter(path);
            QVERIFY(!second->writer);
            QCOMPARE(second->problem, store::OpenProblem::Locked);
            QVERIFY2(second->why.contains(QStringLiteral("pid %1 (").arg(getpid()))
                         && second->why.contains(QStringLiteral("tst_store")),
                     qPrintable(second->why));
        }
        QProcess child;
        child.setProcessEnvironment([&] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TST_STORE_WRITER"), path);
            return env;
        }());
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForReadyRead(10000));
        auto refused = openWriter(path);
        QVERIFY(!refused->writer);
        QVERIFY2(refused->why.contains(QStringLiteral("pid %1").arg(child.processId())),
                 qPrintable(refused->why));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        auto after = openWriter(path);
        QVERIFY2(after->writer, qPrintable(after->why));
    }

    // kill -9 at random moments of a writer that commits every reading: the file opens, is
    // intact, and holds every reading the writer had reported written.
    void killNineLosesAtMostTheLastReading()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        for (int round = 0; round < 6; ++round) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TST_STORE_WRITER"), path);
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child.waitForReadyRead(10000));
            QTest::qWait(int(QRandomGenerator::global()->bounded(20, 400)));
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
            const qint64 lastReported = lines.last().toLongLong();
            QVERIFY(lastReported > 0);

            QCOMPARE(sqliteCli(path, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
            auto o = openWriter(path);
            QVERIFY2(o->writer, qPrintable(o->why));
            o->writer->close();
            auto reader = openReader(path);
            QVERIFY(reader);
            qint64 found = 0;
            QString why;
            reader->readings(store::Range{QString(), lastReported, lastReported + 1},
                             [&](const store::RawReading &) {
                                 ++found;
                                 return true;
                             }, why);
            QCOMPARE(found, 1);
        }
    }

    // A reader never writes a byte of the store or beside it: a store nobody writes is read as
    // it is (nothing made beside it, so a user who may not write its folder reads it too); one
    // whose writer runs, or left a WAL behind, is read through that WAL, with what it holds.
    void aReaderWritesNothingBesideTheStore_data()
    {
        QTest::addColumn<QString>("writer"); // "closed", "running", "killed"
        QTest::addColumn<int>("mode");
        QTest::newRow("closed cleanly") << "closed" << int(store::ReadMode::Immutable);
        QTest::newRow("its writer running") << "running" << int(store::ReadMode::ReadOnly);
        QTest::newRow("left by a killed writer") << "killed" << int(store::ReadMode::ReadOnly);
    }
    void aReaderWritesNothingBesideTheStore()
    {
        QFETCH(QString, writer);
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        QProcess child;
        qint64 lastWritten = 0;
        if (writer == QLatin1String("closed")) {
            auto o = openWriter(path);
            QVERIFY(o->writer);
            o->writer->reading(QStringLiteral("bms_a"), T0, record(4, 3300, 100), {});
            o->writer->close();
            lastWritten = T0;
        } else {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TST_STORE_WRITER"), path);
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
            QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() && child.bytesAvailable() > 60, 10000);
            if (writer == QLatin1String("killed")) {
                ::kill(pid_t(child.processId()), SIGKILL);
                QVERIFY(child.waitForFinished(10000));
                QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
            }
            lastWritten = child.readAllStandardOutput().trimmed().split('\n').last().toLongLong();
        }
        QStringList files = QDir(dir.path()).entryList(QDir::Files);
        QHash<QString, QByteArray> hashes;
        for (const QString &f : std::as_const(files))
            hashes.insert(f, fileHash(dir.filePath(f)));

        store::Database db;
        const store::Identity id = store::openForReading(db, path);
        QCOMPARE(int(id.problem), int(store::OpenProblem::None));
        QCOMPARE(int(id.mode), mode);
        db.close();
        auto reader = openReader(path);
        QVERIFY(reader);
        qint64 found = 0;
        QString why;
        QVERIFY(reader->readings(store::Range{QString(), lastWritten, lastWritten + 1},
                                 [&](const store::RawReading &) {
                                     ++found;
                                     return true;
                                 }, why));
        QCOMPARE(found, 1);
        reader.reset();

        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), files);
        if (writer != QLatin1String("running")) {
            // The -shm a killed writer left is only the WAL's index: SQLite rebuilds it.
            for (const QString &f : std::as_const(files)) {
                if (!f.endsWith(QLatin1String("-shm")))
                    QVERIFY2(fileHash(dir.filePath(f)) == hashes.value(f), qPrintable(f));
            }
        }
        if (child.state() != QProcess::NotRunning) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(10000);
        }
    }

    // Readings older than keep-raw go, their minutes stay until keep; in small steps. Raw rows
    // go only once their minute is built, even with a keep-raw shorter than the wait for a
    // minute to close.
    void retentionPrunesRawRowsBeforeTheirAggregates_data()
    {
        QTest::addColumn<qint64>("keepRawMs");
        QTest::newRow("an hour of raw rows") << qint64(3600000);
        QTest::newRow("five seconds, below the minute's close") << qint64(5000);
    }
    void retentionPrunesRawRowsBeforeTheirAggregates()
    {
        QFETCH(qint64, keepRawMs);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const QString pack = QStringLiteral("bms_r");
        TestClock clock;
        clock.wall = T0;
        auto o = openWriter(path, keepRawMs, 2 * Day, 4096, &clock);
        QVERIFY(o->writer);
        // Four days at 30 s, the clock going with them.
        const qint64 end = T0 + 4 * Day;
        for (qint64 t = T0; t < end; t += 30000) {
            clock.wall = t;
            clock.steady = 1'000'000 + t - T0;
            o->writer->reading(pack, t, record(4, 3300, 100), {});
            // Within the queue's bound, and ending a batch within a minute as well as on one.
            if ((t - T0) % (997 * 30000) == 0)
                QVERIFY(o->writer->flush(60000));
        }
        QVERIFY(o->writer->flush(60000));
        QCOMPARE(o->writer->counters().dropped, 0);
        const QString rawOldest = QStringLiteral("SELECT min(time_ms) FROM readings");
        const QString minuteOldest = QStringLiteral("SELECT min(time_ms) FROM minutes");
        const qint64 last = end - 30000;
        // Raw rows wait for their minute: at most the close's wait and a minute more.
        const qint64 rawKept = qMax<qint64>(keepRawMs, 2 * 60000);
        QTRY_VERIFY_WITH_TIMEOUT(sqliteCli(path, rawOldest).toLongLong() >= last - rawKept, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(sqliteCli(path, minuteOldest).toLongLong() >= last - 2 * Day,
                                 60000);
        // The day before yesterday is still there as minutes.
        QVERIFY(sqliteCli(path, rawOldest).toLongLong() <= last - keepRawMs + 600000);
        o->writer->close(); // the minute still open is built too
        auto reader = openReader(path);
        QVector<store::StepRow> rows;
        QString why;
        QVERIFY(reader->steps(store::Range{pack, last - Day, end}, 3600000, rows, why));
        QCOMPARE(rows.size(), 25);
        for (int i = 1; i + 1 < rows.size(); ++i)
            QCOMPARE(rows[i].count, 120); // every reading of every full hour
        QCOMPARE(rows.last().count, (last - rows.last().timeMs) / 30000 + 1);
    }

    // A disk that stops taking writes: the readings go on being taken (and dropped, counted),
    // the outage is said once, and once the disk takes writes again the gap is written down.
    void aStalledDiskNeverBlocksTheCaller()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        const QString pack = QStringLiteral("bms_q");
        auto o = openWriter(path, 30 * Day, 730 * Day, 50);
        QVERIFY(o->writer);
        o->writer->reading(pack, T0, record(4, 3300, 0), {});
        QVERIFY(o->writer->flush(10000));
        // Another connection holds the write lock: the writer's transactions wait, then fail.
        store::Database blocker;
        QString why;
        QVERIFY(blocker.open(path, SQLITE_OPEN_READWRITE, why));
        QVERIFY(blocker.exec("BEGIN IMMEDIATE"));
        QElapsedTimer timer;
        timer.start();
        for (int i = 1; i <= 2000; ++i)
            o->writer->reading(pack, T0 + i * 100, record(4, 3300, 0), {});
        QVERIFY2(timer.elapsed() < 1000, "the caller waited for the disk");
        QTRY_VERIFY_WITH_TIMEOUT(o->writer->counters().failing, 20000);
        QVERIFY(o->writer->counters().dropped > 0);
        QVERIFY(blocker.exec("ROLLBACK"));
        blocker.close();
        o->writer->reading(pack, T0 + 300000, record(4, 3300, 0), {});
        QTRY_VERIFY_WITH_TIMEOUT(!o->writer->counters().failing, 20000);
        QVERIFY(o->writer->flush(10000));
        const store::Writer::Counters c = o->writer->counters();
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings")),
                 QString::number(c.written));
        QCOMPARE(sqliteCli(path, QStringLiteral("SELECT sum(count) FROM events WHERE kind = "
                                              "'dropped'")),
                 QString::number(c.dropped + c.lost));
        QCOMPARE(c.written + c.dropped + c.lost, 2002);
        QCOMPARE(o->log.filter(QStringLiteral("cannot write")).size(), 1);
        QCOMPARE(o->log.filter(QStringLiteral("writing")).size(), 1);
    }

    // A file system that fills up: the same, through a small tmpfs filled by another file.
    void aFullDiskIsSurvived()
    {
        QTemporaryDir dir;
        const QString mountPoint = dir.filePath(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(mountPoint));
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=2m")
            != 0)
            QSKIP("mounting a small tmpfs needs root (CAP_SYS_ADMIN in the test's namespace); a "
                  "full file system cannot be made without it");
        const auto unmount = qScopeGuard(
            [&] { ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH); });
        const QString path = mountPoint + QStringLiteral("/h.sqlite");
        const QString pack = QStringLiteral("bms_full");
        {
            auto o = openWriter(path);
            QVERIFY2(o->writer, qPrintable(o->why));
            qint64 t = T0;
            for (int i = 0; i < 50; ++i, t += 2000)
                o->writer->reading(pack, t, record(4, quint16(3300 + i), 0), {});
            QVERIFY(o->writer->flush(10000));
            // Fill what is left.
            const QString fillerPath = mountPoint + QStringLiteral("/filler");
            {
                QFile filler(fillerPath);
                QVERIFY(filler.open(QIODevice::WriteOnly));
                const QByteArray block(4096, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            for (int i = 0; i < 400 && !o->writer->counters().failing; ++i, t += 2000) {
                o->writer->reading(pack, t, record(4, quint16(3300 + i % 100), 0), {});
                o->writer->flush(5000);
            }
            QVERIFY(o->writer->counters().failing);
            for (int i = 0; i < 20; ++i, t += 2000)
                o->writer->reading(pack, t, record(4, 3300, 0), {});
            QCOMPARE(o->log.filter(QStringLiteral("cannot write")).size(), 1);
            QVERIFY2(o->log.first().contains(QStringLiteral("full")), qPrintable(o->log.first()));

            QVERIFY(QFile::remove(fillerPath));
            for (int i = 0; i < 10 && o->writer->counters().failing; ++i, t += 2000) {
                o->writer->reading(pack, t, record(4, 3300, 0), {});
                QTest::qWait(500);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!o->writer->counters().failing, 20000);
            o->writer->reading(pack, t, record(4, 3301, 0), {});
            QVERIFY(o->writer->flush(10000));
            QCOMPARE(sqliteCli(path, QStringLiteral("SELECT cell1_mv FROM readings ORDER BY "
                                                  "time_ms DESC LIMIT 1")),
                     QStringLiteral("3301"));
            // Every reading is either in the file or in a recorded gap.
            const store::Writer::Counters c = o->writer->counters();
            QVERIFY(c.lost > 0);
            QCOMPARE(sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings")),
                     QString::number(c.written));
            QCOMPARE(sqliteCli(path, QStringLiteral("SELECT sum(count) FROM events WHERE kind = "
                                                  "'dropped'")),
                     QString::number(c.lost + c.dropped));
            QCOMPARE(c.written + c.lost + c.dropped, (t - T0) / 2000 + 1);
        }
        QCOMPARE(sqliteCli(path, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }
};

int main(int argc, char **argv)
{
    const QByteArray writerPath = qgetenv("TST_STORE_WRITER");
    if (!writerPath.isEmpty()) {
        QCoreApplication app(argc, argv);
        return writeUntilKilled(QString::fromLocal8Bit(writerPath));
    }
    QCoreApplication app(argc, argv);
    TestStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_store.moc"
