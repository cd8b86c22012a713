// bmsctl alarms --check: a rule file checked as serve reads it, and the rules it gives a pack
// whose settings come from a saved profile or from the simulated pack itself.

#include "bmsctlrun.h"
#include "tools/bms-sim/simulatedbms.h"

#include <sys/stat.h>

#include <QFile>
#include <QtTest>

namespace {

const QByteArray Rules = R"({
  "format": "bmstool-alarms",
  "version": 1,
  "rules": [
    {"id": "cell_high", "for": 30},
    {"id": "soc_low", "enabled": false},
    {"id": "pack_low", "quantity": "pack_voltage", "direction": "below", "set": 12,
     "clear": 12.4, "for": 30, "severity": "critical"}
  ]
}
)";

// A pack whose limits differ from every default of the simulator's.
bms::ConfigRecord packSettings()
{
    bms::ConfigRecord c = SimulatedBms::defaultConfig();
    c.overVoltageMv = 4250;
    c.underVoltageMv = 3000;
    c.tempUpperDeci = 655;
    c.tempLowerDeci = -100;
    return c;
}

const QByteArray ExpectedTable
    = "RULE          QUANTITY         RAISED      CLEARED    FOR   SEVERITY\n"
      "cell_high     cell_voltage     >= 4.2 V    < 4.15 V   30 s  critical\n"
      "cell_low      cell_voltage     <= 3.1 V    > 3.2 V    10 s  critical\n"
      "cell_spread   cell_spread      >= 0.05 V   < 0.03 V   60 s  warning\n"
      "temp_high     temperature      >= 60.5 °C  < 57.5 °C  10 s  critical\n"
      "temp_low      temperature      <= -5 °C    > -2 °C    10 s  critical\n"
      "soc_low       soc              off\n"
      "stale         stale            >= 5 s      < 2 s      0 s   warning\n"
      "weak_cell     weak_cell        >= 1.25 ×   < 1.15 ×   0 s   warning\n"
      "soc_drift     soc_drift        >= 10 %     < 5 %      60 s  warning\n"
      "capacity_low  state_of_health  <= 80 %     > 82 %     0 s   warning\n"
      "pack_low      pack_voltage     <= 12 V     > 12.4 V   30 s  critical\n";

} // namespace

class tst_AlarmCheck : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        bmsctl = new Bmsctl;
        QVERIFY(bmsctl->home.isValid());
        rules = write("rules.json", Rules);
    }
    void cleanup()
    {
        delete bmsctl;
        bmsctl = nullptr;
    }

    // The same table whether the settings come from the pack or from a profile saved from it.
    void effectiveRulesForThePacksSettings()
    {
        SimulatedBms sim;
        QVERIFY(sim.plug());
        sim.config = packSettings();

        BmsctlResult r = bmsctl->run({"alarms", "--check", rules, "--port", sim.portPath()});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out), QString::fromUtf8(ExpectedTable));

        const QString profile = bmsctl->home.filePath("pack.json");
        r = bmsctl->run({"config", "get", "--port", sim.portPath(), "--output", profile});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        r = bmsctl->run({"alarms", "--check", rules, "--settings", profile});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out), QString::fromUtf8(ExpectedTable));
        QCOMPARE(r.err, QByteArray());
    }

    // Without settings serve runs a pack with the rules that need none; the check says so.
    void withoutSettingsTheRulesThatNeedThemAreOff()
    {
        const BmsctlResult r = bmsctl->run({"alarms", "--check", rules, "--interval", "10"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.out),
                 QString::fromUtf8(
                     "RULE          QUANTITY         RAISED     CLEARED   FOR   SEVERITY\n"
                     "cell_spread   cell_spread      >= 0.05 V  < 0.03 V  60 s  warning\n"
                     "soc_low       soc              off\n"
                     "stale         stale            >= 25 s    < 10 s    0 s   warning\n"
                     "weak_cell     weak_cell        >= 1.25 ×  < 1.15 ×  0 s   warning\n"
                     "soc_drift     soc_drift        >= 10 %    < 5 %     60 s  warning\n"
                     "capacity_low  state_of_health  <= 80 %    > 82 %    0 s   warning\n"
                     "pack_low      pack_voltage     <= 12 V    > 12.4 V  30 s  critical\n"));
        QVERIFY2(r.err.contains("cell_high, cell_low, temp_high and temp_low are off"),
                 r.err.constData());
        QVERIFY2(r.err.contains("rule cell_high stays off"), r.err.constData());
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("every problem on a line of its own, with the file and its line")
            << "problems"
            << QStringList{
                   "bmsctl: FILE: line 3: rule pack_high: clear 14.6 V is not below set 14.4 V; "
                   "a rule above its set clears below it",
                   "bmsctl: FILE: line 4: rule x: unknown quantity \"volts\"; expected one of "
                   "cell_voltage, cell_spread, pack_voltage, charge_current, discharge_current, "
                   "temperature, soc, stale, weak_cell, soc_drift, state_of_health",
                   "bmsctl: FILE: line 5: rule cell_low: for: -1 s is not between 0 and 86400 s",
                   "bmsctl: alarms: FILE is not a rule file bmsctl can use (3 problems); serve "
                   "would not start"};
        QTest::newRow("a FIFO is refused without waiting for a writer")
            << "fifo"
            << QStringList{"bmsctl: alarms: cannot read the rule file FILE: not a regular file; "
                           "serve would not start"};
        QTest::newRow("a file over 1 MiB")
            << "large"
            << QStringList{"bmsctl: alarms: cannot read the rule file FILE: larger than 1024 KiB; "
                           "not a file bmsctl reads; serve would not start"};
        QTest::newRow("a missing file")
            << "missing"
            << QStringList{"bmsctl: alarms: cannot read the rule file FILE: No such file or "
                           "directory; serve would not start"};
    }
    void refusedFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, errors);
        QString file = bmsctl->home.filePath("input.json");
        if (kind == "problems") {
            file = write("input.json", R"({"format": "bmstool-alarms", "version": 1, "rules": [
  {"id": "pack_high", "quantity": "pack_voltage", "direction": "above",
   "set": 14.4, "clear": 14.6},
  {"id": "x", "quantity": "volts", "direction": "above", "set": 1, "clear": 0},
  {"id": "cell_low", "for": -1}
]}
)");
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (kind == "large") {
            QByteArray big = Rules;
            big.insert(1, QByteArray(1024 * 1024, ' '));
            file = write("input.json", big);
        }
        const BmsctlResult r = bmsctl->run({"alarms", "--check", file}, QByteArray(), 10000);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(QString::fromUtf8(r.err).split('\n', Qt::SkipEmptyParts),
                 errors.replaceInStrings("FILE", file));
    }

    // A rule file on standard input is read the same by the check and by serve, whether it
    // comes from a file or a pipe.
    void standardInputIsARuleFileToo_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("/dev/stdin") << "/dev/stdin";
        QTest::newRow("-") << "-";
    }
    void standardInputIsARuleFileToo()
    {
        QFETCH(QString, name);
        const BmsctlResult check = bmsctl->run({"alarms", "--check", name}, Rules);
        QVERIFY2(check.exitCode == 0, check.err.constData());
        QVERIFY(check.out.contains("pack_low      pack_voltage"));
        // serve takes it, then stops at a problem of its own: no "cannot read" on the way.
        const BmsctlResult serve = bmsctl->run(
            {"serve", "--alarms", name, "--no-store", "--no-http", "--interval", "0"}, Rules);
        QCOMPARE(serve.exitCode, 2);
        QVERIFY2(!serve.err.contains("rule file"), serve.err.constData());
        QVERIFY2(serve.err.contains("--interval 0"), serve.err.constData());
        const BmsctlResult bad
            = bmsctl->run({"alarms", "--check", name}, QByteArray(R"({"rules":[})"));
        QCOMPARE(bad.exitCode, 2);
        QVERIFY2(bad.err.contains("not valid JSON"), bad.err.constData());
    }

    void helpIsHelpWhereverItStands()
    {
        const BmsctlResult r = bmsctl->run({"alarms", "--check", "--help"});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith("Usage: bmsctl alarms"), r.out.constData());
        QVERIFY2(QString::fromUtf8(r.out).simplified().contains(
                     "without --port or --settings none are read"),
                 r.out.constData());
    }

    // serve does not stop at its first problem: each one of its command line is said on a line
    // of its own before it exits 2.
    void serveSaysEveryProblemOfItsCommandLine()
    {
        const QString bad = write("bad.json", R"({"rules":[})");
        const QString notAStore = write("notes.txt", "shopping list\n");
        const BmsctlResult r
            = bmsctl->run({"serve", "--alarms", bad, "--store", notAStore, "--interval", "0",
                           "--bank", "x", "--pack-name", "Shed", "--no-http", "extra"});
        QCOMPARE(r.exitCode, 2);
        const QStringList lines = QString::fromUtf8(r.err).split('\n', Qt::SkipEmptyParts);
        for (const QString &expected :
             {QStringLiteral("unexpected argument extra"), QStringLiteral("--interval 0"),
              bad + QStringLiteral(": line 1: not valid JSON"),
              QStringLiteral("--bank takes NAME=ID,ID"),
              QStringLiteral("--pack-name Shed: expected ID=NAME"),
              notAStore + " is not a bmstool store"}) {
            QVERIFY2(std::count_if(lines.begin(), lines.end(),
                                   [&](const QString &line) { return line.contains(expected); })
                         == 1,
                     qPrintable(expected + QStringLiteral(" in:\n") + r.err));
        }
        QCOMPARE(QFile(notAStore).size(), qint64(14)); // left as it is
    }

private:
    QString write(const QString &name, const QByteArray &text)
    {
        const QString path = bmsctl->home.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return QString();
        return path;
    }

    Bmsctl *bmsctl = nullptr;
    QString rules;
};

QTEST_GUILESS_MAIN(tst_AlarmCheck)
#include "tst_alarmcheck.moc"
