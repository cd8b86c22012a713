// serve --on-alarm: the user's command run for each alarm event, without a shell, one at a time,
// behind a bounded queue, within a time limit, its failures logged; driven with real processes.

#include "alarmhookfixture.h"
#include "service/alarmhook.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using service::AlarmHook;
using service::AlarmHookOptions;
using alarmhooktest::cellHighRaised;
using alarmhooktest::pack;
using alarmhooktest::staleCleared;

namespace {

bool alive(qint64 pid)
{
    // A child of a reaper that does not reap stays as a zombie: that is dead too.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = int(text.lastIndexOf(')'));
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

} // namespace

Q_DECLARE_METATYPE(monitor::AlarmEvent)

class tst_AlarmHook : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        logLines.clear();
    }

    // The command gets the event in its variables and as JSON on standard input, and its own
    // arguments exactly as given: nothing passes through a shell.
    void eventReachesTheCommandAsData_data()
    {
        QTest::addColumn<monitor::AlarmEvent>("event");
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("a raised cell alarm")
            << cellHighRaised()
            << QStringList{"BMS_CELL=3",
                           "BMS_LIMIT=4.15",
                           "BMS_MESSAGE=bms_a1b2: cell_high raised (critical): cell 3 at 4.162 V, "
                           "limit 4.15 V",
                           "BMS_PACK=bms_a1b2",
                           "BMS_PORT=/dev/ttyUSB0",
                           "BMS_QUANTITY=cell_voltage",
                           "BMS_RULE=cell_high",
                           "BMS_SEVERITY=critical",
                           "BMS_STATE=raised",
                           "BMS_TIME=2026-12-21T11:00:00.123Z",
                           "BMS_TIME_MS=1797850800123",
                           "BMS_UNIT=V",
                           "BMS_VALUE=4.162"}
            << QByteArray(R"({"cell":3,"limit":4.15,"message":"bms_a1b2: cell_high raised )"
                          R"((critical): cell 3 at 4.162 V, limit 4.15 V","pack":"bms_a1b2",)"
                          R"("port":"/dev/ttyUSB0","quantity":"cell_voltage","rule":"cell_high",)"
                          R"("severity":"critical","state":"raised",)"
                          R"("time":"2026-12-21T11:00:00.123Z","time_ms":1797850800123,)"
                          R"("unit":"V","value":4.162})");
        monitor::AlarmEvent cellCleared = cellHighRaised();
        cellCleared.raised = false;
        cellCleared.cell = 4;
        cellCleared.value = 4;
        cellCleared.limit = 4.1;
        cellCleared.extremeCell = 3;
        cellCleared.extremeValue = 4.05;
        QTest::newRow("a clear of the cell raised, another highest now")
            << cellCleared
            << QStringList{"BMS_CELL=4",
                           "BMS_LIMIT=4.1",
                           "BMS_MESSAGE=bms_a1b2: cell_high cleared: cell 4 at 4 V (highest now: "
                           "cell 3 at 4.05 V), limit 4.1 V",
                           "BMS_PACK=bms_a1b2",
                           "BMS_PORT=/dev/ttyUSB0",
                           "BMS_QUANTITY=cell_voltage",
                           "BMS_RULE=cell_high",
                           "BMS_SEVERITY=critical",
                           "BMS_STATE=cleared",
                           "BMS_TIME=2026-12-21T11:00:00.123Z",
                           "BMS_TIME_MS=1797850800123",
                           "BMS_UNIT=V",
                           "BMS_VALUE=4"}
            << QByteArray(R"({"cell":4,"limit":4.1,"message":"bms_a1b2: cell_high cleared: )"
                          R"(cell 4 at 4 V (highest now: cell 3 at 4.05 V), limit 4.1 V",)"
                          R"("pack":"bms_a1b2","port":"/dev/ttyUSB0","quantity":"cell_voltage",)"
                          R"("rule":"cell_high","severity":"critical","state":"cleared",)"
                          R"("time":"2026-12-21T11:00:00.123Z","time_ms":1797850800123,)"
                          R"("unit":"V","value":4})");
        QTest::newRow("a cleared alarm of no cell")
            << staleCleared()
            << QStringList{"BMS_CELL=",
                           "BMS_LIMIT=2",
                           "BMS_MESSAGE=bms_a1b2: stale cleared: 0 s, limit 2 s",
                           "BMS_PACK=bms_a1b2",
                           "BMS_PORT=/dev/ttyUSB0",
                           "BMS_QUANTITY=stale",
                           "BMS_RULE=stale",
                           "BMS_SEVERITY=warning",
                           "BMS_STATE=cleared",
                           "BMS_TIME=2026-12-21T11:01:00.000Z",
                           "BMS_TIME_MS=1797850860000",
                           "BMS_UNIT=s",
                           "BMS_VALUE=0"}
            << QByteArray(R"({"cell":null,"limit":2,"message":"bms_a1b2: stale cleared: 0 s, )"
                          R"(limit 2 s","pack":"bms_a1b2","port":"/dev/ttyUSB0",)"
                          R"("quantity":"stale","rule":"stale","severity":"warning",)"
                          R"("state":"cleared","time":"2026-12-21T11:01:00.000Z",)"
                          R"("time_ms":1797850860000,"unit":"s","value":0})");
    }
    void eventReachesTheCommandAsData()
    {
        QFETCH(monitor::AlarmEvent, event);
        QFETCH(QStringList, variables);
        QFETCH(QByteArray, json);

        const QString out = dir.filePath("out");
        const QString script = writeScript("record",
                                           "#!/bin/sh\n"
                                           "env | grep '^BMS_' | sort > \"$1.env\"\n"
                                           "cat > \"$1.json\"\n"
                                           "out=$1\n"
                                           "shift\n"
                                           "for a in \"$@\"; do echo \"$a\"; done > "
                                           "\"$out.args\"\n");
        const QStringList tricky{"$(touch " + dir.filePath("pwned") + ")", "a b; touch x", "*"};
        AlarmHook hook(options(script, QStringList{out} + tricky));
        hook.alarm(pack(), event);
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 10000);
        QCOMPARE(hook.failed(), qint64(0));

        QCOMPARE(QString::fromUtf8(readFile(out + ".env")).split('\n', Qt::SkipEmptyParts),
                 variables);
        const QJsonObject got = QJsonDocument::fromJson(readFile(out + ".json")).object();
        QCOMPARE(got, QJsonDocument::fromJson(json).object());
        QCOMPARE(QString::fromUtf8(readFile(out + ".args")).split('\n', Qt::SkipEmptyParts),
                 tricky);
        QVERIFY(!QFile::exists(dir.filePath("pwned")));
        QVERIFY(logLines.isEmpty());
    }

    // The reader's calls return at once and its event loop keeps its pace while a slow command
    // runs.
    void slowCommandDoesNotDelayReadings()
    {
        AlarmHook hook(options("/bin/sleep", {"30"}));
        int ticks = 0;
        QTimer pace;
        connect(&pace, &QTimer::timeout, [&ticks] { ++ticks; });
        pace.start(50);

        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i) {
            hook.alarm(pack(), cellHighRaised());
            hook.reading(pack(), service::PackReading(), monitor::EnergyTotals());
        }
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(hook.running());
        QCOMPARE(hook.queued(), 9);

        QTest::qWait(2000);
        // 40 ticks at the timer's pace; a loop blocked by the command would see almost none.
        QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
        QCOMPARE(hook.finished(), qint64(0));
    }

    // A command past its time limit is stopped with what it started, logged once.
    void commandPastItsTimeLimitIsStopped()
    {
        const QString pidFile = dir.filePath("child.pid");
        const QString script = writeScript("hang",
                                           "#!/bin/sh\n"
                                           "sleep 60 &\n"
                                           "echo $! > \"$1\"\n"
                                           "wait\n");
        AlarmHookOptions o = options(script, {pidFile});
        o.timeLimitMs = 500;
        o.killGraceMs = 500;
        AlarmHook hook(o);
        hook.alarm(pack(), cellHighRaised());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile) && !readFile(pidFile).isEmpty(), 10000);
        const qint64 child = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(child > 0);
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 10000);
        QCOMPARE(hook.failed(), qint64(1));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(child), 10000);
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines[0].contains("took longer than 0.5 s and was stopped for cell_high "
                                      "raised on bms_a1b2"),
                 qPrintable(logLines[0]));
    }

    // The group is killed after the grace whatever its leader did: a child that ignores SIGTERM
    // does not outlive a leader that went on it, and a job a command left in the background
    // when it exited at once does not outlive the run.
    void leftoversOfARunAreStopped_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<qint64>("failed");
        QTest::newRow("a child ignoring SIGTERM, its leader stopped by it")
            << QByteArray("#!/bin/sh\n"
                          "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 1; done' "
                          "\"$1\" &\n"
                          "wait\n")
            << 500 << qint64(1);
        QTest::newRow("a background job of a command that exits at once")
            << QByteArray("#!/bin/sh\n"
                          "sleep 60 &\n"
                          "echo $! > \"$1\"\n"
                          "exit 0\n")
            << 10000 << qint64(0);
    }
    void leftoversOfARunAreStopped()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, timeLimitMs);
        QFETCH(qint64, failed);
        const QString pidFile = dir.filePath("left.pid");
        QFile::remove(pidFile);
        AlarmHookOptions o = options(writeScript("leaves", script), {pidFile});
        o.timeLimitMs = timeLimitMs;
        o.killGraceMs = 500;
        AlarmHook hook(o);
        hook.alarm(pack(), cellHighRaised());
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(pidFile).trimmed().isEmpty(), 10000);
        const qint64 left = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(left > 0);
        const auto reap = qScopeGuard([left] { ::kill(pid_t(left), SIGKILL); });
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 10000);
        QCOMPARE(hook.failed(), failed);
        QTRY_VERIFY_WITH_TIMEOUT(!alive(left), 10000);
    }

    // The command starts with nothing of serve's: no descriptor beyond the standard three (a
    // socket pair without close-on-exec stands for libmosquitto's and the broker's), and only
    // PATH, HOME, LANG and TZ of its environment beside the event's variables.
    void commandInheritsNothingOfServe()
    {
        int pair[2] = {-1, -1};
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const auto closePair = qScopeGuard([&pair] {
            ::close(pair[0]);
            ::close(pair[1]);
        });
        qputenv("BMSCTL_MQTT_PASSWORD", "secret");
        qputenv("LANG", "de_DE.UTF-8");
        qputenv("TZ", "Europe/Berlin");
        const auto unset = qScopeGuard([] {
            qunsetenv("BMSCTL_MQTT_PASSWORD");
            qunsetenv("LANG");
            qunsetenv("TZ");
        });
        const QString out = dir.filePath("inherited");
        const QString script = writeScript("inherits",
                                           "#!/bin/sh\n"
                                           "env > \"$1.env\"\n"
                                           "for f in /proc/$$/fd/*; do readlink \"$f\"; done "
                                           "> \"$1.fds\"\n"
                                           "exit 0\n");
        AlarmHook hook(options(script, {out}));
        hook.alarm(pack(), cellHighRaised());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(1), 10000);
        QVERIFY2(hook.failed() == 0, qPrintable(logLines.join('\n')));

        const QString fds = QString::fromUtf8(readFile(out + ".fds"));
        QVERIFY2(!fds.contains(QLatin1String("socket:")), qPrintable(fds));
        QStringList others;
        for (const QString &line : QString::fromUtf8(readFile(out + ".env")).split('\n')) {
            const QString name = line.section(QLatin1Char('='), 0, 0);
            if (!name.isEmpty() && !name.startsWith(QLatin1String("BMS_")))
                others << line;
        }
        others.removeIf([](const QString &line) { return line.startsWith(QLatin1String("PWD=")); });
        others.sort();
        QStringList expected{"LANG=de_DE.UTF-8", "PATH=" + qEnvironmentVariable("PATH"),
                             "TZ=Europe/Berlin"};
        if (qEnvironmentVariableIsSet("HOME"))
            expected << "HOME=" + qEnvironmentVariable("HOME");
        expected.sort();
        QCOMPARE(others, expected);
    }

    // A failing command: one line with what it said, quiet while it keeps failing, one line
    // when it works again.
    void failingCommandIsLoggedOncePerOutage()
    {
        const QString flag = dir.filePath("works");
        const QString script = writeScript("flaky",
                                           "#!/bin/sh\n"
                                           "cat > /dev/null\n"
                                           "[ -e \"$1\" ] && exit 0\n"
                                           "echo 'curl: (6) Could not resolve host' >&2\n"
                                           "exit 6\n");
        AlarmHook hook(options(script, {flag}));
        hook.alarm(pack(), cellHighRaised());
        hook.alarm(pack(), staleCleared());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(2), 10000);
        QCOMPARE(hook.failed(), qint64(2));
        QCOMPARE(logLines,
                 QStringList{script
                             + " exited with status 6 for cell_high raised on bms_a1b2 (it "
                               "said: curl: (6) Could not resolve host); further failures "
                               "are counted until it works again"});

        QFile(flag).open(QIODevice::WriteOnly);
        hook.alarm(pack(), cellHighRaised());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(3), 10000);
        QCOMPARE(logLines.size(), 2);
        QCOMPARE(logLines[1], script + " works again (2 runs failed before)");
    }

    void commandThatCannotStartIsLogged()
    {
        AlarmHook hook(options(dir.filePath("no-such-program"), {}));
        hook.alarm(pack(), cellHighRaised());
        hook.alarm(pack(), cellHighRaised());
        QTRY_COMPARE_WITH_TIMEOUT(hook.finished(), qint64(2), 10000);
        QCOMPARE(hook.failed(), qint64(2));
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines[0].contains("could not be started"), qPrintable(logLines[0]));
    }

    // 1,000 events while a command runs: the queue stays at its limit, the rest are counted as
    // dropped and said once; stop() ends within its grace and calls done once.
    void burstIsBoundedAndCounted()
    {
        AlarmHookOptions o = options("/bin/sleep", {"30"});
        o.queueLimit = 64;
        o.stopGraceMs = 300;
        AlarmHook hook(o);
        for (int i = 0; i < 1000; ++i)
            hook.alarm(pack(), cellHighRaised());
        QVERIFY(hook.running());
        QCOMPARE(hook.queued(), 64);
        QCOMPARE(hook.dropped(), qint64(1000 - 1 - 64));
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines[0].startsWith("64 events wait for /bin/sleep to finish"),
                 qPrintable(logLines[0]));

        int done = 0;
        QElapsedTimer clock;
        clock.start();
        hook.stop([&done] { ++done; });
        QTRY_COMPARE_WITH_TIMEOUT(done, 1, 10000);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(hook.dropped(), qint64(1000 - 1));
        QVERIFY(!hook.running());
        hook.alarm(pack(), cellHighRaised());
        QVERIFY(!hook.running());
        QTest::qWait(100);
        QCOMPARE(done, 1);
    }

    // What is queued at stop() still runs when it fits in the grace.
    void stopRunsWhatIsQueuedFirst()
    {
        AlarmHook hook(options("/bin/true", {}));
        for (int i = 0; i < 3; ++i)
            hook.alarm(pack(), cellHighRaised());
        int done = 0;
        hook.stop([&done] { ++done; });
        QTRY_COMPARE_WITH_TIMEOUT(done, 1, 10000);
        QCOMPARE(hook.finished(), qint64(3));
        QCOMPARE(hook.dropped(), qint64(0));
    }

private:
    AlarmHookOptions options(const QString &program, const QStringList &arguments)
    {
        AlarmHookOptions o;
        o.program = program;
        o.arguments = arguments;
        o.log = [this](const QString &line) { logLines << line; };
        return o;
    }

    QString writeScript(const QString &name, const QByteArray &text)
    {
        return alarmhooktest::writeScript(QDir(dir.path()), name, text);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QStringList logLines;
};

QTEST_GUILESS_MAIN(tst_AlarmHook)
#include "tst_alarmhook.moc"
