#pragma once

// Runs the bmsctl executable as a user would, while the test's own event loop keeps serving the
// simulated BMS on the other end of its pseudo-terminal.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

struct BmsctlResult
{
    bool finished = false; // false: still running at the deadline (and killed)
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// One bmsctl process. The environment starts from the test's own, with XDG_STATE_HOME and HOME
// in a temporary folder so that nothing reaches the real user's files.
class Bmsctl
{
public:
    Bmsctl()
    {
        env = QProcessEnvironment::systemEnvironment();
        if (home.isValid()) {
            env.insert(QStringLiteral("HOME"), home.path());
            env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
            // Nor the packaged service's store of this machine.
            env.insert(QStringLiteral("BMSCTL_SERVICE_STORE"),
                       home.filePath(QStringLiteral("service/history.sqlite")));
        }
        env.remove(QStringLiteral("BMSCTL_MQTT_PASSWORD"));
    }

    static QString program() { return QStringLiteral(BMSCTL_PATH); }
    QString stateDir() const { return home.filePath(QStringLiteral("state")); }

    // Starts bmsctl; the test drives the event loop while it runs (wait(), QTRY_*).
    void start(const QStringList &arguments, const QByteArray &input = QByteArray())
    {
        process.setProcessEnvironment(env);
        process.start(program(), arguments);
        if (!input.isNull()) {
            process.waitForStarted();
            process.write(input);
            process.closeWriteChannel();
        }
    }

    // Waits for the end, serving events meanwhile; kills it at the deadline.
    BmsctlResult wait(int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (process.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        BmsctlResult result;
        result.finished = process.state() == QProcess::NotRunning;
        if (!result.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    BmsctlResult run(const QStringList &arguments, const QByteArray &input = QByteArray(),
                     int timeoutMs = 20000)
    {
        start(arguments, input);
        return wait(timeoutMs);
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QProcess process;
};
