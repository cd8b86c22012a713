// Each default alarm rule driven across its limit and back on a simulated pack, through the
// reader, to the user's command: the variables it is run with, raise and clear, one run each.

#include "fleet.h"
#include "service/alarmhook.h"
#include "service/log.h"
#include "service/reader.h"

#include <functional>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr double IntervalS = 0.5;

// The defaults' hold times shortened to a second, so that a run takes seconds, not minutes.
const QByteArray Rules = R"({"format": "bmstool-alarms", "version": 1, "rules": [
  {"id": "cell_high", "for": 1}, {"id": "cell_low", "for": 1}, {"id": "cell_spread", "for": 1},
  {"id": "temp_high", "for": 1}, {"id": "temp_low", "for": 1}, {"id": "soc_low", "for": 1}]})";

// Records every run: one line of its variables, and its standard input.
const QByteArray Script = "#!/bin/sh\n"
                          "printf '%s %s %s %s cell=%s value=%s limit=%s\\n' \"$BMS_PACK\" "
                          "\"$BMS_RULE\" \"$BMS_STATE\" \"$BMS_SEVERITY\" \"$BMS_CELL\" "
                          "\"$BMS_VALUE\" \"$BMS_LIMIT\" >> \"$1/runs\"\n"
                          "cat >> \"$1/events\"\n";

using Change = std::function<void(SimulatedBms &)>;

// Every cell at `millivolts`, cell `index` at `oneMillivolts`.
void cells(SimulatedBms &sim, quint16 millivolts, int index, quint16 oneMillivolts)
{
    for (quint16 &mv : sim.pack.cellMillivolts)
        mv = millivolts;
    sim.pack.cellMillivolts[index] = oneMillivolts;
}

} // namespace

class tst_AlarmCommand : public QObject
{
    Q_OBJECT

private slots:
    void defaultRuleRaisedAndClearedRunsTheCommand_data()
    {
        QTest::addColumn<Change>("bad");
        QTest::addColumn<Change>("good");
        QTest::addColumn<QStringList>("runs");

        const Change restore = [](SimulatedBms &sim) { sim.pack = SimulatedBms::defaultPack(); };
        // The simulated pack: cells 3.301, 3.299, 3.305, 3.302 V, 25.3 °C, 75 %; its settings:
        // 2.8 to 4.2 V a cell, -20 to 60 °C.
        // Every cell moves, one a little further, so that the spread stays out of it.
        QTest::newRow("cell_high")
            << Change([](SimulatedBms &sim) { cells(sim, 4160, 2, 4170); }) << restore
            << QStringList{"cell_high raised critical cell=3 value=4.17 limit=4.15",
                           "cell_high cleared critical cell=3 value=3.305 limit=4.1"};
        QTest::newRow("cell_low") << Change([](SimulatedBms &sim) { cells(sim, 2860, 1, 2850); })
                                  << restore
                                  << QStringList{
                                         "cell_low raised critical cell=2 value=2.85 limit=2.9",
                                         "cell_low cleared critical cell=2 value=3.299 limit=3"};
        QTest::newRow("cell_spread")
            << Change([](SimulatedBms &sim) { sim.pack.cellMillivolts[0] = 3240; }) << restore
            << QStringList{"cell_spread raised warning cell= value=0.065 limit=0.05",
                           "cell_spread cleared warning cell= value=0.006 limit=0.03"};
        QTest::newRow("temp_high")
            << Change([](SimulatedBms &sim) { sim.pack.temperatureDeci = 560; }) << restore
            << QStringList{"temp_high raised critical cell= value=56 limit=55",
                           "temp_high cleared critical cell= value=25.3 limit=52"};
        QTest::newRow("temp_low")
            << Change([](SimulatedBms &sim) { sim.pack.temperatureDeci = -160; }) << restore
            << QStringList{"temp_low raised critical cell= value=-16 limit=-15",
                           "temp_low cleared critical cell= value=25.3 limit=-12"};
        QTest::newRow("soc_low") << Change([](SimulatedBms &sim) { sim.pack.stateOfCharge = 15; })
                                 << restore
                                 << QStringList{"soc_low raised warning cell= value=15 limit=20",
                                                "soc_low cleared warning cell= value=75 limit=25"};
        // The value of a stale raise is the time since the last valid reply, whatever it is.
        QTest::newRow("stale") << Change([](SimulatedBms &sim) { sim.faults.silent = true; })
                               << Change([](SimulatedBms &sim) { sim.faults.silent = false; })
                               << QStringList{"stale raised warning cell= value=* limit=1.25",
                                              "stale cleared warning cell= value=0 limit=0.5"};
    }
    void defaultRuleRaisedAndClearedRunsTheCommand()
    {
        QFETCH(Change, bad);
        QFETCH(Change, good);
        QFETCH(QStringList, runs);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath("record");
        {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(Script);
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QStringList logLines;
        service::setLogHandler([&logLines](const QString &line) { logLines << line; });
        const auto restoreLog = qScopeGuard([] { service::setLogHandler({}); });

        Fleet fleet;
        SimulatedBms &sim = fleet.add("DRIVE1");
        service::ReaderOptions options;
        options.intervalS = IntervalS;
        QStringList problems;
        QVERIFY2(monitor::parseRuleFile(Rules, options.alarmChanges, problems),
                 qPrintable(problems.join('\n')));
        service::AlarmHookOptions hookOptions;
        hookOptions.program = script;
        hookOptions.arguments = {dir.path()};
        service::AlarmHook hook(hookOptions);
        service::Reader reader(options);
        reader.addSink(&hook);
        reader.start();
        QTRY_VERIFY_WITH_TIMEOUT(
            !reader.alarmRules("bms_drive1").isEmpty() && reader.isOnline("bms_drive1"), 10000);

        const auto recorded = [&dir] {
            QFile file(dir.filePath("runs"));
            if (!file.open(QIODevice::ReadOnly))
                return QStringList();
            return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        };
        const QString prefix = QStringLiteral("bms_drive1 ");
        bad(sim);
        QTRY_COMPARE_WITH_TIMEOUT(recorded().size(), 1, 15000);
        good(sim);
        QTRY_COMPARE_WITH_TIMEOUT(recorded().size(), 2, 15000);
        QTest::qWait(1500); // three readings more, and no event more: no flapping
        reader.stop();

        const QStringList got = recorded();
        QCOMPARE(got.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(
                QRegularExpression::escape(prefix + runs[i]).replace("\\*", "[0-9.]+")));
            QVERIFY2(pattern.match(got[i]).hasMatch(), qPrintable(got[i]));
        }
        // The same events as JSON on the command's standard input, one object per run.
        QFile events(dir.filePath("events"));
        QVERIFY(events.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = events.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject raised = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(raised.value("state").toString(), QStringLiteral("raised"));
        QCOMPARE(raised.value("pack").toString(), QStringLiteral("bms_drive1"));
        QCOMPARE(raised.value("port").toString(), sim.portPath());
        QCOMPARE(hook.failed(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(tst_AlarmCommand)
#include "tst_alarmcommand.moc"
