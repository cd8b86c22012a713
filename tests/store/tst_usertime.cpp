// How users write times and durations for the store, what is taken and what is refused, and
// where steps of an hour or more begin in zones with offsets of half hours and summer time.
// The zone is pinned (an offset with minutes, west of UTC), so a time read as UTC where local
// was meant fails here even on a machine that runs in UTC.

#include "store/localday.h"
#include "store/steps.h"
#include "store/usertime.h"

#include <QDateTime>
#include <QTest>

namespace {

qint64 at(const char *zone, int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone(zone)).toMSecsSinceEpoch();
}

qint64 utc(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

class TestUserTime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "America/St_Johns");
        QCOMPARE(QDateTime(QDate(2026, 12, 20), QTime(0, 0)).offsetFromUtc(), -(3 * 3600 + 1800));
    }

    void durations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("hours") << "24h" << true << qint64(86400000);
        QTest::newRow("minutes") << "15m" << true << qint64(900000);
        QTest::newRow("seconds") << "90s" << true << qint64(90000);
        QTest::newRow("a bare number has no unit") << "30" << false << qint64(0);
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
        const qint64 now = utc(2026, 12, 21, 12, 0);
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("a duration back from now") << "24h" << true << now - 86400000;
        QTest::newRow("now") << "now" << true << now;
        QTest::newRow("a bare number is no time") << "5" << false << qint64(0);
        QTest::newRow("UTC with milliseconds")
            << "2026-12-20T08:30:00.250Z" << true
            << QDateTime(QDate(2026, 12, 20), QTime(8, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
        QTest::newRow("an offset") << "2026-12-20T09:30+01:00" << true << utc(2026, 12, 20, 8, 30);
        QTest::newRow("local time with a space")
            << "2026-12-20 08:30" << true << utc(2026, 12, 20, 12, 0);
        QTest::newRow("a date is its local midnight")
            << "2026-12-20" << true << utc(2026, 12, 20, 3, 30);
        QTest::newRow("a local time the clock skipped") << "2026-03-08T02:30" << false << qint64(0);
        QTest::newRow("a local time shown twice is the second, in standard time")
            << "2026-11-01T01:30" << true << utc(2026, 11, 1, 5, 0);
        QTest::newRow("no such day") << "2026-02-30" << false << qint64(0);
        QTest::newRow("words") << "yesterday" << false << qint64(0);
    }
    void times()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, ms);
        const qint64 now = utc(2026, 12, 21, 12, 0);
        qint64 got = -1;
        QString why;
        QCOMPARE(store::parseTime(text, now, got, &why), ok);
        if (ok)
            QCOMPARE(got, ms);
        if (QTest::currentDataTag() == QByteArray("a local time the clock skipped"))
            QVERIFY2(why.contains(QStringLiteral("does not exist")), qPrintable(why));
    }

    // The steps that start in a range, in zones chosen for their offsets and summer time.
    void stepsStartOnTheLocalClock_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<qint64>("stepMs");
        QTest::addColumn<bool>("utc");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<qint64>("until");
        QTest::addColumn<QList<qint64>>("starts");
        const qint64 hour = 3600000, day = 24 * hour;
        QTest::newRow("Shanghai's days start at its midnight, 16:00 UTC")
            << "Asia/Shanghai" << day << false << at("Asia/Shanghai", 2026, 12, 20, 0, 0)
            << at("Asia/Shanghai", 2026, 12, 22, 0, 0)
            << QList<qint64>{utc(2026, 12, 19, 16, 0), utc(2026, 12, 20, 16, 0)};
        QTest::newRow("St John's hours start at :30 UTC")
            << "America/St_Johns" << hour << false << utc(2026, 12, 20, 10, 40)
            << utc(2026, 12, 20, 12, 40)
            << QList<qint64>{utc(2026, 12, 20, 10, 30), utc(2026, 12, 20, 11, 30),
                             utc(2026, 12, 20, 12, 30)};
        QTest::newRow("with --utc the hours are UTC's")
            << "America/St_Johns" << hour << true << utc(2026, 12, 20, 10, 40)
            << utc(2026, 12, 20, 12, 40)
            << QList<qint64>{utc(2026, 12, 20, 10, 0), utc(2026, 12, 20, 11, 0),
                             utc(2026, 12, 20, 12, 0)};
        QTest::newRow("Berlin's day of 23 hours: 01:00 to 03:00 is one hour")
            << "Europe/Berlin" << hour << false << at("Europe/Berlin", 2026, 3, 29, 0, 0)
            << at("Europe/Berlin", 2026, 3, 29, 4, 0)
            << QList<qint64>{utc(2026, 3, 28, 23, 0), utc(2026, 3, 29, 0, 0),
                             utc(2026, 3, 29, 1, 0)};
        QTest::newRow("Berlin's day of 25 hours shows 02:00 twice")
            << "Europe/Berlin" << hour << false << utc(2026, 10, 24, 23, 0)
            << utc(2026, 10, 25, 3, 0)
            << QList<qint64>{utc(2026, 10, 24, 23, 0), utc(2026, 10, 25, 0, 0),
                             utc(2026, 10, 25, 1, 0), utc(2026, 10, 25, 2, 0)};
        QTest::newRow("Berlin's days around summer time, 23 and 24 hours long")
            << "Europe/Berlin" << day << false << at("Europe/Berlin", 2026, 3, 29, 12, 0)
            << at("Europe/Berlin", 2026, 3, 30, 12, 0)
            << QList<qint64>{utc(2026, 3, 28, 23, 0), utc(2026, 3, 29, 22, 0)};
        QTest::newRow("six hours from local midnight across the longer day")
            << "Europe/Berlin" << 6 * hour << false << at("Europe/Berlin", 2026, 10, 25, 0, 0)
            << at("Europe/Berlin", 2026, 10, 25, 13, 0)
            << QList<qint64>{utc(2026, 10, 24, 22, 0), utc(2026, 10, 25, 5, 0),
                             utc(2026, 10, 25, 11, 0)};
        QTest::newRow("minutes stay multiples of the step")
            << "America/St_Johns" << qint64(15 * 60000) << false << utc(2026, 12, 20, 10, 40)
            << utc(2026, 12, 20, 11, 10)
            << QList<qint64>{utc(2026, 12, 20, 10, 30), utc(2026, 12, 20, 10, 45),
                             utc(2026, 12, 20, 11, 0)};
    }
    void stepsStartOnTheLocalClock()
    {
        QFETCH(QString, zone);
        QFETCH(qint64, stepMs);
        QFETCH(bool, utc);
        QFETCH(qint64, since);
        QFETCH(qint64, until);
        QFETCH(QList<qint64>, starts);
        const store::StepGrid grid
            = store::StepGrid::local(stepMs, utc, QTimeZone(zone.toLatin1()));
        QList<qint64> got;
        for (qint64 t = grid.floor(since); t < until; t = grid.next(t))
            got << t;
        QCOMPARE(got, starts);
        // Every time inside a step floors to its start.
        for (int i = 0; i + 1 < got.size(); ++i)
            QCOMPARE(grid.floor(got[i + 1] - 1), got[i]);
    }

    // The day a reading falls in, kept between local midnights, against the zone asked for
    // every time: across both summer-time changes, and a zone changed while it runs (from a
    // minute after the change on).
    void localDaysFollowTheZone_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("changedTo");
        QTest::addColumn<qint64>("fromMs");
        QTest::addColumn<qint64>("stepMs");
        QTest::newRow("summer time begins: a day of 23 hours")
            << QByteArray("Europe/Berlin") << QByteArray() << utc(2026, 3, 27, 12, 0)
            << qint64(7000);
        QTest::newRow("summer time ends: a day of 25 hours")
            << QByteArray("Europe/Berlin") << QByteArray() << utc(2026, 10, 23, 12, 0)
            << qint64(7000);
        QTest::newRow("half-hour zone, readings far apart")
            << QByteArray("America/St_Johns") << QByteArray() << utc(2026, 3, 6, 1, 17)
            << qint64(7 * 60000 + 13000);
        QTest::newRow("the zone is changed while it runs")
            << QByteArray("Asia/Shanghai") << QByteArray("America/St_Johns")
            << utc(2026, 12, 20, 3, 0) << qint64(10000);
    }
    void localDaysFollowTheZone()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, changedTo);
        QFETCH(qint64, fromMs);
        QFETCH(qint64, stepMs);
        const QByteArray pinned = qgetenv("TZ");
        qputenv("TZ", zone);
        store::LocalDays days;
        const qint64 untilMs = fromMs + 4 * 86400000LL;
        // At 17:00 UTC Shanghai's date is already St John's next one.
        const qint64 changeMs = changedTo.isEmpty() ? untilMs : fromMs + 14 * 3600000LL;
        int wrong = 0;
        qint64 firstWrongMs = 0;
        for (qint64 t = fromMs; t < untilMs; t += stepMs) {
            if (t >= changeMs && qgetenv("TZ") != changedTo)
                qputenv("TZ", changedTo);
            const qint64 expected = QDateTime::fromMSecsSinceEpoch(t).date().toJulianDay();
            const qint64 got = days.julianDay(t);
            const bool settling = t >= changeMs && t < changeMs + store::LocalDays::RecheckMs;
            if (got != expected && !settling && wrong++ == 0)
                firstWrongMs = t;
        }
        qputenv("TZ", pinned);
        QVERIFY2(wrong == 0,
                 qPrintable(QStringLiteral("%1 readings in the wrong day, the first at %2")
                                .arg(wrong)
                                .arg(QDateTime::fromMSecsSinceEpoch(firstWrongMs, Qt::UTC)
                                         .toString(Qt::ISODate))));
    }
};

QTEST_GUILESS_MAIN(TestUserTime)
#include "tst_usertime.moc"
