// bmsctl serve with its store, on the simulated pack: the readings the pack served are what
// history exports, a second serve on the same store is refused naming the first, kill -9 costs
// at most the last reading and a restart continues the energy totals, a foreign file is left
// alone.

#include "bmsctlrun.h"
#include "store/writer.h"
#include "tools/bms-sim/simulatedbms.h"

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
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

// A day of one pack's readings at 30 s, written through the store's own writer.
bool fillStore(const QString &path)
{
    store::WriterOptions options;
    options.path = path;
    store::OpenProblem problem;
    QString why;
    auto w = store::Writer::open(options, problem, why);
    if (!w)
        return false;
    bms::StatusRecord r;
    r.cellCount = 4;
    r.cellsCarried = 4;
    for (int i = 0; i < 2880; ++i) {
        r.cellMillivolts[0] = quint16(3300 + i % 17);
        r.currentMilliamps = -1000 - i;
        w->reading(QStringLiteral("bms_day"), 1'797'999'960'000 + 30000LL * i, r, {});
    }
    w->close();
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

QStringList serveArgs(const SimulatedBms &sim, const QString &store)
{
    return {QStringLiteral("serve"), QStringLiteral("--port"), sim.portPath(),
            QStringLiteral("--store"), store, QStringLiteral("--no-http"),
            QStringLiteral("--interval"), QStringLiteral("0.2")};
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
        Bmsctl serve;
        serve.start(serveArgs(sim, store));
        QTRY_VERIFY_WITH_TIMEOUT(readings(store) >= kept + 5, 20000);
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
        QStringList args = serveArgs(sim, store);
        // With HTTP, so that serve's own reader of the store opens beside its writer.
        args.replace(args.indexOf(QStringLiteral("--no-http")), QStringLiteral("--listen"));
        args.insert(args.indexOf(QStringLiteral("--listen")) + 1, QStringLiteral("127.0.0.1:0"));
        Bmsctl serve;
        serve.start(args);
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
        serve.start(serveArgs(sim, store));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += serve.process.readAllStandardError()).contains("sinks:"),
                                 20000);
        QVERIFY2(err.contains("no space left") && err.contains("goes on without the store"),
                 err.constData());
        QVERIFY(serve.process.state() == QProcess::Running);
        QVERIFY(QFile::remove(filler));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(store) && readings(store) >= 3, 30000);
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
