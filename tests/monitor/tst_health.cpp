// The health estimates against the truth of a simulated pack, at simulated time: the bounds
// asserted here are the accuracy the estimates promise.

#include "healthfixture.h"

#include <cmath>

#include <QJsonDocument>
#include <QtTest>

using namespace cellmodel;
using monitor::HealthReport;

Q_DECLARE_METATYPE(cellmodel::Chemistry)

namespace {

constexpr double Day = 86400.0;

double relativeError(double estimate, double truth)
{
    return std::abs(estimate - truth) / truth;
}

CellParams quietCell()
{
    CellParams c;
    c.selfDischargePerMonth = 0.01;
    return c;
}

} // namespace

class TestHealth : public QObject
{
    Q_OBJECT

private slots:
    // Each cell's resistance over one reading interval, from the steps of a home day's evening,
    // with the BMS's noise and quantisation.
    void resistanceWithinTenPercentAfterFiftySteps_data()
    {
        QTest::addColumn<Chemistry>("chemistry");
        QTest::addColumn<double>("celsius");
        QTest::addColumn<double>("interval");
        QTest::newRow("nmc") << Chemistry::Nmc << 25.0 << 2.0;
        QTest::newRow("lfp on its plateau") << Chemistry::Lfp << 25.0 << 2.0;
        QTest::newRow("nmc in the cold") << Chemistry::Nmc << 5.0 << 2.0;
        QTest::newRow("nmc read every ten seconds") << Chemistry::Nmc << 25.0 << 10.0;
    }
    void resistanceWithinTenPercentAfterFiftySteps()
    {
        QFETCH(Chemistry, chemistry);
        QFETCH(double, celsius);
        QFETCH(double, interval);
        SimulatedRun sim(chemistry, quietCell(), BmsParams{}, interval);
        const double r0[] = {0.030, 0.034, 0.028, 0.032};
        for (int i = 0; i < 4; ++i)
            sim.pack.cells[size_t(i)].params.r0Ohm = r0[i];
        sim.pack.celsius = celsius;
        sim.pack.setSoc(0.4);
        const HomeDay day(16.0, 5);
        const bool enough = !sim.run(day, 2 * Day, [&] {
            HealthReport r = sim.engine.report();
            return !r.resistanceKnown();
        });
        QVERIFY2(enough, "no 50 steps in two days");
        const HealthReport r = sim.engine.report();
        const PackTruth truth = sim.pack.truth(interval);
        for (int i = 0; i < 4; ++i) {
            const double estimate = r.cellResistance[i].ohms;
            const double real = truth.cells[size_t(i)].resistanceOhm;
            QVERIFY2(relativeError(estimate, real) <= 0.10,
                     qPrintable(QStringLiteral("cell %1: %2 mΩ vs %3 mΩ")
                                    .arg(i + 1)
                                    .arg(estimate * 1000)
                                    .arg(real * 1000)));
            QVERIFY(r.cellResistance[i].steps >= monitor::HealthMinSteps);
            QVERIFY(r.cellResistance[i].confidence > 0.5);
        }
        QVERIFY2(relativeError(r.pack.ohms, truth.packResistanceOhm) <= 0.10,
                 qPrintable(QString::number(r.pack.ohms)));
        QCOMPARE(r.weak.cell, 0);
    }

    // A cell at 1.5 × R0 stands out within a day of home use; one that empties first under
    // load (the smallest capacity) is named as well.
    void weakCellNamedWithinADay_data()
    {
        QTest::addColumn<int>("cell");
        QTest::addColumn<double>("r0Factor");
        QTest::addColumn<double>("capacityAh");
        QTest::addColumn<QString>("reason");
        QTest::newRow("high resistance") << 3 << 1.5 << 16.0 << "resistance";
        QTest::newRow("first to empty") << 2 << 1.0 << 12.0 << "leaves the others";
    }
    void weakCellNamedWithinADay()
    {
        QFETCH(int, cell);
        QFETCH(double, r0Factor);
        QFETCH(double, capacityAh);
        QFETCH(QString, reason);
        SimulatedRun sim(Chemistry::Nmc, quietCell(), BmsParams{});
        sim.pack.cells[size_t(cell - 1)].params.r0Ohm *= r0Factor;
        sim.pack.cells[size_t(cell - 1)].params.capacityAh = capacityAh;
        sim.pack.setSoc(0.3);
        // A lighter day's charge, so that the evening reaches the empty end.
        const HomeDay day(16.0, 9, capacityAh < 16 ? 0.5 : 1.0);
        const bool named = !sim.run(day, Day, [&] { return sim.engine.report().weak.cell == 0; });
        QVERIFY2(named, "no weak cell named in a day");
        const HealthReport r = sim.engine.report();
        QCOMPARE(r.weak.cell, cell);
        QVERIFY2(r.weak.reason.contains(reason), qPrintable(r.weak.reason));
        const QVector<monitor::AlarmEvent> alarms = sim.raised("weak_cell");
        QCOMPARE(alarms.size(), 1);
        QCOMPARE(alarms[0].cell, cell);
        QVERIFY(alarms[0].value >= 1.25);
    }

    // Thirty days of a healthy pack (cells within ±5 % R0 and ±2 % capacity) never name one.
    void healthyPackNamesNoWeakCellInAMonth()
    {
        SimulatedRun sim(Chemistry::Nmc, quietCell(), BmsParams{}, 2.0, 11);
        const double r0[] = {0.0300, 0.0315, 0.0286, 0.0308};
        const double ah[] = {16.0, 16.3, 15.7, 16.1};
        for (int i = 0; i < 4; ++i) {
            sim.pack.cells[size_t(i)].params.r0Ohm = r0[i];
            sim.pack.cells[size_t(i)].params.capacityAh = ah[i];
        }
        sim.pack.setSoc(0.5);
        const HomeDay day(16.0, 2);
        int named = 0;
        sim.run(day, 30 * Day, [&] {
            if (sim.engine.report().weak.cell != 0)
                ++named;
            return named == 0;
        });
        QCOMPARE(named, 0);
        QVERIFY(sim.engine.report().resistanceKnown());
        QCOMPARE(sim.raised("weak_cell").size(), 0);
        QCOMPARE(sim.raised("soc_drift").size(), 0);
    }

    // Charge counted from a full charge to the empty end, corrected by the rests either side.
    void capacityWithinThreePercentAfterOneFullCycle_data()
    {
        QTest::addColumn<Chemistry>("chemistry");
        QTest::addColumn<double>("trueAh");
        QTest::newRow("nmc, faded") << Chemistry::Nmc << 14.4;
        QTest::newRow("lfp, faded") << Chemistry::Lfp << 13.6;
        QTest::newRow("nmc, as designed") << Chemistry::Nmc << 16.0;
        QTest::newRow("nmc, worn out") << Chemistry::Nmc << 12.0;
    }
    void capacityWithinThreePercentAfterOneFullCycle()
    {
        QFETCH(Chemistry, chemistry);
        QFETCH(double, trueAh);
        CellParams cell = quietCell();
        cell.capacityAh = trueAh;
        SimulatedRun sim(chemistry, cell, BmsParams{});
        sim.pack.setSoc(0.5);
        const FullCycle cycle(16.0, 0.25, 14 * 3600.0);
        // Half a cycle to reach full, then one whole cycle.
        sim.run(cycle, 21 * 3600.0);
        HealthReport r = sim.engine.report();
        QVERIFY2(r.fullCycles >= 1, qPrintable(r.missing.join('\n')));
        QVERIFY2(relativeError(r.learnedAh, trueAh) <= 0.03,
                 qPrintable(QString::number(r.learnedAh)));
        QVERIFY(std::abs(r.stateOfHealth - trueAh / 16.0) <= 0.03);
        QVERIFY(!r.missing.join('\n').contains("no full charge"));
        QCOMPARE(sim.raised("capacity_low").size(), trueAh / 16.0 < 0.8 ? 1 : 0);
    }

    // NMC at home never sees full or empty, but rests at night and in the afternoon.
    void capacityWithinFivePercentFromPartialCycles()
    {
        CellParams cell = quietCell();
        cell.capacityAh = 15.0;
        SimulatedRun sim(Chemistry::Nmc, cell, BmsParams{});
        sim.pack.setSoc(0.3);
        const HomeDay day(16.0, 4, 0.9);
        sim.run(day, 3 * Day);
        const HealthReport r = sim.engine.report();
        QCOMPARE(r.fullCycles, 0);
        QVERIFY(r.partialCycles >= 2);
        QVERIFY2(relativeError(r.learnedAh, 15.0) <= 0.05,
                 qPrintable(QString::number(r.learnedAh)));
        QVERIFY(r.missing.join('\n').contains("no full charge seen yet: charge to 100 % once"));
        // Each note with its code, in the same order, for a page that words them itself.
        QCOMPARE(r.missingCodes.size(), r.missing.size());
        const int full = int(r.missing.indexOf(QRegularExpression(QStringLiteral("no full charge.*"))));
        QVERIFY(full >= 0);
        QCOMPARE(r.missingCodes.at(full).toObject().value("code").toString(), "full_charge");
    }

    // A fade of 1 % a month, a full cycle every few days, read every 30 s for a year.
    void stateOfHealthFollowsFadeOverAYear()
    {
        SimulatedRun sim(Chemistry::Nmc, quietCell(), BmsParams{}, 30.0);
        sim.pack.setSoc(0.5);
        const FullCycle cycle(16.0, 0.25, 14 * 3600.0);
        const ConstantLoad rest(0.0);
        double worst = 0;
        for (int block = 0; block < 120; ++block) {
            const double trueAh = 16.0 * (1.0 - 0.01 * sim.pack.timeS() / (30 * Day));
            for (Cell &c : sim.pack.cells)
                c.params.capacityAh = trueAh;
            sim.run(cycle, 28 * 3600.0);
            sim.run(rest, 3 * Day - 28 * 3600.0);
            const HealthReport r = sim.engine.report();
            QVERIFY(r.stateOfHealth > 0);
            worst = std::max(worst, std::abs(r.stateOfHealth - trueAh / 16.0));
        }
        QVERIFY2(worst <= 0.01, qPrintable(QString::number(worst)));
        const HealthReport r = sim.engine.report();
        QCOMPARE(r.notes.size(), 0);
        // 12 % a year from 100 %: 80 % some 20 months after the start.
        QVERIFY2(std::abs(r.fadePerYear - 0.12) < 0.02, qPrintable(QString::number(r.fadePerYear)));
        const double monthsTo80 = (r.eightyPercentMs - sim.startMs) / (30 * Day * 1000);
        QVERIFY2(std::abs(monthsTo80 - 20.0) < 2.0, qPrintable(QString::number(monthsTo80)));
    }

    // A BMS counting 5 % too much drifts past 10 % within two days of home cycling, and ours
    // stays with the truth.
    void driftOfABmsCountingTooMuch_data()
    {
        QTest::addColumn<Chemistry>("chemistry");
        QTest::addColumn<double>("drift");
        QTest::addColumn<double>("bound");
        QTest::newRow("nmc, drifting") << Chemistry::Nmc << 0.05 << 0.03;
        QTest::newRow("nmc, honest") << Chemistry::Nmc << 0.0 << 0.03;
        QTest::newRow("lfp, drifting") << Chemistry::Lfp << 0.05 << 0.05;
    }
    void driftOfABmsCountingTooMuch()
    {
        QFETCH(Chemistry, chemistry);
        QFETCH(double, drift);
        QFETCH(double, bound);
        BmsParams bms;
        bms.drift = drift;
        SimulatedRun sim(chemistry, quietCell(), bms);
        sim.pack.setSoc(0.25);
        const HomeDay day(16.0, 6, 0.95);
        double worst = 0, largestDrift = 0;
        sim.run(day, 2 * Day, [&] {
            const HealthReport r = sim.engine.report();
            const double soc = sim.pack.truth(2).soc;
            const bool offPlateau = chemistry == Chemistry::Nmc || soc < 0.2 || soc > 0.9;
            if (offPlateau && (r.driftKnown || chemistry == Chemistry::Lfp))
                worst = std::max(worst, std::abs(r.socEstimate - soc));
            if (r.driftKnown)
                largestDrift = std::max(largestDrift, r.socDrift);
            return true;
        });
        QVERIFY2(worst <= bound, qPrintable(QString::number(worst)));
        if (drift > 0)
            QVERIFY2(largestDrift > 0.10, qPrintable(QString::number(largestDrift)));
        else
            QVERIFY2(largestDrift < 0.05, qPrintable(QString::number(largestDrift)));
        QCOMPARE(sim.raised("soc_drift").size(), drift > 0 ? 1 : 0);
    }

    // Five minutes of a steady load after a different one.
    void timeToEmptyAfterFiveMinutesOfSteadyLoad_data()
    {
        QTest::addColumn<double>("amps");
        QTest::newRow("light") << -1.5;
        QTest::newRow("heavy") << -12.0;
    }
    void timeToEmptyAfterFiveMinutesOfSteadyLoad()
    {
        QFETCH(double, amps);
        SimulatedRun sim(Chemistry::Nmc, quietCell(), BmsParams{});
        sim.pack.setSoc(0.7);
        sim.run(ConstantLoad(0.0), 1200);
        sim.run(ConstantLoad(-6.0), 600);
        sim.run(ConstantLoad(amps), 300);
        const HealthReport r = sim.engine.report();
        const double truth = sim.pack.truth(2).timeToEmptyS;
        QVERIFY2(relativeError(r.timeToEmptyS, truth) <= 0.10,
                 qPrintable(QStringLiteral("%1 s vs %2 s").arg(r.timeToEmptyS).arg(truth)));
        QCOMPARE(r.timeToFullS, -1.0);
    }

    // What is learned survives a restart, through its JSON text, and carries on.
    void stateSurvivesARestart()
    {
        CellParams cell = quietCell();
        cell.capacityAh = 14.0;
        SimulatedRun sim(Chemistry::Nmc, cell, BmsParams{});
        sim.pack.cells[1].params.r0Ohm = 0.045;
        sim.pack.setSoc(0.5);
        sim.run(FullCycle(16.0), 21 * 3600.0);
        sim.run(HomeDay(16.0, 3), Day);
        const HealthReport before = sim.engine.report();
        QVERIFY(before.capacityKnown());
        QVERIFY(before.resistanceKnown());

        const QByteArray text = QJsonDocument(sim.engine.saveState()).toJson();
        monitor::HealthEngine restarted;
        restarted.setSettings(sim.pack.settings());
        QVERIFY(restarted.restoreState(QJsonDocument::fromJson(text).object()));
        const HealthReport after = restarted.report();
        QCOMPARE(after.learnedAh, before.learnedAh);
        QCOMPARE(after.fullCycles, before.fullCycles);
        for (int i = 0; i < 4; ++i)
            QVERIFY(std::abs(after.cellResistance[i].ohms - before.cellResistance[i].ohms) < 1e-6);
        QCOMPARE(after.weak.cell, before.weak.cell);
        QVERIFY(std::abs(after.socEstimate - before.socEstimate) < 1e-9);

        QVERIFY(!restarted.restoreState(QJsonObject{{"version", 99}}));
        QCOMPARE(restarted.report().learnedAh, before.learnedAh);
    }

    // Cells swapped for much smaller ones: no fade explains it, so the pack starts afresh and
    // says so.
    void replacedPackStartsAfresh()
    {
        SimulatedRun sim(Chemistry::Nmc, quietCell(), BmsParams{});
        sim.pack.setSoc(0.5);
        const FullCycle cycle(16.0);
        sim.run(cycle, 7 * 3600.0 + 3 * 14 * 3600.0);
        QVERIFY(sim.engine.report().fullCycles >= 2);
        for (Cell &c : sim.pack.cells)
            c.params.capacityAh = 10.0;
        sim.run(cycle, 2 * 14 * 3600.0);
        const HealthReport r = sim.engine.report();
        QVERIFY2(r.notes.join('\n').contains("replaced"), qPrintable(r.notes.join('\n')));
        QVERIFY2(relativeError(r.learnedAh, 10.0) <= 0.03,
                 qPrintable(QString::number(r.learnedAh)));
    }
};

QTEST_GUILESS_MAIN(TestHealth)
#include "tst_health.moc"
