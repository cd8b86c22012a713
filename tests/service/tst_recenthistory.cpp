// The history serve keeps in memory without a store: bounded per pack whatever the interval,
// over its whole span, the latest readings at full resolution.

#include "service/http/history.h"

#include <QTest>

namespace {

constexpr qint64 T0 = 1'797'999'960'000; // a minute boundary in December 2026 (UTC ms)

service::PackReading reading(qint64 timeMs)
{
    service::PackReading r;
    r.timeMs = timeMs;
    r.record.cellCount = 4;
    r.record.cellsCarried = 4;
    for (int i = 0; i < 4; ++i)
        r.record.cellMillivolts[i] = quint16(3300 + timeMs / 1000 % 50);
    return r;
}

} // namespace

class TestRecentHistory : public QObject
{
    Q_OBJECT

private slots:
    void heldReadingsAreBoundedPerPack_data()
    {
        QTest::addColumn<qint64>("keepMs");
        QTest::addColumn<qint64>("intervalMs");
        QTest::addColumn<qint64>("spanMs");
        QTest::addColumn<int>("maxPoints");
        QTest::addColumn<qint64>("oldestFromMs"); // the oldest point held starts before this
        QTest::newRow("six hours at one second, bounded by points")
            << qint64(6 * 3600000) << qint64(1000) << qint64(6 * 3600000) << 2048
            << qint64(600000);
        QTest::newRow("a short keep cuts by time before the bound")
            << qint64(3600000) << qint64(10000) << qint64(3 * 3600000) << 2048
            << qint64(2 * 3600000 + 600000);
        QTest::newRow("a small bound") << qint64(6 * 3600000) << qint64(2000)
                                       << qint64(6 * 3600000) << 64 << qint64(3600000);
    }
    void heldReadingsAreBoundedPerPack()
    {
        QFETCH(qint64, keepMs);
        QFETCH(qint64, intervalMs);
        QFETCH(qint64, spanMs);
        QFETCH(int, maxPoints);
        QFETCH(qint64, oldestFromMs);
        service::RecentHistory recent(keepMs, 100, maxPoints);
        const qint64 end = T0 + spanMs;
        for (qint64 t = T0; t < end; t += intervalMs) {
            recent.add(QStringLiteral("bms_a"), reading(t));
            recent.add(QStringLiteral("bms_b"), reading(t));
        }
        for (const char *pack : {"bms_a", "bms_b"}) {
            QVector<service::HistoryPoint> points;
            QString error;
            // One point per reading held: a step finer than any interval.
            QVERIFY(recent.history(QLatin1String(pack), T0, end, 1, points, error));
            QVERIFY2(points.size() <= maxPoints + maxPoints / 4,
                     qPrintable(QString::number(points.size())));
            QVERIFY(!points.isEmpty());
            QVERIFY2(points.first().timeMs < T0 + oldestFromMs,
                     qPrintable(QString::number(points.first().timeMs - T0)));
            QVERIFY(points.first().timeMs >= end - keepMs - keepMs / 8);
            // The latest readings are all there.
            QVERIFY(recent.history(QLatin1String(pack), end - 8 * intervalMs, end, intervalMs,
                                   points, error));
            QCOMPARE(points.size(), 8);
        }
    }
};

QTEST_GUILESS_MAIN(TestRecentHistory)
#include "tst_recenthistory.moc"
