// The request/reply client over a real pseudo-terminal served by the simulated BMS.

#include "link/bmsclient.h"
#include "tools/bms-sim/simulatedbms.h"

#include <QTemporaryDir>
#include <QtTest>

using bmslink::BmsClient;

class tst_BmsClient : public QObject
{
    Q_OBJECT

private slots:
    void aLinkedDeviceIsLockedUnderItsOwnName_data();
    void aLinkedDeviceIsLockedUnderItsOwnName();
};

void tst_BmsClient::aLinkedDeviceIsLockedUnderItsOwnName_data()
{
    QTest::addColumn<bool>("holderUsesTheLink");
    QTest::newRow("held by its name, opened through a link") << false;
    QTest::newRow("held through a link, opened by its name") << true;
}

// Another program (the window, a second bmsctl) that opens the adapter by the other name must
// find it busy, or both would talk on one line at once.
void tst_BmsClient::aLinkedDeviceIsLockedUnderItsOwnName()
{
    QFETCH(bool, holderUsesTheLink);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("bms-by-id"));
    QVERIFY(QFile::link(sim.portPath(), link));

    BmsClient holder;
    QVERIFY(holder.open(holderUsesTheLink ? link : sim.portPath()));
    BmsClient second;
    QVERIFY(!second.open(holderUsesTheLink ? sim.portPath() : link));
    holder.close();

    // Freed, it opens through the link and carries traffic.
    QVERIFY(second.open(link));
    const BmsClient::Result result = second.readStatus(2000);
    QVERIFY(result.ok());
    QCOMPARE(result.reply.statusRecord().totalMillivolts, sim.pack.totalMillivolts);
}

QTEST_GUILESS_MAIN(tst_BmsClient)
#include "tst_bmsclient.moc"
