// How users write times and durations for the store: what is taken, and what is refused.

#include "store/usertime.h"

#include <QDateTime>
#include <QTest>

class TestUserTime : public QObject
{
    Q_OBJECT

private slots:
    void durations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("hours") << "24h" << true << qint64(86400000);
        QTest::newRow("minutes") << "15m" << true << qint64(900000);
        QTest::newRow("a bare number is in days") << "30" << true << qint64(30) * 86400000;
        QTest::newRow("a year is 365 days") << "2y" << true << qint64(730) * 86400000;
        QTest::newRow("fractions") << "1.5h" << true << qint64(5400000);
        QTest::newRow("zero is no duration") << "0d" << false << qint64(0);
        QTest::newRow("negative") << "-1d" << false << qint64(0);
        QTest::newRow("unknown unit") << "3x" << false << qint64(0);
        QTest::newRow("unit alone") << "h" << false << qint64(0);
    }
    void durations()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, ms);
        qint64 got = -1;
        QCOMPARE(store::parseDuration(text, got), ok);
        if (ok)
            QCOMPARE(got, ms);
    }

    void times_data()
    {
        const qint64 now = QDateTime(QDate(2026, 12, 21), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("a duration back from now") << "24h" << true << now - 86400000;
        QTest::newRow("now") << "now" << true << now;
        QTest::newRow("UTC with milliseconds")
            << "2026-12-20T08:30:00.250Z" << true
            << QDateTime(QDate(2026, 12, 20), QTime(8, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
        QTest::newRow("an offset") << "2026-12-20T09:30+01:00" << true
                                   << QDateTime(QDate(2026, 12, 20), QTime(8, 30), Qt::UTC)
                                          .toMSecsSinceEpoch();
        QTest::newRow("local time with a space")
            << "2026-12-20 08:30" << true
            << QDateTime(QDate(2026, 12, 20), QTime(8, 30)).toMSecsSinceEpoch();
        QTest::newRow("a date is its local midnight")
            << "2026-12-20" << true << QDate(2026, 12, 20).startOfDay().toMSecsSinceEpoch();
        QTest::newRow("no such day") << "2026-02-30" << false << qint64(0);
        QTest::newRow("words") << "yesterday" << false << qint64(0);
    }
    void times()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, ms);
        const qint64 now = QDateTime(QDate(2026, 12, 21), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
        qint64 got = -1;
        QCOMPARE(store::parseTime(text, now, got), ok);
        if (ok)
            QCOMPARE(got, ms);
    }
};

QTEST_GUILESS_MAIN(TestUserTime)
#include "tst_usertime.moc"
