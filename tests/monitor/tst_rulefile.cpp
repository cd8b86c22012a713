// Rule files: what they may change, add and turn off, and every problem in one, one line each
// with the line it is on.

#include "monitor/rulefile.h"

#include <QTest>

using namespace monitor;

namespace {

// A rule file around `rules`, the text of the list's elements, one per line from line 4.
QByteArray ruleFile(const QByteArray &rules)
{
    return "{\n  \"format\": \"bmstool-alarms\",\n  \"version\": 1,\n  \"rules\": [\n" + rules
        + "\n  ]\n}\n";
}

bms::ConfigRecord settings()
{
    bms::ConfigRecord c;
    c.overVoltageMv = 4200;
    c.underVoltageMv = 2800;
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    return c;
}

const AlarmRule *findRule(const QVector<AlarmRule> &rules, const QString &id)
{
    for (const AlarmRule &r : rules) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

} // namespace

class TestRuleFile : public QObject
{
    Q_OBJECT

private slots:
    void refused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("problems");

        QTest::newRow("clear on the wrong side of set, above")
            << ruleFile(R"(    {"id": "pack_high", "quantity": "pack_voltage", "direction": "above",
     "set": 14.4, "clear": 14.6})")
            << QStringList{"line 6: rule pack_high: clear 14.6 V is not below set 14.4 V; a "
                           "rule above its set clears below it"};
        QTest::newRow("clear on the wrong side of set in a change of a default below")
            << ruleFile(R"(    {"id": "cell_low", "set": 3.0, "clear": 3.0})")
            << QStringList{"line 5: rule cell_low: clear 3 V is not above set 3 V; a rule below "
                           "its set clears above it"};
        QTest::newRow("unknown quantity")
            << ruleFile(R"(    {"id": "hot", "quantity": "temprature", "direction": "above",
     "set": 50, "clear": 45})")
            << QStringList{"line 5: rule hot: unknown quantity \"temprature\"; expected one of "
                           "cell_voltage, cell_spread, pack_voltage, charge_current, "
                           "discharge_current, temperature, soc, stale, weak_cell, soc_drift, "
                           "state_of_health"};
        QTest::newRow("negative for")
            << ruleFile(R"(    {"id": "cell_high", "for": -5})")
            << QStringList{"line 5: rule cell_high: for: -5 s is not between 0 and 86400 s"};
        QTest::newRow("bad id")
            << ruleFile(R"(    {"id": "Pack High", "quantity": "pack_voltage", "direction": "above",
     "set": 14.4, "clear": 14.2})")
            << QStringList{"line 5: rules[0]: id \"Pack High\": use lower-case letters, digits "
                           "and _ (1 to 64 of them)"};
        QTest::newRow("unknown key in a rule and at the top")
            << QByteArray("{\"format\": \"bmstool-alarms\", \"version\": 1,\n\"rule\": [],\n"
                          "\"rules\": [{\"id\": \"soc_low\",\n \"hold\": 30}]}")
            << QStringList{"line 2: unknown key rule", "line 4: rule soc_low: unknown key hold",
                           "line 3: rule soc_low: changes nothing; give set and clear, for, "
                           "severity or enabled"};
        QTest::newRow("a new rule without quantity is taken for a change of a default")
            << ruleFile(R"(    {"id": "pack_high", "set": 14.4, "clear": 14.2})")
            << QStringList{"line 5: rule pack_high: not a default rule (cell_high, cell_low, "
                           "cell_spread, temp_high, temp_low, soc_low, stale, weak_cell, soc_drift, "
                           "capacity_low); a new rule needs "
                           "quantity, direction, set and clear"};
        QTest::newRow("set changed without clear")
            << ruleFile(R"(    {"id": "cell_high", "set": 4.1})")
            << QStringList{"line 5: rule cell_high: set and clear are changed together, so that "
                           "clear is seen to lie on the safe side of set"};
        QTest::newRow("a rule given twice")
            << ruleFile("    {\"id\": \"soc_low\", \"for\": 30},\n    {\"id\": \"soc_low\", "
                        "\"enabled\": false}")
            << QStringList{"line 6: rule soc_low: appears twice (first at line 5); one entry per "
                           "rule"};
        QTest::newRow("a stale rule that could never clear")
            << ruleFile(R"(    {"id": "stale", "set": 30, "clear": 0})")
            << QStringList{"line 5: rule stale: clear: a stale rule clears on a valid reply, 0 s; "
                           "give a clear above 0"};
        QTest::newRow("a negative current, which is a magnitude")
            << ruleFile(R"(    {"id": "drain", "quantity": "discharge_current",
     "direction": "above", "set": -5, "clear": -6, "severity": "high"})")
            << QStringList{"line 6: rule drain: set: -5 A is negative; discharge_current never is",
                           "line 6: rule drain: clear: -6 A is negative; discharge_current never "
                           "is",
                           "line 6: rule drain: severity: expected \"warning\" or \"critical\""};
        QTest::newRow("every problem of a file, one line each")
            << ruleFile(R"(    {"id": "cell_high", "for": -1},
    {"quantity": "soc", "direction": "below", "set": 10, "clear": 5},
    "soc_low")")
            << QStringList{"line 5: rule cell_high: for: -1 s is not between 0 and 86400 s",
                           "line 6: rules[1]: missing key id",
                           "line 6: rules[1]: clear 5 % is not above set 10 %; a rule below its "
                           "set clears above it",
                           "line 7: rules[2]: expected an object, found a string"};
        QTest::newRow("not JSON") << QByteArray(
            "{\n  \"format\": \"bmstool-alarms\",\n  \"version\": 1\n  \"rules\": []\n}")
                                  << QStringList{"line 4: not valid JSON: unterminated object"};
        QTest::newRow("another format")
            << QByteArray(R"({"format": "bmstool-config", "version": 1, "config": {}})")
            << QStringList{"line 1: format is \"bmstool-config\", expected \"bmstool-alarms\""};
        QTest::newRow("a threshold beyond what a reading holds, in volts")
            << ruleFile(R"(    {"id": "cell_spread", "set": 3000000, "clear": 0.03})")
            << QStringList{"line 5: rule cell_spread: set: 3e+06 V is above 65.535 V, the most "
                           "cell_spread can be"};
        QTest::newRow("a threshold beyond what a reading holds, in amperes")
            << ruleFile(R"(    {"id": "drain", "quantity": "discharge_current",
     "direction": "above", "set": 3000000, "clear": 20})")
            << QStringList{"line 6: rule drain: set: 3e+06 A is above 2147483.647 A, the most "
                           "discharge_current can be"};
        QTest::newRow("a temperature below what a reading holds")
            << ruleFile(R"(    {"id": "temp_low", "set": -4000, "clear": -3000})")
            << QStringList{"line 5: rule temp_low: set: -4000 °C is below -3276.8 °C, the least "
                           "temperature can be"};
        QTest::newRow("a stale limit longer than a day")
            << ruleFile(R"(    {"id": "stale", "set": 1e9, "clear": 1})")
            << QStringList{"line 5: rule stale: set: 1e+09 s is above 86400 s, the most "
                           "stale can be"};
        // Text the scanner for line numbers once looped on, spun on or recursed into.
        QTest::newRow("a list closed by a brace")
            << QByteArray(R"({"rules":[})")
            << QStringList{"line 1: not valid JSON: object is missing after a comma"};
        QTest::newRow("a brace inside a list inside another key")
            << QByteArray(R"({"x":[}]})")
            << QStringList{"line 1: not valid JSON: object is missing after a comma"};
        QTest::newRow("a megabyte of open brackets in the rules")
            << QByteArray("{\"rules\": " + QByteArray(1024 * 1024, '['))
            << QStringList{"line 1: not valid JSON: too deeply nested document"};
        QTest::newRow("lines counted past a deeply nested value")
            << QByteArray("{\"format\": \"bmstool-alarms\", \"version\": 1, \"deep\": "
                          + QByteArray(1000, '[') + QByteArray(1000, ']')
                          + ",\n\"rules\": [{\"id\": \"soc_low\",\n\"hold\": 30}]}")
            << QStringList{"line 1: unknown key deep", "line 3: rule soc_low: unknown key hold",
                           "line 2: rule soc_low: changes nothing; give set and clear, for, "
                           "severity or enabled"};
        QTest::newRow("lines of the rules list the parser keeps, the last of two")
            << QByteArray("{\"format\": \"bmstool-alarms\", \"version\": 1,\n\"rules\": "
                          "[{\"id\": \"x\"}],\n\"rules\": [\n{\"id\": \"soc_low\", \"hold\": 30}]}")
            << QStringList{"line 4: rule soc_low: unknown key hold",
                           "line 4: rule soc_low: changes nothing; give set and clear, for, "
                           "severity or enabled"};
        QTest::newRow("control characters of the file escaped, one line each")
            << ruleFile("    {\"id\": \"soc_low\", \"ho\x1b[2Jld\n\": 30, \"for\": 20},\n"
                        "    {\"id\": \"a\x07\", \"enabled\": false}")
            << QStringList{"line 5: rule soc_low: unknown key ho\\x1b[2Jld\\x0a",
                           "line 7: rules[1]: id \"a\\x07\": use lower-case letters, digits and _ "
                           "(1 to 64 of them)"};
        QTest::newRow("empty") << QByteArray("\n")
                               << QStringList{"the file is empty; expected a JSON object with "
                                              "\"format\": \"bmstool-alarms\""};
    }
    void refused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, problems);
        RuleChanges changes;
        changes.disabled << QStringLiteral("untouched");
        QStringList found;
        QVERIFY(!parseRuleFile(text, changes, found));
        QCOMPARE(found, problems);
        QCOMPARE(changes.disabled, QStringList{"untouched"});
    }

    // Changes, additions and rules turned off, applied to a pack's defaults.
    void appliedToTheDefaults()
    {
        const QByteArray text = ruleFile(R"(    {"id": "cell_high", "set": 4.1, "clear": 4.05},
    {"id": "temp_high", "for": 30, "severity": "warning"},
    {"id": "soc_low", "enabled": false},
    {"id": "stale", "quantity": "stale", "direction": "above", "set": 60, "clear": 1,
     "severity": "critical"},
    {"id": "pack_high", "quantity": "pack_voltage", "direction": "above", "set": 16.8,
     "clear": 16.4, "for": 5})");
        RuleChanges changes;
        QStringList problems;
        QVERIFY2(parseRuleFile(text, changes, problems), qPrintable(problems.join('\n')));

        const bms::ConfigRecord c = settings();
        const QVector<AlarmRule> defaults = defaultRules(&c, 2);
        QStringList notes;
        const QVector<AlarmRule> rules = effectiveRules(defaults, changes, &notes);
        QVERIFY(notes.isEmpty());
        QStringList ids;
        for (const AlarmRule &r : rules)
            ids << r.id;
        QCOMPARE(ids,
                 (QStringList{"cell_high", "cell_low", "cell_spread", "temp_high", "temp_low",
                              "soc_low", "stale", "weak_cell", "soc_drift", "capacity_low",
                              "pack_high"}));

        const AlarmRule *cellHigh = findRule(rules, "cell_high");
        QCOMPARE(cellHigh->set, 4.1);
        QCOMPARE(cellHigh->clear, 4.05);
        QCOMPARE(cellHigh->forS, findRule(defaults, "cell_high")->forS);
        QCOMPARE(cellHigh->severity, Severity::Critical);
        const AlarmRule *tempHigh = findRule(rules, "temp_high");
        QCOMPARE(tempHigh->set, 55.0);
        QCOMPARE(tempHigh->forS, 30.0);
        QCOMPARE(tempHigh->severity, Severity::Warning);
        QVERIFY(!findRule(rules, "soc_low")->enabled);
        QVERIFY(findRule(rules, "cell_low")->enabled);
        const AlarmRule *stale = findRule(rules, "stale");
        QCOMPARE(stale->set, 60.0);
        QCOMPARE(stale->severity, Severity::Critical);
        const AlarmRule *pack = findRule(rules, "pack_high");
        QCOMPARE(pack->quantity, Quantity::PackVoltage);
        QCOMPARE(pack->direction, Direction::Above);
        QCOMPARE(pack->forS, 5.0);
        QCOMPARE(pack->severity, Severity::Warning);
        QVERIFY(pack->enabled);
    }

    // Without the pack's settings there is no cell_high to change: it stays off, with a note;
    // a complete rule of that id stands on its own.
    void changeOfADefaultTheSettingsDidNotGive()
    {
        const QByteArray text = ruleFile(R"(    {"id": "cell_high", "set": 4.1, "clear": 4.05},
    {"id": "temp_high", "quantity": "temperature", "direction": "above", "set": 50,
     "clear": 45})");
        RuleChanges changes;
        QStringList problems;
        QVERIFY2(parseRuleFile(text, changes, problems), qPrintable(problems.join('\n')));
        QStringList notes;
        const QVector<AlarmRule> rules = effectiveRules(defaultRules(nullptr, 2), changes, &notes);
        QVERIFY(!findRule(rules, "cell_high"));
        QVERIFY(findRule(rules, "temp_high"));
        QCOMPARE(notes,
                 QStringList{"rule cell_high stays off: the change in the rule file "
                             "needs the pack's settings"});
    }
};

QTEST_APPLESS_MAIN(TestRuleFile)
#include "tst_rulefile.moc"
