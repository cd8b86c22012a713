// bmsctl serve --on-alarm end to end: the user's command run by the real executable for the
// events of a simulated pack, a command that cannot be run refused before any pack is asked,
// and a clean stop while a slow command runs.

#include "serverun.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content,
                  bool executable = false)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    if (executable)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file.fileName();
}

const QByteArray SocAtOnce = R"({"format": "bmstool-alarms", "version": 1, "rules": [
  {"id": "soc_low", "for": 0}]})";

} // namespace

class tst_ServeOnAlarm : public QObject
{
    Q_OBJECT

private slots:
    void commandRunsForEachEvent()
    {
        QTemporaryDir dir;
        const QString script = writeFile(dir, "notify",
                                         "#!/bin/sh\n"
                                         "echo \"$1 $BMS_PACK $BMS_RULE $BMS_STATE $BMS_VALUE\" "
                                         ">> \"$2\"\n",
                                         true);
        const QString runs = dir.filePath("runs");
        ServeRun serve;
        SimulatedBms &sim = serve.addPack();
        sim.pack.stateOfCharge = 10;
        const QString id = ServeRun::packId(sim);
        serve.start({"--no-http", "--alarms", writeFile(dir, "alarms.json", SocAtOnce),
                     "--on-alarm", script, "--on-alarm-arg", "-x y", "--on-alarm-arg", runs});
        QVERIFY2(serve.waitForLog(id + ": alarm soc_low raised"), serve.log().constData());
        sim.pack.stateOfCharge = 30;
        QVERIFY2(serve.waitForLog(id + ": alarm soc_low cleared"), serve.log().constData());
        QTRY_COMPARE_WITH_TIMEOUT(readLines(runs).size(), 2, 10000);
        const BmsctlResult r = serve.stop();
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(readLines(runs),
                 (QStringList{"-x y " + id + " soc_low raised 10",
                              "-x y " + id + " soc_low cleared 30"}));
        QVERIFY2(!r.err.contains("serve: on-alarm:"), r.err.constData());
    }

    void commandThatCannotRunIsRefusedAtStart()
    {
        ServeRun serve;
        SimulatedBms &sim = serve.addPack();
        serve.start({"--no-http", "--on-alarm", "no-such-notifier-here"});
        const BmsctlResult r = serve.wait(10000);
        QVERIFY2(r.finished, "serve kept running");
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("serve: --on-alarm no-such-notifier-here: not found in PATH"),
                 r.err.constData());
        QCOMPARE(r.err.trimmed().count('\n'), 0);
        QVERIFY(sim.received().isEmpty());
    }

    // SIGTERM while the command hangs: serve stops it and ends within its grace, exit 0, with a
    // line that says what was not run.
    void stopEndsASlowCommand()
    {
        QTemporaryDir dir;
        const QString started = dir.filePath("started");
        const QString script = writeFile(dir, "hang",
                                         "#!/bin/sh\n"
                                         "touch \"$1\"\n"
                                         "exec sleep 60\n",
                                         true);
        ServeRun serve;
        SimulatedBms &sim = serve.addPack();
        sim.pack.stateOfCharge = 10;
        serve.start({"--no-http", "--alarms", writeFile(dir, "alarms.json", SocAtOnce),
                     "--on-alarm", script, "--on-alarm-arg", started});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 10000);
        QElapsedTimer clock;
        clock.start();
        const BmsctlResult r = serve.stop();
        QVERIFY2(r.finished, r.err.constData());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(r.err.contains("on-alarm: stopping: 1 running command stopped"),
                 r.err.constData());
    }

    // Events still queued at a stop are kept in the store as not delivered, listed so by
    // bmsctl alarms, and run once by the next start, which marks them delivered.
    void eventsQueuedAtAStopAreRunByTheNextStart()
    {
        QTemporaryDir dir;
        const QString runs = dir.filePath("runs");
        const QString hold = dir.filePath("hold");
        const QString script = writeFile(dir, "notify",
                                         "#!/bin/sh\n"
                                         "echo \"$BMS_RULE $BMS_STATE $BMS_TIME_MS\" >> \"$1\"\n"
                                         "[ -e \"$2\" ] && exec sleep 60\n"
                                         "exit 0\n",
                                         true);
        QFile(hold).open(QIODevice::WriteOnly);
        ServeRun serve;
        SimulatedBms &sim = serve.addPack();
        const QString id = ServeRun::packId(sim);
        const QString store = serve.bmsctl.home.filePath("packs.sqlite");
        const QStringList args{"--no-http", "--store", store,
                               "--alarms", writeFile(dir, "alarms.json", SocAtOnce),
                               "--on-alarm", script, "--on-alarm-arg", runs,
                               "--on-alarm-arg", hold};
        // The first run hangs; the three events after it wait in the queue.
        sim.pack.stateOfCharge = 10;
        serve.start(args);
        for (int events = 1; events <= 4; ++events) {
            QTRY_VERIFY2_WITH_TIMEOUT(serve.log().count(": alarm soc_low ") >= events,
                                      serve.log().constData(), 10000);
            if (events < 4)
                sim.pack.stateOfCharge = events % 2 ? 30 : 10;
        }
        QTRY_COMPARE_WITH_TIMEOUT(readLines(runs).size(), 1, 10000);
        BmsctlResult r = serve.stop();
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains("1 running command stopped, 3 queued events not run; the store "
                                "keeps them as not delivered"),
                 r.err.constData());

        const auto listed = [&] {
            QStringList states;
            const BmsctlResult list
                = serve.bmsctl.run({"alarms", "--store", store, "--format", "jsonl"});
            for (const QByteArray &line : list.out.split('\n')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (!event.isEmpty())
                    states << event.value("state").toString() + ": "
                            + event.value("command").toString();
            }
            return states;
        };
        QCOMPARE(listed(), (QStringList{"raised: failed", "cleared: not delivered",
                                        "raised: not delivered", "cleared: not delivered"}));
        const BmsctlResult text = serve.bmsctl.run({"alarms", "--store", store});
        QCOMPARE(text.out.count("not delivered"), 3);
        QVERIFY2(text.out.startsWith("TIME"), text.out.constData());
        QVERIFY(text.out.split('\n').first().endsWith("COMMAND"));

        // Run once, in their order, with the times they were raised and cleared at.
        QFile::remove(hold);
        const QStringList before = readLines(runs);
        sim.pack.stateOfCharge = 60;
        serve.start(args);
        QVERIFY2(serve.waitForLog("3 events the last run did not deliver: 3 run now"),
                 serve.log().constData());
        QTRY_COMPARE_WITH_TIMEOUT(readLines(runs).size(), 4, 10000);
        QCOMPARE(serve.stop().exitCode, 0);
        QCOMPARE(listed(), (QStringList{"raised: failed", "cleared: delivered",
                                        "raised: delivered", "cleared: delivered"}));
        const QStringList after = readLines(runs).mid(1);
        QCOMPARE(after.size(), 3);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(after[i].startsWith(i == 1 ? "soc_low raised " : "soc_low cleared "),
                     qPrintable(after.join('|')));
        QVERIFY(after[0].section(' ', 2).toLongLong() < after[1].section(' ', 2).toLongLong());

        // Delivered is delivered: the next start runs nothing again.
        serve.start(args);
        QVERIFY(serve.waitForLog(id + " on "));
        r = serve.stop();
        QVERIFY2(!r.err.contains("did not deliver"), r.err.constData());
        QCOMPARE(readLines(runs).size(), 4);
    }

private:
    static QStringList readLines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

QTEST_GUILESS_MAIN(tst_ServeOnAlarm)
#include "tst_serveonalarm.moc"
