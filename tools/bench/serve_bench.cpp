// What bmsctl serve costs per pack: simulated packs on pseudo-terminals in this process, bmsctl
// serve as its own process with its store in a temporary folder and HTTP on a free loopback
// port, and the store read back with sqlite3 for the readings it kept.
//
//   serve_bench [--packs 20] [--seconds 300] [--interval 2] [--bmsctl PATH]
//               [--python-exporter SCRIPT] [--exporter-sqlite] [--no-exporter]
//
// Reports readings stored against expected over the measured window (after every pack is
// online), serve's resident memory at the window's start and end, and its CPU time per pack.
// Then, on the same pseudo-terminals with the same interval and timeout and over a window as
// long, a minimal Python exporter (pyserial, one request per pack per interval, /metrics) is
// measured alike, and the two CPU times are set side by side.

#include "packrun.h"
#include "procstat.h"
#include "simulatedbms.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Readings kept in the store from fromMs on (sqlite3, read-only; -1 when it cannot be read).
qint64 storedReadings(const QString &store, qint64 fromMs, qint64 toMs)
{
    QProcess sqlite;
    sqlite.start("sqlite3", {"-readonly", store,
                             QStringLiteral("SELECT count(*) FROM readings WHERE time_ms >= %1 "
                                            "AND time_ms < %2")
                                 .arg(fromMs)
                                 .arg(toMs)});
    if (!sqlite.waitForFinished(30000) || sqlite.exitCode() != 0)
        return -1;
    return sqlite.readAllStandardOutput().trimmed().toLongLong();
}

// CPU seconds (the scheduler's count of its threads) and resident memory of a running process
// over the next `seconds`.
struct Cost
{
    double cpuS = 0;
    double elapsedS = 0;
    qint64 rssStartKib = 0;
    qint64 rssEndKib = 0;
};

Cost measure(QProcess &process, int seconds)
{
    Cost cost;
    const qint64 pid = process.processId();
    cost.rssStartKib = residentKib(pid);
    const qint64 cpuStart = cpuNs(pid);
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < qint64(seconds) * 1000 && process.state() == QProcess::Running)
        QTest::qWait(200);
    cost.elapsedS = window.elapsed() / 1000.0;
    cost.rssEndKib = residentKib(pid);
    cost.cpuS = (cpuNs(pid) - cpuStart) / 1e9;
    return cost;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    PackRun run;
    parser.addOption({"python-exporter", "The minimal Python exporter to compare with.", "SCRIPT",
                      QStringLiteral(MINIMAL_EXPORTER)});
    parser.addOption({"python", "The Python that runs it (with pyserial).", "PATH",
                      QStringLiteral("/usr/bin/python3")});
    parser.addOption({"exporter-sqlite", "The exporter also writes each reading into SQLite."});
    parser.addOption({"no-exporter", "Measure serve alone."});
    if (!parsePackRun(app, parser, "serve_bench", 20, "serve's", QStringLiteral("2"),
                      QStringLiteral(BMSCTL_PATH), run))
        return 2;
    const int packs = run.packs;
    const int seconds = run.seconds;
    const double interval = run.interval;

    QTemporaryDir dir;
    const QString store = dir.filePath("history.sqlite");
    std::vector<std::unique_ptr<SimulatedBms>> sims;
    QStringList args{"serve", "--interval", QString::number(interval), "--store", store,
                     "--listen", "127.0.0.1:0"};
    for (int i = 0; i < packs; ++i) {
        sims.push_back(std::make_unique<SimulatedBms>());
        if (!sims.back()->plug()) {
            std::fprintf(stderr, "serve_bench: no pseudo-terminal for pack %d\n", i + 1);
            return 1;
        }
        args << "--port" << sims.back()->portPath();
    }

    QProcess bmsctl;
    QByteArray log;
    qint64 online = 0;
    QObject::connect(&bmsctl, &QProcess::readyReadStandardError, [&] {
        const QByteArray more = bmsctl.readAllStandardError();
        online += more.count(": online\n");
        log += more;
    });
    QElapsedTimer warmUp;
    warmUp.start();
    bmsctl.start(parser.value("bmsctl"), args);
    if (!bmsctl.waitForStarted(5000)) {
        std::fprintf(stderr, "serve_bench: bmsctl did not start\n");
        return 1;
    }
    const qint64 pid = bmsctl.processId();
    while (online < packs && warmUp.elapsed() < 60000 && bmsctl.state() == QProcess::Running)
        QTest::qWait(50);
    std::printf("packs online: %lld of %d after %lld ms\n", online, packs, warmUp.elapsed());
    QTest::qWait(3000); // past the first readings and the settings reads

    const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
    const Cost serve = measure(bmsctl, seconds);
    const double elapsedS = serve.elapsedS;
    const qint64 toMs = QDateTime::currentMSecsSinceEpoch();

    ::kill(pid_t(pid), SIGTERM);
    bmsctl.waitForFinished(15000);
    const qint64 stored = storedReadings(store, fromMs, toMs);
    const double cpuS = serve.cpuS;
    const double expected = packs * elapsedS / interval;
    std::printf("window: %.1f s, %d packs at %.3g s\n", elapsedS, packs, interval);
    std::printf("readings stored: %lld, %.0f expected (%.2f %%)\n", stored, expected,
                100.0 * double(stored) / expected);
    std::printf("serve resident memory: %lld KiB at the start, %lld KiB at the end\n",
                serve.rssStartKib, serve.rssEndKib);
    std::printf("serve CPU: %.3f s in all, %.4f %% of one core per pack\n", cpuS,
                100.0 * cpuS / elapsedS / packs);
    std::printf("serve exit status after SIGTERM: %d\n", bmsctl.exitCode());
    if (bmsctl.exitCode() != 0)
        std::fprintf(stderr, "%s", log.constData());
    if (parser.isSet("no-exporter"))
        return 0;

    // The same ptys, the same request each interval, the timeout serve uses.
    QStringList exporterArgs{parser.value("python-exporter"), "--interval",
                             QString::number(interval), "--timeout",
                             QString::number(qBound(0.1, interval * 0.9, 1.0))};
    QTemporaryDir exporterDir;
    if (parser.isSet("exporter-sqlite"))
        exporterArgs << "--sqlite" << exporterDir.filePath("readings.sqlite");
    for (const auto &sim : sims)
        exporterArgs << sim->portPath();
    QProcess exporter;
    exporter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    exporter.start(parser.value("python"), exporterArgs);
    if (!exporter.waitForStarted(5000) || !exporter.waitForReadyRead(30000)) {
        std::fprintf(stderr, "serve_bench: the Python exporter did not start\n");
        return 1;
    }
    QTest::qWait(3000 + int(interval * 1000));
    const Cost python = measure(exporter, seconds);
    exporter.kill();
    exporter.waitForFinished(5000);
    std::printf("python exporter%s: %.3f s CPU in %.1f s, %.4f %% of one core per pack, "
                "%lld KiB resident\n",
                parser.isSet("exporter-sqlite") ? " (with SQLite)" : "", python.cpuS,
                python.elapsedS, 100.0 * python.cpuS / python.elapsedS / packs,
                python.rssEndKib);
    const double servePerS = cpuS / elapsedS, pythonPerS = python.cpuS / python.elapsedS;
    std::printf("serve / python CPU: %.2f\n", pythonPerS > 0 ? servePerS / pythonPerS : 0.0);
    return 0;
}
