/*
 * Checks the text, number, random, colour and Base64 helpers, which need no files or other
 * processes. Fixed results come from tables whose rows give the inputs and the expected value.
 * Helpers that draw at random are called many times, and the tests check the range, the step or
 * the full set of values seen. The slots do not depend on one another's results, so they can be
 * run singly.
 */
#include "core_helper/base64helper.h"
#include "core_helper/qthelper.h"

#include <QtTest>

class TestText : public QObject
{
    Q_OBJECT

private slots:
    void xorTransform_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expected");

        // Each character code is combined with the key by exclusive or: 65 ^ 127 = 62, which is
        // '>', and 66 ^ 127 = 61, which is '='.
        QTest::newRow("letters with key 127") << "AB" << 127 << ">=";
        QTest::newRow("negative key works as 127") << "AB" << -5 << ">=";
        QTest::newRow("@String wrapper dropped") << "@String(AB)" << 127 << ">=";
        // 0xE9 read as a signed char is -23. Changing its lowest bit gives -24, which widens to
        // 0xFFE8 as a 16-bit character.
        QTest::newRow("high byte read as signed char")
            << QString(QChar(0xE9)) << 1 << QString(QChar(0xFFE8));
        QTest::newRow("character outside Latin-1 counts as 0")
            << QStringLiteral("电") << 5 << QString(QChar(5));
    }

    void xorTransform()
    {
        QFETCH(QString, value);
        QFETCH(int, key);
        QFETCH(QString, expected);

        // The table holds the key as an int because test data shows more readably that way; the
        // rows stay within the range of a signed char.
        QCOMPARE(QtHelper::getXorEncryptDecrypt(value, static_cast<char>(key)), expected);
    }

    void xorTwiceGivesBackAscii_data()
    {
        QTest::addColumn<int>("key");

        QTest::newRow("key 5") << 5;
        QTest::newRow("key 127") << 127;
        QTest::newRow("key -5") << -5;
        QTest::newRow("key -128") << -128;
    }

    // Only ASCII is promised to survive two passes. A character such as 0xE9 leaves the first pass
    // as 0xFFE8, which is outside Latin-1 and counts as 0 in the second.
    void xorTwiceGivesBackAscii()
    {
        QFETCH(int, key);

        QString ascii;
        // Starts at 1, so the input has no zero character, but the character equal to the key
        // becomes 0 after the first pass. The text must not be cut off there.
        for (int c = 1; c < 128; ++c) {
            ascii += QLatin1Char(char(c));
        }
        const char k = static_cast<char>(key);
        QCOMPARE(QtHelper::getXorEncryptDecrypt(QtHelper::getXorEncryptDecrypt(ascii, k), k),
                 ascii);
    }

    void checkValues_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("orCode");
        QTest::addColumn<int>("checkCode");

        // The first value is the exclusive or of all bytes, 1 ^ 2 ^ 3 = 0, and the second their
        // sum, 6.
        QTest::newRow("01 02 03") << QByteArray::fromHex("010203") << 0x00 << 0x06;
        // 0xff ^ 0x02 = 0xfd, while the sum 0x101 keeps only its low byte, 0x01.
        QTest::newRow("sum wraps at 256") << QByteArray::fromHex("ff02") << 0xfd << 0x01;
        QTest::newRow("no bytes") << QByteArray() << 0 << 0;
    }

    void checkValues()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, orCode);
        QFETCH(int, checkCode);

        QCOMPARE(int(QtHelper::getOrCode(data)), orCode);
        QCOMPARE(int(QtHelper::getCheckCode(data)), checkCode);
    }

    void cutString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("len");
        QTest::addColumn<bool>("file");
        QTest::addColumn<QString>("expected");

        // Every row keeps three characters on either side and puts "..." between them.
        QTest::newRow("long text cut in the middle")
            << "abcdefghijklmnopqrst" << 10 << false << "abc...rst";
        QTest::newRow("text of exactly len kept") << "abcdefghij" << 10 << false << "abcdefghij";
        // Only the part after the last dot is dropped, so the inner dot stays.
        QTest::newRow("file extension dropped")
            << "report.final.csv" << 20 << true << "report.final";
        // The extension goes first and the length is checked after that, so the tail is "026" and
        // not "csv".
        QTest::newRow("extension dropped, then cut")
            << "measurements-2026.csv" << 10 << true << "mea...026";
        QTest::newRow("extension kept for a non-file")
            << "report.csv" << 20 << false << "report.csv";
        // The text is 20 characters long and its kept ends are "a%1" and "p%2". Chained
        // QString::arg() calls would take these markers for places to fill.
        QTest::newRow("percent markers in the text stay text")
            << "a%1bcdefghijklmnop%2" << 10 << false << "a%1...p%2";
    }

    void cutString()
    {
        QFETCH(QString, text);
        QFETCH(int, len);
        QFETCH(bool, file);
        QFETCH(QString, expected);

        QCOMPARE(QtHelper::cutString(text, len, 3, 3, file, QStringLiteral("...")), expected);
    }

    void timeString_data()
    {
        QTest::addColumn<qint64>("msec");
        QTest::addColumn<QString>("expected");

        // Minutes are not carried over into hours: 3725 seconds give 62 minutes and 5 seconds.
        QTest::newRow("62 minutes 5 seconds") << qint64((62 * 60 + 5) * 1000) << "62:05";
        QTest::newRow("partial second dropped") << qint64((62 * 60 + 5) * 1000 + 999) << "62:05";
        QTest::newRow("zero") << qint64(0) << "00:00";
        QTest::newRow("just under a minute") << qint64(59999) << "00:59";
    }

    void timeString()
    {
        QFETCH(qint64, msec);
        QFETCH(QString, expected);

        QCOMPARE(QtHelper::getTimeString(msec), expected);
    }

    // The value depends on the clock, so only its form is checked: digits, a point and exactly
    // three decimals.
    void elapsedTimeHasThreeDecimals()
    {
        QElapsedTimer timer;
        timer.start();
        const QString text = QtHelper::getTimeString(timer);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d{3}$")).match(text).hasMatch(),
                 qPrintable(text));
    }

    void sizeString_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QString>("expected");

        QTest::newRow("zero") << quint64(0) << "0.00 bytes";
        QTest::newRow("just under a kilobyte") << quint64(1023) << "1023.00 bytes";
        // The units step by 1024, so 1536 / 1024 = 1.50.
        QTest::newRow("one and a half kilobytes") << quint64(1536) << "1.50 KB";
        QTest::newRow("one megabyte") << (quint64(1) << 20) << "1.00 MB";
        // 2^50 bytes are 2^50 / 2^40 = 1024 TB. The division stops at the last unit, so the number
        // may reach 1024 or more here.
        QTest::newRow("no unit above TB") << (quint64(1) << 50) << "1024.00 TB";
    }

    void sizeString()
    {
        QFETCH(quint64, size);
        QFETCH(QString, expected);

        QCOMPARE(QtHelper::getSizeString(size), expected);
    }

    void randValue_data()
    {
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<bool>("withMin");
        QTest::addColumn<bool>("withMax");
        QTest::addColumn<QList<int>>("values");

        QTest::newRow("both ends excluded") << 1 << 3 << false << false << QList<int>{2};
        QTest::newRow("both ends included") << 1 << 3 << true << true << QList<int>{1, 2, 3};
        QTest::newRow("min only") << 1 << 3 << true << false << QList<int>{1, 2};
        QTest::newRow("max only") << 1 << 3 << false << true << QList<int>{2, 3};
        QTest::newRow("single value") << 5 << 5 << true << true << QList<int>{5};
        // When the excluded ends leave no whole number, the lower end is returned even though it
        // was excluded.
        QTest::newRow("empty range gives the lower end")
            << 5 << 5 << false << false << QList<int>{5};
        QTest::newRow("empty range, upper end excluded")
            << 5 << 5 << true << false << QList<int>{5};
        QTest::newRow("one wide, upper end excluded") << 5 << 6 << true << false << QList<int>{5};
        // There is no whole number between 5 and 6, so this also falls back to the lower end.
        QTest::newRow("one wide, both ends excluded") << 5 << 6 << false << false << QList<int>{5};
    }

    void randValue()
    {
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(bool, withMin);
        QFETCH(bool, withMax);
        QFETCH(QList<int>, values);

        QSet<int> seen;
        // With at most three possible values, 2000 draws make it practically certain that each one
        // turns up. The comparison after the loop can therefore ask for the exact set, which
        // catches missing values as well as stray ones.
        for (int i = 0; i < 2000; ++i) {
            const double value = QtHelper::getRandValue(min, max, withMin, withMax);
            // The result is a double but must hold a whole number.
            QCOMPARE(value, double(int(value)));
            seen.insert(int(value));
        }
        QCOMPARE(seen, QSet<int>(values.cbegin(), values.cend()));
    }

    void randFloatStepsFromMin()
    {
        QtHelper::initRand();
        // The second pair is reversed. The result must still count upwards from the first value,
        // so 2 and 1 give values from 2 to below 3.
        for (const auto &range : {std::pair<float, float>(1, 2), std::pair<float, float>(2, 1)}) {
            for (int i = 0; i < 500; ++i) {
                const float value = QtHelper::getRandFloat(range.first, range.second);
                QVERIFY(value >= range.first && value < range.first + 1);
                // The offset from the start must be a whole number of hundredths; the small
                // tolerance below covers float rounding.
                const float steps = (value - range.first) * 100;
                QVERIFY(qAbs(steps - qRound(steps)) < 0.01f);
            }
        }
    }

    void randPoints()
    {
        const QStringList points = QtHelper::getRandPoint(5, 121.5f, 31.2f, 0.1f, 0.05f);
        QCOMPARE(points.size(), 5);
        const QRegularExpression format(QStringLiteral("^\\d+\\.\\d{8},\\d+\\.\\d{8}$"));
        for (const QString &point : points) {
            QVERIFY2(format.match(point).hasMatch(), qPrintable(point));
            const QStringList parts = point.split(QLatin1Char(','));
            // The first number runs from 121.5 to 121.5 + 0.1 and the second from 31.2 to 31.2 +
            // 0.05. Both limits get 0.01 of slack, as the inputs are floats.
            QVERIFY(parts.at(0).toDouble() >= 121.49 && parts.at(0).toDouble() <= 121.61);
            QVERIFY(parts.at(1).toDouble() >= 31.19 && parts.at(1).toDouble() <= 31.26);
        }
    }

    void rangeValue_data()
    {
        QTest::addColumn<QList<int>>("args");
        QTest::addColumn<int>("expected");

        QTest::newRow("half way") << QList<int>{0, 100, 50, 0, 10} << 5;
        // 99 * 10 / 100 is 9.9, which becomes 9.
        QTest::newRow("truncated, not rounded") << QList<int>{0, 100, 99, 0, 10} << 9;
        // The offset 15 - 10 = 5 is scaled by 100 / 10 to 50 and added to the new minimum of 100.
        QTest::newRow("shifted ranges") << QList<int>{10, 20, 15, 100, 200} << 150;
        // The new width is -10, so the offset is 25 * -10 / 100 = -2.5. Truncated towards zero
        // that is -2, and 10 - 2 = 8.
        QTest::newRow("reversed new range") << QList<int>{0, 100, 25, 10, 0} << 8;
        // The product is 3 * 10^18, far beyond 32 bits but within 64, while the final result fits
        // an int again.
        QTest::newRow("product beyond int")
            << QList<int>{0, 2000000000, 1500000000, 0, 2000000000} << 1500000000;
        // The old range has width 0, so the usual formula would divide by zero.
        QTest::newRow("empty old range gives the new minimum") << QList<int>{5, 5, 5, 0, 10} << 0;
    }

    void rangeValue()
    {
        QFETCH(QList<int>, args);
        QFETCH(int, expected);

        QCOMPARE(QtHelper::getRangeValue(args[0], args[1], args[2], args[3], args[4]), expected);
    }

    void colourPalette()
    {
        const QStringList names = QtHelper::getColorNames();
        QCOMPARE(names.size(), 15);
        QCOMPARE(names.first(), QStringLiteral("#00b0b4"));
        QCOMPARE(names.at(7), QStringLiteral("#47a4e9"));
        QCOMPARE(names.last(), QStringLiteral("#faaa14"));
        QCOMPARE(QtHelper::getColorList().size(), 15);

        const QList<QColor> palette = QtHelper::getColorList();
        QSet<QRgb> drawn;
        // With 15 entries, 3000 draws miss a given one with a chance of (14 / 15)^3000, which is
        // practically nil. The final count also shows that the 15 colours all differ.
        for (int i = 0; i < 3000; ++i) {
            const QColor color = QtHelper::getRandColor();
            QVERIFY(palette.contains(color));
            drawn.insert(color.rgb());
        }
        // Every entry can come up, the last one included.
        QCOMPARE(drawn.size(), 15);
    }

    // The text must be lower case and without the braces that QUuid::toString() adds by default,
    // and two calls must not give the same value.
    void uuid()
    {
        const QString first = QtHelper::getUuid();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                     .match(first)
                     .hasMatch(),
                 qPrintable(first));
        QVERIFY(first != QtHelper::getUuid());
    }

    void base64Text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("base64");

        QTest::newRow("ascii") << "BMS"
                               << "Qk1T";
        // Each of the two characters takes three bytes in UTF-8, so six bytes become eight Base64
        // characters without padding.
        QTest::newRow("chinese as utf-8") << "电池"
                                          << "55S15rGg";
        QTest::newRow("empty") << ""
                               << "";
    }

    void base64Text()
    {
        QFETCH(QString, text);
        QFETCH(QString, base64);

        QCOMPARE(Base64Helper::textToBase64(text), base64);
        QCOMPARE(Base64Helper::base64ToText(base64), text);
    }

    void base64Image()
    {
        QImage image(16, 8, QImage::Format_RGB32);
        image.fill(QColor(200, 30, 30));

        const QString text = Base64Helper::imageToBase64(image);
        // The two variants must agree byte for byte; one gives a string, the other a byte array.
        QCOMPARE(text.toLatin1(), Base64Helper::imageToBase64x(image));
        // JPEG data starts with FF D8 FF, which is "/9j/" in Base64.
        QVERIFY(text.startsWith(QLatin1String("/9j/")));

        const QImage back = Base64Helper::base64ToImage(text);
        QCOMPARE(back.size(), image.size());
        const QColor pixel = back.pixelColor(8, 4);
        // JPEG is lossy, so the colour only has to come close to the original 200, 30, 30. The
        // pixel is taken from the middle of the picture.
        QVERIFY(qAbs(pixel.red() - 200) < 16 && pixel.green() < 60 && pixel.blue() < 60);
    }

    void base64OfNoPictureIsNullImage()
    {
        // The Base64 itself is valid here, but the decoded bytes are no picture, so the image
        // loader has to give up quietly. Empty input must end the same way.
        QVERIFY(Base64Helper::base64ToImage(Base64Helper::textToBase64(QStringLiteral("text")))
                    .isNull());
        QVERIFY(Base64Helper::base64ToImagex(QByteArray()).isNull());
    }
};

QTEST_MAIN(TestText)

#include "tst_text.moc"
