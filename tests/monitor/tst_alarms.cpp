// The alarm engine and its default rules over synthetic reading sequences: hold times,
// hysteresis, the cell an event names, staleness and alarms restored after a restart.

#include "monitor/alarms.h"

#include <functional>

#include <QTest>

using namespace monitor;

namespace {

constexpr qint64 Step = 2000; // ms between readings
constexpr double IntervalS = 2;

// A ternary pack's settings: cells 2.8 to 4.2 V, -20 to 60 °C.
bms::ConfigRecord settings()
{
    bms::ConfigRecord c;
    c.batteryType = 1;
    c.cellCount = 4;
    c.overVoltageMv = 4200;
    c.underVoltageMv = 2800;
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    return c;
}

// A healthy pack, resting: every default rule on its safe side.
bms::StatusRecord healthy()
{
    bms::StatusRecord r;
    r.cellCount = 4;
    r.cellsCarried = 4;
    for (quint16 &mv : r.cellMillivolts)
        mv = 3700;
    r.totalMillivolts = r.packMillivolts = 14800;
    r.stateOfCharge = 60;
    r.temperatureDeci = 250;
    return r;
}

// Every cell at `millivolts`: the spread rule stays out of it.
bms::StatusRecord cells(quint16 millivolts)
{
    bms::StatusRecord r = healthy();
    for (quint16 &mv : r.cellMillivolts)
        mv = millivolts;
    r.totalMillivolts = r.packMillivolts = quint16(4 * millivolts);
    return r;
}

using Change = std::function<void(bms::StatusRecord &)>;

AlarmEngine engineWithDefaults()
{
    const bms::ConfigRecord c = settings();
    AlarmEngine engine;
    engine.setRules(defaultRules(&c, IntervalS));
    return engine;
}

// Feeds `record` every Step from fromMs up to, not including, toMs.
void run(AlarmEngine &engine, qint64 fromMs, qint64 toMs, const bms::StatusRecord &record,
         QVector<AlarmEvent> &events)
{
    for (qint64 t = fromMs; t < toMs; t += Step)
        events += engine.reading(t, record);
}

QStringList describe(const QVector<AlarmEvent> &events)
{
    QStringList lines;
    for (const AlarmEvent &e : events)
        lines << QStringLiteral("%1 %2 %3 at %4 s")
                     .arg(e.ruleId, e.raised ? QStringLiteral("raised") : QStringLiteral("cleared"))
                     .arg(e.value)
                     .arg(e.timeMs / 1000.0);
    return lines;
}

} // namespace

class TestAlarms : public QObject
{
    Q_OBJECT

private slots:
    // Each default rule, from a healthy pack into its condition and back out: raised once its
    // hold time has passed, with the set threshold, cleared once the clear condition has held
    // as long, with the clear threshold.
    void defaultRuleRaisesAndClears_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<Change>("bad");
        QTest::addColumn<Change>("recovered");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("set");
        QTest::addColumn<double>("clear");
        QTest::addColumn<int>("cell");
        QTest::addColumn<double>("holdS");
        QTest::addColumn<Severity>("severity");

        QTest::newRow("cell_high names the cell over 4.15 V")
            << "cell_high" << Change([](bms::StatusRecord &r) { r.cellMillivolts[2] = 4160; })
            << Change([](bms::StatusRecord &r) { r.cellMillivolts[2] = 4090; }) << 4.160 << 4.150
            << 4.100 << 3 << 10.0 << Severity::Critical;
        QTest::newRow("cell_low names the cell under 2.9 V")
            << "cell_low" << Change([](bms::StatusRecord &r) { r.cellMillivolts[1] = 2850; })
            << Change([](bms::StatusRecord &r) { r.cellMillivolts[1] = 3010; }) << 2.850 << 2.900
            << 3.000 << 2 << 10.0 << Severity::Critical;
        QTest::newRow("cell_spread at 50 mV held a minute")
            << "cell_spread" << Change([](bms::StatusRecord &r) { r.cellMillivolts[0] = 3650; })
            << Change([](bms::StatusRecord &r) { r.cellMillivolts[0] = 3680; }) << 0.050 << 0.050
            << 0.030 << 0 << 60.0 << Severity::Warning;
        QTest::newRow("temp_high at 55 °C")
            << "temp_high" << Change([](bms::StatusRecord &r) { r.temperatureDeci = 553; })
            << Change([](bms::StatusRecord &r) { r.temperatureDeci = 519; }) << 55.3 << 55.0 << 52.0
            << 0 << 10.0 << Severity::Critical;
        QTest::newRow("temp_low at -15 °C")
            << "temp_low" << Change([](bms::StatusRecord &r) { r.temperatureDeci = -150; })
            << Change([](bms::StatusRecord &r) { r.temperatureDeci = -119; }) << -15.0 << -15.0
            << -12.0 << 0 << 10.0 << Severity::Critical;
        QTest::newRow("soc_low at 20 %")
            << "soc_low" << Change([](bms::StatusRecord &r) { r.stateOfCharge = 19; })
            << Change([](bms::StatusRecord &r) { r.stateOfCharge = 26; }) << 19.0 << 20.0 << 25.0
            << 0 << 10.0 << Severity::Warning;
    }
    void defaultRuleRaisesAndClears()
    {
        QFETCH(QString, rule);
        QFETCH(Change, bad);
        QFETCH(Change, recovered);
        QFETCH(double, value);
        QFETCH(double, set);
        QFETCH(double, clear);
        QFETCH(int, cell);
        QFETCH(double, holdS);
        QFETCH(Severity, severity);

        AlarmEngine engine = engineWithDefaults();
        bms::StatusRecord badRecord = healthy(), goodRecord = healthy();
        bad(badRecord);
        recovered(goodRecord);
        const qint64 holdMs = qint64(holdS * 1000);

        QVector<AlarmEvent> events;
        run(engine, 0, 20000, healthy(), events);
        run(engine, 20000, 20000 + holdMs + 3 * Step, badRecord, events);
        run(engine, 20000 + holdMs + 3 * Step, 20000 + 2 * holdMs + 6 * Step, goodRecord, events);
        QVERIFY2(events.size() == 2, qPrintable(describe(events).join(QStringLiteral("; "))));

        const AlarmEvent &raised = events[0];
        QCOMPARE(raised.ruleId, rule);
        QVERIFY(raised.raised);
        QCOMPARE(raised.timeMs, 20000 + holdMs);
        QCOMPARE(raised.severity, severity);
        QVERIFY(qFuzzyCompare(raised.value, value));
        QCOMPARE(raised.limit, set);
        QCOMPARE(raised.cell, cell);

        const AlarmEvent &cleared = events[1];
        QCOMPARE(cleared.ruleId, rule);
        QVERIFY(!cleared.raised);
        QCOMPARE(cleared.timeMs, 20000 + 2 * holdMs + 3 * Step);
        QCOMPARE(cleared.limit, clear);
        QVERIFY(engine.active().isEmpty());
    }

    // A clear is about the cell that was raised: its value now, and which cell leads now when
    // another does.
    void clearNamesTheCellRaised_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<Change>("bad");
        QTest::addColumn<Change>("recovered");
        QTest::addColumn<int>("cell");
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("extremeCell");
        QTest::addColumn<double>("extremeValue");

        QTest::newRow("cell_high raised for cell 4, cell 3 highest at the clear")
            << "cell_high" << Change([](bms::StatusRecord &r) { r.cellMillivolts[3] = 4160; })
            << Change([](bms::StatusRecord &r) {
                   r.cellMillivolts[2] = 4050;
                   r.cellMillivolts[3] = 4000;
               })
            << 4 << 4.0 << 3 << 4.05;
        QTest::newRow("cell_low raised for cell 2, cell 1 lowest at the clear")
            << "cell_low" << Change([](bms::StatusRecord &r) { r.cellMillivolts[1] = 2850; })
            << Change([](bms::StatusRecord &r) {
                   r.cellMillivolts[0] = 3050;
                   r.cellMillivolts[1] = 3100;
               })
            << 2 << 3.1 << 1 << 3.05;
        QTest::newRow("the raised cell still highest at the clear")
            << "cell_high" << Change([](bms::StatusRecord &r) { r.cellMillivolts[3] = 4160; })
            << Change([](bms::StatusRecord &r) { r.cellMillivolts[3] = 4000; }) << 4 << 4.0 << 0
            << 0.0;
    }
    void clearNamesTheCellRaised()
    {
        QFETCH(QString, rule);
        QFETCH(Change, bad);
        QFETCH(Change, recovered);
        QFETCH(int, cell);
        QFETCH(double, value);
        QFETCH(int, extremeCell);
        QFETCH(double, extremeValue);

        AlarmEngine engine = engineWithDefaults();
        bms::StatusRecord badRecord = cells(3700), goodRecord = cells(3700);
        bad(badRecord);
        recovered(goodRecord);
        QVector<AlarmEvent> events;
        run(engine, 0, 20000, badRecord, events);
        run(engine, 20000, 40000, goodRecord, events);
        events.removeIf([&rule](const AlarmEvent &e) { return e.ruleId != rule; });
        QVERIFY2(events.size() == 2, qPrintable(describe(events).join(QStringLiteral("; "))));
        QCOMPARE(events[0].cell, cell);
        const AlarmEvent &cleared = events[1];
        QVERIFY(!cleared.raised);
        QCOMPARE(cleared.cell, cell);
        QCOMPARE(cleared.value, value);
        QCOMPARE(cleared.extremeCell, extremeCell);
        QCOMPARE(cleared.extremeValue, extremeValue);
        if (extremeCell > 0)
            QCOMPARE(extremeCellRole(cleared),
                     rule == QLatin1String("cell_high") ? QStringLiteral("highest")
                                                        : QStringLiteral("lowest"));
    }

    // Rules a user adds watch their own quantity with its own sign: a discharge is a negative
    // current, a charge a positive one; the pack's voltage is the sum the BMS reports.
    void addedRuleWatchesItsQuantity_data()
    {
        QTest::addColumn<Quantity>("quantity");
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<double>("set");
        QTest::addColumn<double>("clear");
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("raises");

        const auto current = [](qint32 ma) {
            return Change([ma](bms::StatusRecord &r) { r.currentMilliamps = ma; });
        };
        QTest::newRow("discharge_current raised by 25 A out")
            << Quantity::DischargeCurrent << Direction::Above << 20.0 << 15.0 << current(-25000)
            << true;
        QTest::newRow("discharge_current quiet at 25 A in")
            << Quantity::DischargeCurrent << Direction::Above << 20.0 << 15.0 << current(25000)
            << false;
        QTest::newRow("charge_current raised by 25 A in")
            << Quantity::ChargeCurrent << Direction::Above << 20.0 << 15.0 << current(25000)
            << true;
        QTest::newRow("charge_current quiet at 25 A out")
            << Quantity::ChargeCurrent << Direction::Above << 20.0 << 15.0 << current(-25000)
            << false;
        QTest::newRow("pack_voltage below 12 V raised at 11.9 V")
            << Quantity::PackVoltage << Direction::Below << 12.0 << 12.4
            << Change([](bms::StatusRecord &r) { r.packMillivolts = 11900; }) << true;
        QTest::newRow("pack_voltage follows the pack, not the sum of the cells")
            << Quantity::PackVoltage << Direction::Below << 12.0 << 12.4
            << Change([](bms::StatusRecord &r) { r.totalMillivolts = 11900; }) << false;
    }
    void addedRuleWatchesItsQuantity()
    {
        QFETCH(Quantity, quantity);
        QFETCH(Direction, direction);
        QFETCH(double, set);
        QFETCH(double, clear);
        QFETCH(Change, change);
        QFETCH(bool, raises);

        AlarmRule rule;
        rule.id = QStringLiteral("mine");
        rule.quantity = quantity;
        rule.direction = direction;
        rule.set = set;
        rule.clear = clear;
        rule.forS = 4;
        AlarmEngine engine;
        engine.setRules({rule});
        bms::StatusRecord r = healthy();
        change(r);
        QVector<AlarmEvent> events;
        run(engine, 0, 10000, r, events);
        QCOMPARE(events.size(), raises ? 1 : 0);
        if (raises) {
            QCOMPARE(events[0].timeMs, qint64(4000));
            QCOMPARE(events[0].quantity, quantity);
            QCOMPARE(events[0].value, direction == Direction::Above ? 25.0 : 11.9);
        }
    }

    // Values around a threshold, reading by reading: what is raised and cleared, and when.
    void holdAndHysteresis_data()
    {
        QTest::addColumn<QVector<int>>("millivolts"); // cell 1, one value per reading
        QTest::addColumn<QStringList>("expected");

        QVector<int> hover;
        for (int i = 0; i < 300; ++i) // ten minutes at 2 s
            hover << (i % 2 ? 4145 : 4155);
        QTest::newRow("hovering +-5 mV at set for ten minutes raises once and stays")
            << hover << QStringList{"cell_high raised 4.155 at 12 s"};

        QVector<int> hoverThenDown = hover;
        for (int i = 0; i < 6; ++i)
            hoverThenDown << 4095;
        QTest::newRow("after hovering it clears only below the clear threshold")
            << hoverThenDown
            << QStringList{"cell_high raised 4.155 at 12 s", "cell_high cleared 4.095 at 610 s"};

        QVector<int> hoverAtClear;
        for (int i = 0; i < 6; ++i)
            hoverAtClear << 4160;
        for (int i = 0; i < 300; ++i)
            hoverAtClear << (i % 2 ? 4105 : 4095);
        QTest::newRow("hovering at the clear threshold clears once and does not raise again")
            << hoverAtClear
            << QStringList{"cell_high raised 4.16 at 10 s", "cell_high cleared 4.095 at 24 s"};

        QTest::newRow("a spike shorter than the hold time raises nothing")
            << QVector<int>{3700, 4300, 4300, 4300, 4300, 3700, 4300, 4300, 4300,
                            4300, 3700, 3700, 3700, 3700, 3700, 3700, 3700}
            << QStringList{};
        // Back between the thresholds is not back to safe: the two spikes are one condition.
        QTest::newRow("spikes with a dip short of clear between them are held as one")
            << QVector<int>{3700, 4300, 4300, 4300, 4300, 4100, 4300,
                            3700, 3700, 3700, 3700, 3700, 3700}
            << QStringList{"cell_high raised 4.3 at 12 s", "cell_high cleared 3.7 at 24 s"};
        QTest::newRow("a condition held exactly the hold time raises")
            << QVector<int>{3700, 4150, 4150, 4150, 4150, 4150, 4150, 3700}
            << QStringList{"cell_high raised 4.15 at 12 s"};
        QTest::newRow("a dip below clear while active holds the clear back only if it lasts")
            << QVector<int>{4160, 4160, 4160, 4160, 4160, 4160, 4000, 4000,
                            4160, 4000, 4000, 4000, 4000, 4000, 4000}
            << QStringList{"cell_high raised 4.16 at 10 s", "cell_high cleared 4 at 28 s"};
    }
    void holdAndHysteresis()
    {
        QFETCH(QVector<int>, millivolts);
        QFETCH(QStringList, expected);

        AlarmEngine engine = engineWithDefaults();
        QVector<AlarmEvent> events;
        bms::StatusRecord r = healthy();
        for (int i = 0; i < millivolts.size(); ++i) {
            r.cellMillivolts[0] = quint16(millivolts[i]);
            // The other cells follow, so that the spread rule stays out of it.
            for (int c = 1; c < 4; ++c)
                r.cellMillivolts[c] = quint16(millivolts[i] - 10);
            events += engine.reading(i * Step, r);
        }
        QCOMPARE(describe(events), expected);
    }

    // Stale counts the time since the last valid reply: the third reading in a row without one
    // raises it, the next valid reply clears it.
    void staleAfterThreeMissedReadings_data()
    {
        QTest::addColumn<qint64>("jitterMs"); // how far from the nominal time each miss comes
        QTest::addColumn<qint64>("goodRunMs"); // valid readings before the silence
        QTest::newRow("on time") << qint64(0) << qint64(0);
        QTest::newRow("a timer firing early") << qint64(-300) << qint64(0);
        QTest::newRow("a timer firing late") << qint64(300) << qint64(0);
        // Counted from the last valid reply, not from the first one ever.
        QTest::newRow("after an hour of good readings") << qint64(0) << qint64(3600 * 1000);
    }
    void staleAfterThreeMissedReadings()
    {
        QFETCH(qint64, jitterMs);
        QFETCH(qint64, goodRunMs);
        AlarmEngine engine = engineWithDefaults();
        QVector<AlarmEvent> early;
        run(engine, -goodRunMs, 0, healthy(), early);
        QCOMPARE(describe(early), QStringList{});
        QVERIFY(engine.reading(0, healthy()).isEmpty());
        QVERIFY(engine.noReply(Step + jitterMs).isEmpty());
        QVERIFY(engine.noReply(2 * Step + jitterMs).isEmpty());
        const QVector<AlarmEvent> raised = engine.noReply(3 * Step + jitterMs);
        QCOMPARE(
            describe(raised),
            QStringList{
                QStringLiteral("stale raised %1 at %1 s").arg((3 * Step + jitterMs) / 1000.0)});
        QCOMPARE(raised[0].limit, 2.5 * IntervalS);
        QVERIFY(engine.noReply(4 * Step).isEmpty());
        QCOMPARE(describe(engine.reading(5 * Step, healthy())),
                 QStringList{"stale cleared 0 at 10 s"});
    }

    void staleBeforeAnyValidReply()
    {
        AlarmEngine engine = engineWithDefaults();
        QVERIFY(engine.noReply(100000).isEmpty());
        QVERIFY(engine.noReply(102000).isEmpty());
        QVERIFY(engine.noReply(104000).isEmpty());
        QCOMPARE(describe(engine.noReply(106000)), QStringList{"stale raised 6 at 106 s"});
    }

    // After a restart the alarm that was active is not raised again while it stays so, and is
    // cleared by fresh readings that meet the clear condition.
    void restoredAlarmClearsOnlyOnFreshReadings_data()
    {
        QTest::addColumn<bool>("restoreFirst"); // before the rules are set
        QTest::newRow("restored after the rules are set") << false;
        QTest::newRow("restored before the settings were read") << true;
    }
    void restoredAlarmClearsOnlyOnFreshReadings()
    {
        QFETCH(bool, restoreFirst);
        const bms::ConfigRecord c = settings();
        AlarmEngine engine;
        if (restoreFirst) {
            engine.setRules(defaultRules(nullptr, IntervalS));
            engine.restoreActive({QStringLiteral("cell_high")});
            QVERIFY(engine.active().isEmpty());
        }
        engine.setRules(defaultRules(&c, IntervalS));
        if (!restoreFirst)
            engine.restoreActive({QStringLiteral("cell_high")});
        QCOMPARE(engine.active().size(), 1);
        QCOMPARE(engine.active()[0].ruleId, QStringLiteral("cell_high"));

        QVector<AlarmEvent> events;
        bms::StatusRecord high = cells(4170);
        high.cellMillivolts[3] = 4180;
        run(engine, 0, 60000, high, events);
        QCOMPARE(describe(events), QStringList{});
        // What is active shows what the fresh readings say.
        QCOMPARE(engine.active().size(), 1);
        QCOMPARE(engine.active()[0].value, 4.18);
        QCOMPARE(engine.active()[0].cell, 4);
        run(engine, 60000, 120000, cells(4120), events); // between clear and set
        QCOMPARE(describe(events), QStringList{});
        run(engine, 120000, 140000, healthy(), events);
        QCOMPARE(describe(events), QStringList{"cell_high cleared 3.7 at 130 s"});
    }

    // The reader sets the rules again when a pack comes back and its settings are read anew:
    // an alarm that is active stays so, without a second event.
    void settingRulesAgainKeepsActiveAlarms()
    {
        const bms::ConfigRecord c = settings();
        AlarmEngine engine = engineWithDefaults();
        bms::StatusRecord high = cells(4170);
        high.cellMillivolts[2] = 4180;
        QVector<AlarmEvent> events;
        run(engine, 0, 12000, high, events);
        QCOMPARE(events.size(), 1);
        engine.setRules(defaultRules(&c, IntervalS));
        run(engine, 12000, 40000, high, events);
        QCOMPARE(events.size(), 1);
        QCOMPARE(engine.active().size(), 1);
        QCOMPARE(engine.active()[0].cell, 3);
    }

    void unreadableSettingsLeaveOutTheRulesThatNeedThem()
    {
        QStringList notes;
        const QVector<AlarmRule> rules = defaultRules(nullptr, IntervalS, &notes);
        QStringList ids;
        for (const AlarmRule &r : rules)
            ids << r.id;
        QCOMPARE(ids,
                 (QStringList{"cell_spread", "soc_low", "stale", "weak_cell", "soc_drift",
                              "capacity_low"}));
        QCOMPARE(notes.size(), 1);
        QVERIFY2(notes[0].contains("cell_high") && notes[0].contains("temp_low"),
                 qPrintable(notes[0]));
    }

    void disabledRuleRaisesNothing()
    {
        const bms::ConfigRecord c = settings();
        QVector<AlarmRule> rules = defaultRules(&c, IntervalS);
        for (AlarmRule &r : rules)
            r.enabled = r.id != QLatin1String("soc_low");
        AlarmEngine engine;
        engine.setRules(rules);
        bms::StatusRecord empty = healthy();
        empty.stateOfCharge = 5;
        QVector<AlarmEvent> events;
        run(engine, 0, 60000, empty, events);
        QCOMPARE(describe(events), QStringList{});
    }
};

QTEST_APPLESS_MAIN(TestAlarms)
#include "tst_alarms.moc"
