// The simulated cells are the truth the health estimates are judged against: if they are wrong,
// every accuracy figure is. These check the physics that the estimates rely on.

#include "cellmodel.h"
#include "profiles.h"

#include <cmath>

#include <QtTest>

using namespace cellmodel;

Q_DECLARE_METATYPE(cellmodel::Chemistry)

namespace {

BmsParams exactBms(double capacityAh = 16.0)
{
    BmsParams b;
    b.cellNoiseMv = 0;
    b.currentOffsetA = 0;
    b.believedCapacityAh = capacityAh;
    return b;
}

} // namespace

class TestCellModel : public QObject
{
    Q_OBJECT

private slots:
    void openCircuitCurveIsMonotonicAndInvertible_data()
    {
        QTest::addColumn<Chemistry>("chemistry");
        QTest::newRow("nmc") << Chemistry::Nmc;
        QTest::newRow("lfp") << Chemistry::Lfp;
    }
    void openCircuitCurveIsMonotonicAndInvertible()
    {
        QFETCH(Chemistry, chemistry);
        double previous = -1;
        for (int percent = 0; percent <= 100; ++percent) {
            const double soc = percent / 100.0;
            const double volts = openCircuitVolts(chemistry, soc);
            QVERIFY2(volts > previous, qPrintable(QString::number(percent)));
            QVERIFY(std::abs(socAtOpenCircuit(chemistry, volts) - soc) < 1e-9);
            previous = volts;
        }
    }

    // What the estimates are allowed to assume about each chemistry.
    void nmcSlopesEverywhereAndLfpIsFlatOnItsPlateau()
    {
        QCOMPARE(openCircuitVolts(Chemistry::Nmc, 1.0), 4.2);
        QVERIFY(openCircuitVolts(Chemistry::Nmc, 0.05) < 3.45);
        for (double soc = 0.11; soc < 0.95; soc += 0.05)
            QVERIFY2(openCircuitSlope(Chemistry::Nmc, soc) >= 0.45,
                     qPrintable(QString::number(soc)));
        for (double soc = 0.21; soc < 0.9; soc += 0.05) {
            QVERIFY2(openCircuitSlope(Chemistry::Lfp, soc) < 0.2, qPrintable(QString::number(soc)));
            QVERIFY(std::abs(openCircuitVolts(Chemistry::Lfp, soc) - 3.3) < 0.05);
        }
        QVERIFY(openCircuitSlope(Chemistry::Lfp, 0.03) > 2.0);
        QVERIFY(openCircuitSlope(Chemistry::Lfp, 0.985) > 2.0);
    }

    // A step in current seen one interval later: R0 at once, plus the part of R1 the RC pair
    // reaches in that time; this is the truth the resistance estimate is held to.
    void currentStepShowsResistanceOverTheInterval_data()
    {
        QTest::addColumn<double>("intervalS");
        QTest::addColumn<double>("celsius");
        QTest::newRow("two seconds") << 2.0 << 25.0;
        QTest::newRow("one time constant") << 40.0 << 25.0;
        QTest::newRow("settled") << 600.0 << 25.0;
        QTest::newRow("cold doubles R0") << 2.0 << 0.0;
    }
    void currentStepShowsResistanceOverTheInterval()
    {
        QFETCH(double, intervalS);
        QFETCH(double, celsius);
        SimPack pack(Chemistry::Nmc, 4, CellParams{}, exactBms());
        pack.cells[1].params.r0Ohm = 0.045;
        pack.cells[1].params.selfDischargePerMonth = 0;
        pack.celsius = celsius;
        pack.advance(0, 10);
        const double before = pack.cells[1].terminalVolts(pack.chemistry(), 0, celsius);
        pack.advance(-8.0, intervalS);
        const double after = pack.cells[1].terminalVolts(pack.chemistry(), -8.0, celsius);
        const double ohmicAndRc = (before - after) / 8.0;
        const double ocvPart
            = openCircuitSlope(pack.chemistry(), 0.5) * 8.0 * intervalS / (16.0 * 3600.0) / 8.0;
        const double expected = pack.truth(intervalS).cells[1].resistanceOhm;
        QVERIFY2(std::abs(ohmicAndRc - ocvPart - expected) < 0.002 * expected,
                 qPrintable(QStringLiteral("%1 vs %2").arg(ohmicAndRc).arg(expected)));
        QCOMPARE(pack.truth(intervalS).cells[1].r0Ohm, r0AtTemperature(0.045, celsius));
        QCOMPARE(r0AtTemperature(0.045, 0.0), 0.090);
    }

    // A constant discharge from full to the cut-off gives (nearly) the capacity; the charger
    // tapers at its constant voltage and stops, and stays stopped.
    void fullChargeThenDischargeDeliversTheCapacity_data()
    {
        QTest::addColumn<Chemistry>("chemistry");
        QTest::newRow("nmc") << Chemistry::Nmc;
        QTest::newRow("lfp") << Chemistry::Lfp;
    }
    void fullChargeThenDischargeDeliversTheCapacity()
    {
        QFETCH(Chemistry, chemistry);
        CellParams cell;
        cell.selfDischargePerMonth = 0;
        SimPack pack(chemistry, 4, cell, exactBms());
        pack.cells[2].params.capacityAh = 15.0; // the smallest cell decides
        pack.setSoc(0.2);
        double chargeS = 0;
        while (!pack.chargeEnded() && chargeS < 12 * 3600) {
            pack.advance(4.0, 2);
            chargeS += 2;
            QVERIFY(pack.currentA() <= 4.0);
        }
        QVERIFY(pack.chargeEnded());
        QVERIFY(pack.truth(2).soc > 0.985);
        QCOMPARE(pack.reading().stateOfCharge, quint16(100)); // the BMS's charge end
        pack.advance(4.0, 600);
        QCOMPARE(pack.currentA(), 0.0);

        double deliveredAh = 0;
        while (!pack.cutOff()) {
            pack.advance(-4.0, 2);
            deliveredAh += -pack.currentA() * 2 / 3600.0;
        }
        QVERIFY2(deliveredAh > 0.95 * 15.0 && deliveredAh < 15.0,
                 qPrintable(QString::number(deliveredAh)));
        QCOMPARE(pack.truth(2).capacityAh, 15.0);
        QCOMPARE(pack.reading().stateOfCharge, quint16(0));
    }

    void selfDischargeLosesItsRateAMonth()
    {
        SimPack pack(Chemistry::Nmc, 1, CellParams{}, exactBms());
        pack.setSoc(0.8);
        for (int day = 0; day < 30; ++day)
            pack.advance(0, 86400);
        QVERIFY(std::abs(pack.truth(2).soc - 0.78) < 1e-6);
    }

    // Whole millivolts off by at most the noise, 10 mA steps with the offset, and a count that
    // drifts by drift x throughput.
    void bmsMeasuresLikeABms()
    {
        BmsParams b;
        b.cellNoiseMv = 1;
        b.currentOffsetA = 0.02;
        b.drift = 0.05;
        SimPack pack(Chemistry::Nmc, 4, CellParams{}, b, 7);
        pack.cells[0].params.selfDischargePerMonth = 0;
        pack.setSoc(0.3);
        pack.advance(2.0, 4 * 3600.0);
        bool sawNoise = false;
        for (int i = 0; i < 200; ++i) {
            const bms::StatusRecord r = pack.reading();
            QCOMPARE(r.currentMilliamps % 10, 0);
            QCOMPARE(r.currentMilliamps, 2020);
            const double trueMv
                = pack.cells[0].terminalVolts(pack.chemistry(), pack.currentA(), 25) * 1000;
            QVERIFY(std::abs(r.cellMillivolts[0] - trueMv) <= 1.5);
            sawNoise = sawNoise || std::abs(r.cellMillivolts[0] - trueMv) > 0.6;
            QCOMPARE(r.actualCapacityMah, quint16(16000));
        }
        QVERIFY(sawNoise);
        // 8.08 Ah counted (offset included), 5 % too much of it.
        const double trueSoc = pack.truth(2).soc;
        const double bmsSoc = pack.truth(2).bmsSoc;
        QVERIFY2(std::abs(bmsSoc - trueSoc - 0.05 * 8.08 / 16.0 - 0.02 * 4 / 16.0) < 0.005,
                 qPrintable(QStringLiteral("%1 vs %2").arg(bmsSoc).arg(trueSoc)));
    }

    // A home day brings the evening's load steps the resistance estimate needs, and replays
    // exactly from its seed.
    void homeDayHasEveningStepsAndReplays()
    {
        const HomeDay day(16.0, 3), again(16.0, 3), other(16.0, 4);
        int bigSteps = 0;
        bool differs = false;
        double chargedAh = 0, dischargedAh = 0;
        for (double t = 2; t < 86400; t += 2) {
            const double a = day.requestA(t), b = day.requestA(t - 2);
            QCOMPARE(a, again.requestA(t));
            differs = differs || a != other.requestA(t);
            if (std::abs(a - b) >= 1.0)
                ++bigSteps;
            (a > 0 ? chargedAh : dischargedAh) += std::abs(a) * 2 / 3600.0;
        }
        QVERIFY(differs);
        QVERIFY2(bigSteps >= 60, qPrintable(QString::number(bigSteps)));
        // Roughly balanced, so days in a row neither fill nor empty the pack.
        QVERIFY2(std::abs(chargedAh - dischargedAh) < 0.2 * 16,
                 qPrintable(QString::number(chargedAh - dischargedAh)));
        QCOMPARE(day.requestA(3 * 3600), 0.0);
    }

    void profilesByName()
    {
        for (const QString &name :
             {QStringLiteral("rest"), QStringLiteral("steps"), QStringLiteral("home"),
              QStringLiteral("bike"), QStringLiteral("cycle"), QStringLiteral("constant:-2.5")})
            QVERIFY2(makeProfile(name, 16.0) != nullptr, qPrintable(name));
        QCOMPARE(makeProfile(QStringLiteral("constant:-2.5"), 16)->requestA(5), -2.5);
        QVERIFY(makeProfile(QStringLiteral("constant:x"), 16) == nullptr);
        QVERIFY(makeProfile(QStringLiteral("sprint"), 16) == nullptr);
    }
};

QTEST_GUILESS_MAIN(TestCellModel)
#include "tst_cellmodel.moc"
