#pragma once

// `bmsctl serve` end to end, for the tests of serve and of each of its sinks: the real
// executable, reading simulated packs that the test's own event loop serves on real
// pseudo-terminals, with HOME and XDG_STATE_HOME in a temporary folder (the default store lands
// there). Standard error is collected as it comes, so a test waits for a line instead of a
// time. Use it from a Qt Test linked with bms_sim, built through bmstool_serve_test() in
// tests/service/CMakeLists.txt (which hands over the executable's path):
//
//     ServeRun serve;
//     SimulatedBms &pack = serve.addPack();
//     serve.start({"--no-http"});                       // --port for every pack, --interval 0.5
//     QVERIFY(serve.waitForLog(serve.packId(pack) + " on "));     // online
//     pack.pack.stateOfCharge = 10;                    // the next readings carry it
//     const BmsctlResult r = serve.stop();              // SIGTERM, waits for the exit
//     QCOMPARE(r.exitCode, 0);

#include "tests/cli/bmsctlrun.h"
#include "tools/bms-sim/simulatedbms.h"

#include <csignal>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class ServeRun
{
public:
    ServeRun() = default;
    ServeRun(const ServeRun &) = delete;
    ServeRun &operator=(const ServeRun &) = delete;
    ~ServeRun()
    {
        if (bmsctl.process.state() != QProcess::NotRunning) {
            bmsctl.process.kill();
            bmsctl.process.waitForFinished(5000);
        }
    }

    // A plugged simulated pack; serve is given its pty with --port.
    SimulatedBms &addPack()
    {
        m_packs.push_back(std::make_unique<SimulatedBms>());
        m_packs.back()->plug();
        return *m_packs.back();
    }
    // Its id in serve's log, topics and store: a pty has no serial number, so its port name.
    static QString packId(const SimulatedBms &sim)
    {
        return QStringLiteral("bms_pts_") + sim.portPath().section(QLatin1Char('/'), -1);
    }

    // Starts `bmsctl serve --port P... --interval S` followed by `extra`. Again after an end:
    // a restart, with the same home (and so the same default store).
    void start(const QStringList &extra = {}, double intervalS = 0.5)
    {
        m_err.clear();
        QStringList args{QStringLiteral("serve")};
        for (const auto &sim : m_packs)
            args << QStringLiteral("--port") << sim->portPath();
        args << QStringLiteral("--interval") << QString::number(intervalS);
        bmsctl.start(args + extra);
    }

    // Standard error of this run so far.
    QByteArray log()
    {
        m_err += bmsctl.process.readAllStandardError();
        return m_err;
    }
    // Waits, serving the packs meanwhile, until a line of standard error contains `text` (or
    // matches `pattern`); false at the deadline or when serve has ended.
    bool waitForLog(const QString &text, int timeoutMs = 10000)
    {
        return waitFor([&] { return log().contains(text.toUtf8()); }, timeoutMs);
    }
    bool waitForLog(const QRegularExpression &pattern, int timeoutMs = 10000)
    {
        return waitFor([&] { return pattern.match(QString::fromUtf8(log())).hasMatch(); },
                       timeoutMs);
    }
    bool running() const { return bmsctl.process.state() != QProcess::NotRunning; }

    // Sends `signalNumber` and waits for the end; the result's err holds the whole log.
    BmsctlResult stop(int signalNumber = SIGTERM, int timeoutMs = 15000)
    {
        if (running())
            ::kill(pid_t(bmsctl.process.processId()), signalNumber);
        return wait(timeoutMs);
    }
    // Waits for serve to end by itself (a refused start, say).
    BmsctlResult wait(int timeoutMs = 15000)
    {
        BmsctlResult r = bmsctl.wait(timeoutMs);
        m_err += r.err;
        r.err = m_err;
        return r;
    }

    Bmsctl bmsctl; // its env and home may be changed before start()

private:
    template<class Condition>
    bool waitFor(Condition condition, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (!running() || clock.elapsed() > timeoutMs)
                return condition();
            QTest::qWait(20);
        }
        return true;
    }

    std::vector<std::unique_ptr<SimulatedBms>> m_packs;
    QByteArray m_err;
};
