/*
 * Holds small helpers for text, checksums, random values, range mapping, colours and table set-up.
 * Two sources of randomness are in play: getRandFloat draws from std::rand, which initRand seeds,
 * while the other random helpers use Qt's global generator and are not affected by that seed. The
 * colour helpers share one static list that getColorList fills on first use, so they go through it
 * rather than read the list directly.
 */
#include "qthelper.h"

#include <cstdlib>

QList<QColor> QtHelper::colors;

// Each character is XORed with a 7-bit code, so ASCII stays ASCII and the same key restores it:
// 'A' (0x41) with key 'a' (0x61) gives 0x20, and 0x20 gives 0x41 again.
QString QtHelper::getXorEncryptDecrypt(const QString &value, char key)
{
    // Plain char may be unsigned; the top bit decides either way.
    qint8 code = static_cast<qint8>(key);
    if (code < 0) {
        code = 127;
    }

    QString text = value;
    if (text.startsWith(QLatin1String("@String"))) {
        // Drops the eight characters of "@String(" and the closing one: "@String(abc)" has 12
        // characters, so mid(8, 3) leaves "abc".
        text = text.mid(8, text.size() - 9);
    }

    for (QChar &c : text) {
        const auto byte = static_cast<quint8>(c.toLatin1() ^ code);
        // The byte is read as a signed char, so 0x80 and above turn into U+FF80 and above.
        c = QChar(static_cast<ushort>(static_cast<qint16>(static_cast<qint8>(byte))));
    }
    return text;
}

// Combines the bytes with XOR, starting from 0: 0x01, 0x02 and 0x03 give 0x00, and so does empty
// data.
quint8 QtHelper::getOrCode(const QByteArray &data)
{
    quint8 result = 0;
    for (const char c : data) {
        result ^= static_cast<quint8>(c);
    }
    return result;
}

quint8 QtHelper::getCheckCode(const QByteArray &data)
{
    quint8 sum = 0;
    for (const char c : data) {
        // The cast keeps the sum modulo 256: 0xFF and 0x02 give 0x01.
        sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    }
    return sum;
}

// With file set, the part from the last dot on is dropped even if the text is short.
// "longfilename.txt" with len 8, left 3, right 2 and mid ".." becomes "longfilename", 12
// characters, and then "lon..me".
QString QtHelper::cutString(const QString &text, int len, int left, int right, bool file,
                            const QString &mid)
{
    QString result = text;
    if (file && result.contains(QLatin1Char('.'))) {
        result = result.left(result.lastIndexOf(QLatin1Char('.')));
    }
    if (result.size() > len) {
        // All three filled in one pass: a "%1" inside the text must stay text.
        result = QStringLiteral("%1%2%3").arg(result.left(left), mid, result.right(right));
    }
    return result;
}

// Takes milliseconds. Minutes do not roll over into hours: 3725000 gives 3725 seconds and "62:05".
QString QtHelper::getTimeString(qint64 time)
{
    const qint64 sec = time / 1000;
    return QStringLiteral("%1:%2")
        .arg(sec / 60, 2, 10, QLatin1Char('0'))
        .arg(sec % 60, 2, 10, QLatin1Char('0'));
}

QString QtHelper::getTimeString(QElapsedTimer timer)
{
    return QString::number(static_cast<float>(timer.elapsed()) / 1000, 'f', 3);
}

QString QtHelper::getSizeString(quint64 size)
{
    static const char *const units[] = {"KB", "MB", "GB", "TB"};

    auto num = static_cast<float>(size);
    QString unit = QStringLiteral("bytes");
    // 1536 is divided once and gives "1.50 KB". The list ends at TB, so larger sizes keep that
    // unit with a growing number.
    for (const char *next : units) {
        if (num < 1024) {
            break;
        }
        num /= 1024;
        unit = QLatin1String(next);
    }
    return QStringLiteral("%1 %2").arg(QString::number(num, 'f', 2), unit);
}

QString QtHelper::getUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void QtHelper::initRand()
{
    const QTime time = QTime::currentTime();
    std::srand(static_cast<unsigned>(time.msec() + time.second() * 1000));
}

float QtHelper::getRandFloat(float min, float max)
{
    // One of 100 steps, so max itself is not reached: from 0 to 10 the results run from 0 to 9.9
    // in steps of 0.1.
    const int step = std::rand() % 100;
    return min + static_cast<float>(step) / 100 * qAbs(max - min);
}

double QtHelper::getRandValue(int min, int max, bool contansMin, bool contansMax)
{
    // bounded() excludes its upper end, so an included max is raised by one: 1 to 5 without min
    // and with max draws from [2, 6), that is 2 to 5. The qint64 keeps the +1 from overflowing at
    // the int limit.
    const qint64 lowest = contansMin ? min : qint64(min) + 1;
    const qint64 highest = contansMax ? qint64(max) + 1 : max;
    if (highest <= lowest) {
        // Nothing lies in the range; the generator must not be asked for it,
        // and min + 1 would lie outside what the caller asked for.
        return static_cast<double>(min);
    }
    return static_cast<double>(QRandomGenerator::global()->bounded(lowest, highest));
}

QStringList QtHelper::getRandPoint(int count, float mainLng, float mainLat, float dotLng,
                                   float dotLat)
{
    QStringList points;
    QRandomGenerator *generator = QRandomGenerator::global();
    for (int i = 0; i < count; ++i) {
        const float lng = mainLng + static_cast<float>(generator->bounded(double(dotLng)));
        const float lat = mainLat + static_cast<float>(generator->bounded(double(dotLat)));
        points << QStringLiteral("%1,%2").arg(QString::number(lng, 'f', 8),
                                              QString::number(lat, 'f', 8));
    }
    return points;
}

// Values outside the old range are not clamped: mapping 0..100 to 0..200 turns 25 into 50 and 150
// into 300. The division cuts off the fraction.
int QtHelper::getRangeValue(int oldMin, int oldMax, int oldValue, int newMin, int newMax)
{
    if (oldMax == oldMin) {
        // An empty old range maps everything onto the start of the new one.
        return newMin;
    }
    // Wide enough that the product of two int spans cannot overflow.
    const qint64 product = (qint64(oldValue) - oldMin) * (qint64(newMax) - newMin);
    return static_cast<int>(product / (qint64(oldMax) - oldMin) + newMin);
}

QList<QColor> QtHelper::getColorList()
{
    if (colors.isEmpty()) {
        colors << QColor(0, 176, 180) << QColor(0, 113, 193) << QColor(255, 192, 0)
               << QColor(72, 103, 149) << QColor(185, 87, 86) << QColor(0, 177, 125)
               << QColor(214, 77, 84) << QColor(71, 164, 233) << QColor(34, 163, 169)
               << QColor(59, 123, 156) << QColor(162, 121, 197) << QColor(72, 202, 245)
               << QColor(0, 150, 121) << QColor(111, 9, 176) << QColor(250, 170, 20);
    }
    return colors;
}

QStringList QtHelper::getColorNames()
{
    QStringList names;
    const QList<QColor> list = getColorList();
    for (const QColor &color : list) {
        names << color.name();
    }
    return names;
}

QColor QtHelper::getRandColor()
{
    const QList<QColor> list = getColorList();
    // Leaving out the upper end keeps the index inside the list: 15 colours give 0 to 14.
    const int index = static_cast<int>(getRandValue(0, list.size(), true, false));
    return list.at(index);
}

void QtHelper::initTableView(QTableView *tableView, int rowHeight, bool headVisible, bool edit,
                             bool stretchLast)
{
    // The theme drops the item padding of tables marked so.
    tableView->setProperty("model", true);
    tableView->setWordWrap(false);
    tableView->setTextElideMode(Qt::ElideNone);
    tableView->setAlternatingRowColors(false);
    tableView->verticalHeader()->setVisible(headVisible);

    QHeaderView *header = tableView->horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(stretchLast);
    header->setMinimumSectionSize(0);
    header->setFixedHeight(rowHeight);
    header->setSectionsClickable(false);

    tableView->verticalHeader()->setDefaultSectionSize(rowHeight);
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    if (edit) {
        tableView->setEditTriggers(QAbstractItemView::CurrentChanged
                                   | QAbstractItemView::DoubleClicked);
    } else {
        tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
}
