// The numbers bmsctl writes come from the integer fields, so files hold exactly what the pack
// reported.

#include "cli/statusformat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

class tst_StatusFormat : public QObject
{
    Q_OBJECT

private slots:
    void decimalPlacesThePoint_data();
    void decimalPlacesThePoint();
    void timeCarriesMillisecondsAndOffset_data();
    void timeCarriesMillisecondsAndOffset();
};

void tst_StatusFormat::decimalPlacesThePoint_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<int>("places");
    QTest::addColumn<QString>("text");
    QTest::newRow("a cell voltage that floats would spoil") << qint64(3301) << 3 << "3.301";
    QTest::newRow("trailing zero dropped") << qint64(13150) << 3 << "13.15";
    QTest::newRow("whole number") << qint64(20000) << 3 << "20";
    QTest::newRow("discharge current") << qint64(-1500) << 3 << "-1.5";
    QTest::newRow("below one") << qint64(-5) << 1 << "-0.5";
    QTest::newRow("zero") << qint64(0) << 3 << "0";
    QTest::newRow("largest current") << qint64(2147483647) << 3 << "2147483.647";
    QTest::newRow("smallest current") << qint64(-2147483647 - 1) << 3 << "-2147483.648";
}

void tst_StatusFormat::decimalPlacesThePoint()
{
    QFETCH(qint64, value);
    QFETCH(int, places);
    QFETCH(QString, text);
    QCOMPARE(cli::decimal(value, places), text);
    // The JSON number reads as the same text, without float noise.
    QCOMPARE(QString::fromUtf8(cli::encodeJson(cli::decimalJson(value, places))), text);
}

void tst_StatusFormat::timeCarriesMillisecondsAndOffset_data()
{
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTC keeps its offset, not Z") << 0 << "2026-12-21T12:00:00.123+00:00";
    QTest::newRow("east") << 3600 << "2026-12-21T12:00:00.123+01:00";
    QTest::newRow("west, half hour") << -12600 << "2026-12-21T12:00:00.123-03:30";
}

void tst_StatusFormat::timeCarriesMillisecondsAndOffset()
{
    QFETCH(int, offsetSeconds);
    QFETCH(QString, text);
    const QDateTime time(QDate(2026, 12, 21), QTime(12, 0, 0, 123), Qt::OffsetFromUTC,
                         offsetSeconds);
    QCOMPARE(cli::isoTime(time), text);
}

QTEST_APPLESS_MAIN(tst_StatusFormat)
#include "tst_statusformat.moc"
