// Energy and charge from synthetic reading sequences: the trapezoid rule, gaps, sign changes and
// a restart that continues the totals.

#include "monitor/energy.h"

#include <QTest>

using monitor::EnergyIntegrator;
using monitor::EnergyTotals;

namespace {

constexpr qint64 IntervalMs = 2000;
constexpr qint64 MaxGapMs = 3 * IntervalMs;

// Readings every stepMs from fromMs up to and including toMs, all at one voltage and current.
struct Stretch
{
    qint64 fromMs;
    qint64 toMs;
    qint64 stepMs;
    quint16 packMillivolts;
    qint32 currentMilliamps;
};

bms::StatusRecord record(quint16 packMillivolts, qint32 currentMilliamps)
{
    bms::StatusRecord r;
    r.packMillivolts = packMillivolts;
    r.currentMilliamps = currentMilliamps;
    return r;
}

void feed(EnergyIntegrator &integrator, const QVector<Stretch> &stretches)
{
    for (const Stretch &s : stretches) {
        for (qint64 t = s.fromMs; t <= s.toMs; t += s.stepMs)
            integrator.add(t, record(s.packMillivolts, s.currentMilliamps));
    }
}

constexpr qint64 Hour = 3600 * 1000;

} // namespace

Q_DECLARE_METATYPE(QVector<Stretch>)

class TestEnergy : public QObject
{
    Q_OBJECT

private slots:
    void totals_data()
    {
        QTest::addColumn<QVector<Stretch>>("stretches");
        QTest::addColumn<double>("chargedWh");
        QTest::addColumn<double>("dischargedWh");
        QTest::addColumn<double>("chargedAh");
        QTest::addColumn<double>("dischargedAh");
        QTest::addColumn<qint64>("gaps");

        QTest::newRow("an hour charging at 13.2 V and 2 A")
            << QVector<Stretch>{{0, Hour, IntervalMs, 13200, 2000}} << 26.4 << 0.0 << 2.0 << 0.0
            << qint64(0);
        QTest::newRow("an hour discharging counts as discharged, never as negative charge")
            << QVector<Stretch>{{0, Hour, IntervalMs, 13200, -2000}} << 0.0 << 26.4 << 0.0 << 2.0
            << qint64(0);
        // Half an hour, 20 s without a reading, then the rest: only the two halves count.
        QTest::newRow("a gap of ten intervals adds nothing and is counted")
            << QVector<Stretch>{{0, Hour / 2, IntervalMs, 13200, 2000},
                                {Hour / 2 + 10 * IntervalMs, Hour + 10 * IntervalMs, IntervalMs,
                                 13200, 2000}}
            << 26.4 << 0.0 << 2.0 << 0.0 << qint64(1);
        QTest::newRow("a gap of exactly three intervals is integrated")
            << QVector<Stretch>{{0, Hour / 2, IntervalMs, 13200, 2000},
                                {Hour / 2 + MaxGapMs, Hour, IntervalMs, 13200, 2000}}
            << 26.4 << 0.0 << 2.0 << 0.0 << qint64(0);
        QTest::newRow("a gap a millisecond over three intervals is not")
            << QVector<Stretch>{{0, Hour / 2, IntervalMs, 13200, 2000},
                                {Hour / 2 + MaxGapMs + 1, Hour + MaxGapMs + 1, IntervalMs, 13200,
                                 2000}}
            << 26.4 << 0.0 << 2.0 << 0.0 << qint64(1);
        // 13.2 V, +2 A then -2 A 2 s later: the line crosses zero half way; each side is a
        // triangle of 26.4 W x 1 s / 2.
        QTest::newRow("an interval that turns from charge to discharge feeds both sides")
            << QVector<Stretch>{{0, 0, 1, 13200, 2000}, {2000, 2000, 1, 13200, -2000}}
            << 13.2 / 3600 << 13.2 / 3600 << 1.0 / 3600 << 1.0 / 3600 << qint64(0);
        QTest::newRow("a reading not later than the one before starts a new chain")
            << QVector<Stretch>{{0, 2000, IntervalMs, 13200, 2000},
                                {2000, 2000, 1, 13200, 2000},
                                {1000, 1000, 1, 13200, 2000}}
            << 26.4 * 2 / 3600 << 0.0 << 2.0 * 2 / 3600 << 0.0 << qint64(0);
    }
    void totals()
    {
        QFETCH(QVector<Stretch>, stretches);
        QFETCH(double, chargedWh);
        QFETCH(double, dischargedWh);
        QFETCH(double, chargedAh);
        QFETCH(double, dischargedAh);
        QFETCH(qint64, gaps);

        EnergyIntegrator integrator(MaxGapMs);
        feed(integrator, stretches);
        const EnergyTotals &t = integrator.totals();
        // Within 0.1 %, and exactly zero where nothing flowed that way.
        const auto close = [](double actual, double expected) {
            return expected == 0 ? actual == 0 : qAbs(actual - expected) <= expected * 1e-3;
        };
        QVERIFY2(close(t.chargedWh, chargedWh), qPrintable(QString::number(t.chargedWh)));
        QVERIFY2(close(t.dischargedWh, dischargedWh), qPrintable(QString::number(t.dischargedWh)));
        QVERIFY2(close(t.chargedAh, chargedAh), qPrintable(QString::number(t.chargedAh)));
        QVERIFY2(close(t.dischargedAh, dischargedAh), qPrintable(QString::number(t.dischargedAh)));
        QCOMPARE(t.gaps, gaps);
    }

    // A restart (or a pack back after a loss) hands the kept totals to the integrator: they go
    // on from there, and the interval across (whose first half nobody saw) is not integrated.
    void restoreContinuesTheKeptTotals()
    {
        EnergyIntegrator integrator(MaxGapMs);
        feed(integrator,
             {{0, Hour / 2, IntervalMs, 13200, 2000},
              {Hour / 2 + 2, Hour / 2 + 2, 1, 13200, -2000}});
        EnergyTotals kept;
        kept.chargedWh = 100;
        kept.dischargedWh = 50;
        kept.chargedAh = 8;
        kept.dischargedAh = 4;
        kept.gaps = 3;
        integrator.restore(kept);
        QCOMPARE(integrator.totals().chargedWh, 100.0);

        feed(integrator, {{Hour / 2 + IntervalMs, Hour, IntervalMs, 13200, 2000}});
        const EnergyTotals &t = integrator.totals();
        const double secondHalfWh = 26.4 * (Hour / 2 - IntervalMs) / Hour;
        QVERIFY2(qAbs(t.chargedWh - (100 + secondHalfWh)) < 1e-9,
                 qPrintable(QString::number(t.chargedWh)));
        QCOMPARE(t.dischargedWh, 50.0);
        QCOMPARE(t.dischargedAh, 4.0);
        QCOMPARE(t.gaps, qint64(3));
    }
};

QTEST_APPLESS_MAIN(TestEnergy)
#include "tst_energy.moc"
