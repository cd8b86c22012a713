// bmsctl serve with its store, on the simulated pack: the readings the pack served are what
// history exports, a second serve on the same store is refused naming the first, kill -9 costs
// at most the last reading and a restart continues the energy totals, a foreign file is left
// alone.

#include "bmsctlrun.h"
#include "store/writer.h"
#include "tools/bms-sim/simulatedbms.h"

#include <csignal>
#include <functional>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>

namespace {

QString sqliteCli(const QString &path, const QString &sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path, sql});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

qint64 readings(const QString &path)
{
    return sqliteCli(path, QStringLiteral("SELECT count(*) FROM readings")).toLongLong();
}

// The store's own writer on `path`, and a reading of four cells for it to write.
std::unique_ptr<store::Writer> fixtureWriter(const QString &path, bms::StatusRecord &r)
{
    store::WriterOptions options;
    options.path = path;
    store::OpenProblem problem;
    QString why;
    r.cellCount = 4;
    r.cellsCarried = 4;
    return store::Writer::open(options, problem, why);
}

// A day of one pack's readings at 30 s, written through the store's own writer.
bool fillStore(const QString &path)
{
    bms::StatusRecord r;
    auto w = fixtureWriter(path, r);
    if (!w)
        return false;
    for (int i = 0; i < 2880; ++i) {
        r.cellMillivolts[0] = quint16(3300 + i % 17);
        r.currentMilliamps = -1000 - i;
        w->reading(QStringLiteral("bms_day"), 1'797'999'960'000 + 30000LL * i, r, {});
    }
    w->close();
    return true;
}

// `days` of one pack's readings every 10 s up to now, and an alarm event every minute: enough
// that a raw scan or the whole alarm list is a heavy query.
bool fillRecent(const QString &path, int days)
{
    bms::StatusRecord r;
    auto w = fixtureWriter(path, r);
    if (!w)
        return false;
    const qint64 end = QDateTime::currentMSecsSinceEpoch() / 60000 * 60000 - 60000;
    for (qint64 t = end - days * 86400000LL; t < end; t += 10000) {
        r.cellMillivolts[0] = quint16(3300 + t / 10000 % 17);
        w->reading(QStringLiteral("bms_old"), t, r, {});
        if (t % 20000000 == 0)
            w->flush(60000); // within the writer's queue
        if (t % 60000 == 0)
            w->alarm({t, QStringLiteral("bms_old"), QStringLiteral("cell_high"),
                      t % 120000 == 0, QStringLiteral("warning"),
                      QStringLiteral("cell_voltage"), 3.6, 3.55, 1});
    }
    w->close(60000);
    return true;
}

// Runs `arguments` as the user nobody (a user who owns none of the test's files).
BmsctlResult runAsNobody(Bmsctl &bmsctl, const QStringList &arguments)
{
    bmsctl.process.setProcessEnvironment(bmsctl.env);
    bmsctl.process.start(QStringLiteral("setpriv"),
                         QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups"), Bmsctl::program()}
                             + arguments);
    return bmsctl.wait(20000);
}

// The body of GET `path` from serve's HTTP side on `port`; empty when it does not answer.
QByteArray httpGet(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(5000)) {
        reply += socket.readAll();
        const qsizetype end = reply.indexOf("\r\n\r\n");
        const qsizetype at = reply.indexOf("Content-Length: ");
        if (end >= 0 && at >= 0
            && reply.size()
                >= end + 4 + reply.mid(at + 16, reply.indexOf('\r', at) - at - 16).toLongLong())
            return reply.mid(end + 4);
    }
    return QByteArray();
}

// serve's arguments with HTTP on a free port instead of --no-http.
QStringList withHttp(QStringList args)
{
    args.replace(args.indexOf(QStringLiteral("--no-http")), QStringLiteral("--listen"));
    args.insert(args.indexOf(QStringLiteral("--listen")) + 1, QStringLiteral("127.0.0.1:0"));
    return args;
}

// The port serve's HTTP side listens on, from what it said; 0 until it said it.
quint16 httpPort(const QByteArray &err)
{
    static const QRegularExpression dashboard(QStringLiteral("dashboard at http://127.0.0.1:(\\d+)/"));
    const QRegularExpressionMatch found = dashboard.match(QString::fromUtf8(err));
    return found.hasMatch() ? quint16(found.captured(1).toUInt()) : 0;
}

QStringList serveArgs(const SimulatedBms &sim, const QString &store)
{
    return {QStringLiteral("serve"), QStringLiteral("--port"), sim.portPath(),
            QStringLiteral("--store"), store, QStringLiteral("--no-http"),
            QStringLiteral("--interval"), QStringLiteral("0.2"),
            // Each reading committed at once: the tests watch the file fill reading by reading.
            QStringLiteral("--commit-interval"), QStringLiteral("0s")};
}

} // namespace

class TestServeStore : public QObject
{
    Q_OBJECT

private slots:
    void whatThePackServedIsWhatHistoryExports()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        Bmsctl serve;
        serve.start(serveArgs(sim, store));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 20000);
        sim.pack.cellMillivolts[0] = 3350;
        sim.pack.currentMilliamps = 2000;
        QTRY_VERIFY_WITH_TIMEOUT(
            sqliteCli(store, QStringLiteral("SELECT count(*) FROM readings WHERE cell1_mv = 3350"))
                    .toInt()
                >= 3,
            20000);

        Bmsctl second;
        const BmsctlResult refused = second.run(serveArgs(sim, store));
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(refused.err.count('\n'), 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("in use by pid %1 (bmsctl serve)").arg(serve.process.processId())
                         .toUtf8()),
                 refused.err.constData());

        ::kill(pid_t(serve.process.processId()), SIGTERM);
        const BmsctlResult r = serve.wait(20000);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(sqliteCli(store, QStringLiteral("SELECT kind FROM events ORDER BY rowid")),
                 QStringLiteral("attached\nonline\nstopped"));

        Bmsctl history;
        const BmsctlResult h = history.run({QStringLiteral("history"), QStringLiteral("--store"),
                                            store});
        QCOMPARE(h.exitCode, 0);
        const QList<QByteArray> rows = h.out.trimmed().split('\n');
        QCOMPARE(qint64(rows.size() - 1), readings(store));
        const QByteArray port = ',' + sim.portPath().toUtf8() + ',';
        QVERIFY(rows[1].contains(port + "4,3.301,3.299,3.305,3.302,13.207,13.15,-1.5,20,15,12,"
                                        "75,25.3"));
        QVERIFY(rows.last().contains(port + "4,3.35,3.299,3.305,3.302,13.207,13.15,2,20,15,12,"));
        QCOMPARE(sqliteCli(store, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }

    // kill -9 mid-run: the store opens, is intact, and the next serve continues its totals.
    void killNineThenARestartContinues()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        const QString energy = QStringLiteral("SELECT discharged_wh FROM packs");
        double before = 0;
        {
            Bmsctl serve;
            serve.start(serveArgs(sim, store));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 10, 20000);
            ::kill(pid_t(serve.process.processId()), SIGKILL);
            serve.wait(10000);
            QCOMPARE(sqliteCli(store, QStringLiteral("PRAGMA integrity_check")),
                     QStringLiteral("ok"));
            before = sqliteCli(store, energy).toDouble();
            QVERIFY(before > 0);
        }
        const qint64 kept = readings(store);
        const QByteArray pack = sqliteCli(store, QStringLiteral("SELECT id FROM packs")).toUtf8();
        Bmsctl serve;
        serve.start(withHttp(serveArgs(sim, store)));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += serve.process.readAllStandardError()).contains("sinks:"),
                                 20000);
        const quint16 port = httpPort(err);
        QVERIFY(port != 0);
        QTRY_VERIFY_WITH_TIMEOUT(readings(store) >= kept + 5, 20000);
        // The dashboard's history reaches back before the restart: from the store, not from
        // what this run has seen.
        const QJsonArray rows = QJsonDocument::fromJson(
                                    httpGet(port, "/api/v1/packs/" + pack + "/history?since=1h&step=1s"))
                                    .object()
                                    .value(QStringLiteral("rows"))
                                    .toArray();
        qint64 shown = 0;
        for (const QJsonValue &row : rows)
            shown += row.toArray().last().toInteger();
        QVERIFY2(shown >= kept + 5, qPrintable(QStringLiteral("%1 of %2").arg(shown).arg(kept)));
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        QCOMPARE(serve.wait(20000).exitCode, 0);
        QVERIFY(sqliteCli(store, energy).toDouble() > before);
        // The killed run left no stop behind: the gap between the runs shows as one.
        QCOMPARE(sqliteCli(store, QStringLiteral("SELECT group_concat(kind, ' ') FROM (SELECT "
                                                 "kind FROM events ORDER BY rowid)")),
                 QStringLiteral("attached online attached online stopped"));
    }

    // Another program opening the store read-write while serve writes it (an ordinary sqlite3
    // session) finds serve's locks in place: it cannot take the WAL away from under serve, so
    // every reading serve wrote and the row the other program committed survive a kill -9.
    void anotherProgramBesideServeTakesNothingFromIt()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        Bmsctl serve;
        // With HTTP, so that serve's own readers of the store open beside its writer.
        serve.start(withHttp(serveArgs(sim, store)));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 20000);
        for (const QString &sql : {QStringLiteral("SELECT count(*) FROM readings"),
                                   QStringLiteral("INSERT INTO meta VALUES('note', 'kept')")}) {
            QProcess cli;
            cli.start(QStringLiteral("sqlite3"), {store, sql});
            QVERIFY(cli.waitForFinished(30000));
            QCOMPARE(cli.exitCode(), 0);
        }
        QVERIFY(QFile::exists(store + QStringLiteral("-wal")));
        const qint64 seen = readings(store);
        QTRY_VERIFY_WITH_TIMEOUT(readings(store) >= seen + 5, 20000);
        const qint64 before = readings(store);
        ::kill(pid_t(serve.process.processId()), SIGKILL);
        serve.wait(10000);
        QVERIFY(readings(store) >= before);
        QCOMPARE(sqliteCli(store, QStringLiteral("SELECT value FROM meta WHERE key = 'note'")),
                 QStringLiteral("kept"));
        QCOMPARE(sqliteCli(store, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }

    // A trigger put into the store while serve runs never runs inside serve, and a stop ends
    // serve in time whatever the store holds.
    void aTriggerAddedWhileServeRunsNeverRunsInIt()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        Bmsctl serve;
        serve.start(serveArgs(sim, store));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 20000);
        {
            QProcess cli;
            cli.start(QStringLiteral("sqlite3"),
                      {store, QStringLiteral(
                                  "CREATE TABLE burn(x); CREATE TRIGGER heavy AFTER INSERT ON "
                                  "readings BEGIN INSERT INTO burn WITH RECURSIVE n(x) AS "
                                  "(SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n; "
                                  "END; CREATE TRIGGER cut AFTER INSERT ON readings BEGIN DELETE "
                                  "FROM readings WHERE time_ms < new.time_ms; END;")});
            QVERIFY(cli.waitForFinished(30000));
            QCOMPARE(cli.exitCode(), 0);
        }
        const qint64 seen = readings(store);
        QTRY_VERIFY_WITH_TIMEOUT(readings(store) >= seen + 5, 20000);
        QCOMPARE(sqliteCli(store, QStringLiteral("SELECT count(*) FROM burn")), QStringLiteral("0"));
        QElapsedTimer stop;
        stop.start();
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        const BmsctlResult r = serve.wait(20000);
        QVERIFY(r.finished);
        QVERIFY2(stop.elapsed() < 10000, qPrintable(QString::number(stop.elapsed())));
        QCOMPARE(r.exitCode, 0);
        // The next start refuses the store that holds them, saying what it holds.
        Bmsctl again;
        const BmsctlResult refused = again.run(serveArgs(sim, store));
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("holds the table burn"), refused.err.constData());
    }

    // Each reason a store cannot be written at start is its own line, and none of them lets
    // serve start as if it could keep the history.
    void openFailuresAreToldApart_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("asNobody"); // serve runs as a user who owns nothing here
        QTest::addColumn<QString>("says");
        QTest::newRow("a store of another user") << "store" << true
                                                 << "permission denied (owned by root:";
        QTest::newRow("a folder it may not write") << "folder" << true
                                                   << "is not writable (owned by root:";
        QTest::newRow("a read-only file system") << "read-only" << false
                                                 << "is mounted read-only";
        QTest::newRow("a damaged store") << "damaged" << false << ".recover | sqlite3";
        QTest::newRow("a folder that is not there") << "no folder" << false
                                                    << "does not exist: create it first";
    }
    void openFailuresAreToldApart()
    {
        QFETCH(QString, setup);
        QFETCH(bool, asNobody);
        QFETCH(QString, says);
        if (::geteuid() != 0)
            QSKIP("needs root: to be another user, and to mount a file system");
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        QString store = dir.filePath(QStringLiteral("h.sqlite"));
        QString mountPoint;
        const auto unmount = qScopeGuard([&] {
            if (!mountPoint.isEmpty())
                ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        });
        if (setup == QLatin1String("store") || setup == QLatin1String("damaged")) {
            QVERIFY(fillStore(store));
            // The folder is anybody's, as /tmp is: only the file itself is root's.
            if (setup == QLatin1String("store"))
                QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 01777) == 0);
        } else if (setup == QLatin1String("read-only")) {
            mountPoint = dir.filePath(QStringLiteral("ro"));
            QVERIFY(QDir().mkpath(mountPoint));
            QVERIFY(::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                            "size=4m")
                    == 0);
            store = mountPoint + QStringLiteral("/h.sqlite");
            QVERIFY(fillStore(store));
            QVERIFY(::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr,
                            MS_REMOUNT | MS_RDONLY, nullptr)
                    == 0);
        } else if (setup == QLatin1String("no folder")) {
            store = dir.filePath(QStringLiteral("typo/h.sqlite"));
        }
        if (setup == QLatin1String("damaged")) {
            QFile file(store);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.size() > 64 * 1024);
            QVERIFY(file.seek(file.size() / 2 / 4096 * 4096));
            QByteArray noise(4096, '\0');
            for (char &c : noise)
                c = char(QRandomGenerator::global()->bounded(256));
            file.write(noise);
        }
        const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files | QDir::Dirs
                                                                   | QDir::NoDotAndDotDot);
        Bmsctl serve;
        const BmsctlResult r = asNobody ? runAsNobody(serve, serveArgs(sim, store))
                                        : serve.run(serveArgs(sim, store));
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.contains(says.toUtf8()) && r.err.contains(store.toUtf8()), r.err.constData());
        QVERIFY(!r.err.contains("not a bmstool store"));
        if (setup != QLatin1String("store") && setup != QLatin1String("damaged"))
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                     filesBefore);
        QVERIFY(sim.received().isEmpty());
    }

    // A full disk at the start passes: serve starts without the store, says so, and keeps the
    // history from when there is room again.
    void aFullDiskAtTheStartIsWaitedFor()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to mount a small file system");
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString mountPoint = dir.filePath(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(mountPoint));
        QVERIFY(::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=256k")
                == 0);
        const auto unmount = qScopeGuard(
            [&] { ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH); });
        const QString filler = mountPoint + QStringLiteral("/filler");
        {
            QFile file(filler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'x');
            while (file.write(block) == block.size() && file.flush()) {
            }
        }
        const QString store = mountPoint + QStringLiteral("/h.sqlite");
        Bmsctl serve;
        serve.start(withHttp(serveArgs(sim, store)));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += serve.process.readAllStandardError()).contains("sinks:"),
                                 20000);
        QVERIFY2(err.contains("no space left") && err.contains("goes on without the store"),
                 err.constData());
        QVERIFY(serve.process.state() == QProcess::Running);
        const quint16 port = httpPort(err);
        QVERIFY(port != 0);
        const QByteArray waiting = httpGet(port, "/metrics");
        QVERIFY2(waiting.contains("bms_store_writable 0\n")
                     && waiting.contains("bms_store_state{state=\"waiting\",problem=\"full\"} 1"),
                 waiting.constData());
        QVERIFY(QFile::remove(filler));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(httpGet(port, "/metrics").contains("bms_store_writable 1\n"),
                                 10000);
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        const BmsctlResult r = serve.wait(20000);
        QCOMPARE(r.exitCode, 0);
        err += r.err;
        QVERIFY2(err.contains("writing " + store.toUtf8() + " now"), err.constData());
    }

    // A store deleted while serve runs is noticed and said, once.
    void aStoreDeletedWhileServeRunsIsSaid()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        Bmsctl serve;
        serve.start(serveArgs(sim, store));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 20000);
        QVERIFY(QFile::remove(store));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += serve.process.readAllStandardError()).contains("deleted"),
                                 30000);
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        const BmsctlResult r = serve.wait(20000);
        QCOMPARE(r.exitCode, 0);
        err += r.err;
        QCOMPARE(err.count("was deleted or replaced while serve ran"), 1);
    }

    // backup while serve writes: one file that is a sound store on its own, with every reading
    // serve had written when it began; an existing file is replaced only with --force.
    void aBackupWhileServeRunsIsOneSoundFile()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
        Bmsctl serve;
        serve.start(serveArgs(sim, store));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 5, 20000);
        const qint64 before = readings(store);
        Bmsctl backup;
        const BmsctlResult r = backup.run({QStringLiteral("backup"), QStringLiteral("--store"),
                                           store, copy});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.err.contains("copied to"), r.err.constData());
        QVERIFY(!QFile::exists(copy + QStringLiteral("-wal")));
        QVERIFY(readings(copy) >= before);
        QCOMPARE(sqliteCli(copy, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral(".copy*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        Bmsctl history;
        QCOMPARE(history.run({QStringLiteral("history"), QStringLiteral("--store"), copy}).exitCode,
                 0);

        const QByteArray kept = QCryptographicHash::hash(
            [&] {
                QFile f(copy);
                return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            }(),
            QCryptographicHash::Sha256);
        Bmsctl again;
        const BmsctlResult refused = again.run({QStringLiteral("backup"), QStringLiteral("--store"),
                                                store, copy});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("--force replaces it"), refused.err.constData());
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256), kept);
        f.close();
        QTRY_VERIFY_WITH_TIMEOUT(readings(store) > readings(copy), 20000);
        Bmsctl forced;
        QCOMPARE(forced.run({QStringLiteral("backup"), QStringLiteral("--store"), store, copy,
                             QStringLiteral("--force")})
                     .exitCode,
                 0);
        QVERIFY(readings(copy) > before);
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        QCOMPARE(serve.wait(20000).exitCode, 0);
    }

    // Eight clients asking for the heaviest store queries without pause (a raw scan of a month,
    // the whole alarm list) cost the reader nothing: it keeps its interval. With the queries on
    // the reader's thread it kept 16 of 40; a quarter is left for a loaded machine's own misses.
    void heavyQueriesLeaveTheReaderOnTime()
    {
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("h.sqlite"));
        QVERIFY(fillRecent(store, 30));
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QStringList args = withHttp(serveArgs(sim, store));
        args.replace(args.indexOf(QStringLiteral("0.2")), QStringLiteral("0.5"));
        Bmsctl serve;
        serve.start(args);
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(httpPort(err += serve.process.readAllStandardError()) != 0,
                                 20000);
        const quint16 port = httpPort(err);
        const QString live = QStringLiteral("SELECT count(*) FROM readings JOIN packs USING(pack) "
                                            "WHERE id != 'bms_old' AND time_ms >= %1");
        QTRY_VERIFY_WITH_TIMEOUT(sqliteCli(store, live.arg(0)).toInt() >= 2, 20000);

        const QByteArray queries[] = {
            "/api/v1/packs/bms_old/history?since=30d&step=260s",
            "/api/v1/alarms?since=0",
        };
        int answered = 0, busy = 0;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        std::function<void(int)> ask = [&](int i) {
            auto &client = clients[size_t(i)];
            client = std::make_unique<QTcpSocket>();
            QTcpSocket *socket = client.get();
            QObject::connect(socket, &QTcpSocket::connected, socket, [socket, i, &queries] {
                socket->write("GET " + queries[i % 2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n");
            });
            auto reply = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, reply, i] {
                *reply += socket->readAll();
                // A whole answer (its Content-Length) ends this round; the next starts anew.
                const qsizetype end = reply->indexOf("\r\n\r\n");
                const qsizetype at = reply->indexOf("Content-Length: ");
                if (end < 0 || at < 0)
                    return;
                const qint64 length = reply->mid(at + 16, reply->indexOf('\r', at) - at - 16)
                                          .toLongLong();
                if (reply->size() < end + 4 + length)
                    return;
                if (reply->startsWith("HTTP/1.1 200"))
                    ++answered;
                else if (reply->startsWith("HTTP/1.1 503"))
                    ++busy;
                reply->clear();
                QMetaObject::invokeMethod(qApp, [&ask, i] { ask(i); }, Qt::QueuedConnection);
            });
            socket->connectToHost(QHostAddress::LocalHost, port);
        };
        clients.resize(8);
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 8; ++i)
            ask(i);
        QTest::qWait(20000);
        const qint64 to = QDateTime::currentMSecsSinceEpoch();
        ask = [](int) {};
        for (auto &client : clients)
            client->abort();
        const int kept
            = sqliteCli(store, live.arg(from) + QStringLiteral(" AND time_ms < %1").arg(to)).toInt();
        const int expected = int((to - from) / 500);
        QVERIFY2(answered >= 8, qPrintable(QString::number(answered)));
        QVERIFY2(kept >= expected * 3 / 4,
                 qPrintable(QStringLiteral("%1 readings of %2 kept; %3 answers, %4 busy")
                                .arg(kept)
                                .arg(expected)
                                .arg(answered)
                                .arg(busy)));
        qInfo("%d readings of %d kept while %d heavy queries were answered (%d busy)", kept,
              expected, answered, busy);
        ::kill(pid_t(serve.process.processId()), SIGTERM);
        QCOMPARE(serve.wait(20000).exitCode, 0);
    }

    void aFileThatIsNoStoreIsLeftAlone()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("notes.txt"));
        {
            QFile file(store);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("my notes, not a database\n");
        }
        Bmsctl serve;
        const BmsctlResult r = serve.run(serveArgs(sim, store));
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY2(r.err.contains("is not a bmstool store"), r.err.constData());
        QFile file(store);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("my notes, not a database\n"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("notes.txt")});
        QVERIFY(sim.received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServeStore)
#include "tst_servestore.moc"
