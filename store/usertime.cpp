#include "store/usertime.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace store {

bool parseDuration(const QString &text, qint64 &ms)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([smhdwy])\\s*$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return false;
    const double value = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    const char u = char(unit.at(0).toLatin1());
    double scale = 1000;
    switch (u) {
    case 's':
        break;
    case 'm':
        scale = 60e3;
        break;
    case 'h':
        scale = 3600e3;
        break;
    case 'd':
        scale = 86400e3;
        break;
    case 'w':
        scale = 7 * 86400e3;
        break;
    case 'y':
        scale = 365 * 86400e3;
        break;
    default:
        return false;
    }
    const double result = value * scale;
    if (!(result >= 1) || result > 1e15)
        return false;
    ms = qint64(result);
    return true;
}

bool parseTime(const QString &text, qint64 nowMs, qint64 &ms, QString *why)
{
    if (why)
        why->clear();
    const QString t = text.trimmed();
    if (t == QLatin1String("now")) {
        ms = nowMs;
        return true;
    }
    qint64 ago;
    if (parseDuration(t, ago)) {
        ms = nowMs - ago;
        return true;
    }
    static const QRegularExpression dateOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (dateOnly.match(t).hasMatch()) {
        const QDate date = QDate::fromString(t, Qt::ISODate);
        if (!date.isValid())
            return false;
        ms = date.startOfDay().toMSecsSinceEpoch();
        return true;
    }
    static const QRegularExpression dateTime(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}:?\\d{2})?$"));
    if (!dateTime.match(t).hasMatch())
        return false;
    QString iso = t;
    iso[10] = QLatin1Char('T');
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    const bool hasOffset = iso.size() > 16
        && (iso.endsWith(QLatin1Char('Z')) || iso.lastIndexOf(QLatin1Char('+')) > 10
            || iso.lastIndexOf(QLatin1Char('-')) > 10);
    const bool skipped = !hasOffset
        && (!time.isValid()
            || time.toString(QStringLiteral("yyyy-MM-ddTHH:mm")) != iso.left(16));
    if (skipped && QDate::fromString(iso.left(10), Qt::ISODate).isValid()
        && QTime::fromString(iso.mid(11), Qt::ISODateWithMs).isValid()) {
        // A local time the clock jumped over: read as another time it would mislead.
        if (why)
            *why = QStringLiteral("%1 does not exist in this time zone: the clock skipped it "
                                  "(summer time began); name a time before or after it, or "
                                  "give its offset")
                       .arg(t);
        return false;
    }
    if (!time.isValid())
        return false;
    ms = time.toMSecsSinceEpoch();
    return true;
}

} // namespace store
