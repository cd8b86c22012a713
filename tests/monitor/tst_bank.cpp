// A bank's figures come from its packs' own: exact sums over the packs online, a pack offline
// named and left out rather than counted as empty.

#include "monitor/bank.h"

#include <QtTest>

using namespace monitor;

namespace {

BankMember member(const QString &id, bool online, double soc, double learnedAh, double amps,
                  double watts, double tte, int weakCell = 0, double ratio = 0)
{
    BankMember m;
    m.id = id;
    m.online = online;
    m.known = true;
    m.packVolts = 13.0;
    m.report.designAh = 16.0;
    m.report.learnedAh = learnedAh;
    m.report.socEstimate = soc;
    m.report.socBms = soc + 0.1;
    m.report.currentA = amps;
    m.report.powerW = watts;
    m.report.timeToEmptyS = tte;
    m.report.weak = {weakCell, weakCell ? QStringLiteral("resistance") : QString(), ratio};
    return m;
}

// Three packs: a faded one at 20 %, a new one at 80 %, an unknown capacity at 50 %.
QVector<BankMember> fleet(bool thirdOnline)
{
    return {member("bms_a", true, 0.2, 12.0, -3.0, -39.0, 2880.0, 2, 1.3),
            member("bms_b", true, 0.8, 16.0, -4.0, -52.0, 11520.0, 4, 1.6),
            member("bms_c", thirdOnline, 0.5, 0.0, -1.0, -13.0, 28800.0)};
}

} // namespace

class TestBank : public QObject
{
    Q_OBJECT

private slots:
    void weightedByCapacityAndSummed_data()
    {
        QTest::addColumn<bool>("thirdOnline");
        QTest::addColumn<double>("soc");
        QTest::addColumn<double>("amps");
        QTest::addColumn<double>("capacity");
        QTest::newRow("all online")
            << true << (0.2 * 12 + 0.8 * 16 + 0.5 * 16) / 44.0 << -8.0 << 44.0;
        QTest::newRow("one unplugged") << false << (0.2 * 12 + 0.8 * 16) / 28.0 << -7.0 << 28.0;
    }
    void weightedByCapacityAndSummed()
    {
        QFETCH(bool, thirdOnline);
        QFETCH(double, soc);
        QFETCH(double, amps);
        QFETCH(double, capacity);
        const BankDefinition bank{"house", {"bms_a", "bms_b", "bms_c"}};
        const BankReport b = bankReport(bank, fleet(thirdOnline));
        QCOMPARE(b.socEstimate, soc);
        QCOMPARE(b.socBms, soc + 0.1);
        QCOMPARE(b.currentA, amps);
        QCOMPARE(b.powerW, amps * 13.0);
        QCOMPARE(b.capacityAh, capacity);
        QCOMPARE(b.energyWh, soc * capacity * 13.0);
        QCOMPARE(b.timeToEmptyS, 2880.0); // the faded pack empties first
        QCOMPARE(b.offline, thirdOnline ? QStringList{} : QStringList{"bms_c"});
        QCOMPARE(b.worstPack, QStringLiteral("bms_b"));
        QCOMPARE(b.worstCell.cell, 4);
    }

    // A pack declared but never seen is offline too; a bank of none online knows no SoC.
    void packsNeverSeenAreOffline()
    {
        const BankDefinition bank{"shed", {"bms_x", "bms_y"}};
        QVector<BankMember> members{member("bms_y", false, 0.4, 16.0, -1.0, -13.0, 100.0)};
        const BankReport b = bankReport(bank, members);
        QCOMPARE(b.offline, (QStringList{"bms_x", "bms_y"}));
        QCOMPARE(b.socEstimate, -1.0);
        QCOMPARE(b.currentA, 0.0);
        QVERIFY(b.toJson().value("soc_estimate").isNull());
        QCOMPARE(b.toJson().value("offline").toArray().size(), 2);
    }

    void bankSpecParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("packs");
        QTest::newRow("two packs") << "house=bms_a,bms_b" << true << QStringList{"bms_a", "bms_b"};
        QTest::newRow("spaces around ids") << "h=a , b" << true << QStringList{"a", "b"};
        QTest::newRow("no name") << "=a,b" << false << QStringList{};
        QTest::newRow("no equals") << "house" << false << QStringList{};
        QTest::newRow("empty id") << "h=a,,b" << false << QStringList{};
        QTest::newRow("repeated id") << "h=a,a" << false << QStringList{};
        QTest::newRow("odd name") << "my bank=a" << false << QStringList{};
    }
    void bankSpecParsing()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QStringList, packs);
        BankDefinition bank;
        QString why;
        QCOMPARE(parseBankDefinition(text, bank, why), ok);
        QCOMPARE(why.isEmpty(), ok);
        if (ok)
            QCOMPARE(bank.packs, packs);
    }
};

QTEST_GUILESS_MAIN(TestBank)
#include "tst_bank.moc"
