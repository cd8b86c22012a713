#include "service/http/text.h"

#include "bms/jsontext.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>

namespace service::http {

QByteArray decimal(qint64 value, int places)
{
    const bool negative = value < 0;
    quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    quint64 scale = 1;
    for (int i = 0; i < places; ++i)
        scale *= 10;
    QByteArray text = QByteArray::number(magnitude / scale);
    QByteArray fraction = QByteArray::number(magnitude % scale).rightJustified(places, '0');
    while (fraction.endsWith('0'))
        fraction.chop(1);
    if (!fraction.isEmpty())
        text += '.' + fraction;
    if (negative && magnitude != 0)
        text.prepend('-');
    return text;
}

QByteArray number(double value, int places)
{
    if (!std::isfinite(value))
        return "0";
    return decimal(qint64(std::llround(value * std::pow(10.0, places))), places);
}

QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray labelValue(const QString &text)
{
    // Prometheus takes any character in a label; a terminal showing one does not.
    QByteArray value = bms::printable(text).toUtf8();
    value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return value;
}

QByteArray joinArray(const QVector<QByteArray> &items)
{
    QByteArray text = "[";
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += ',';
        text += items[i];
    }
    return text + "]";
}

QByteArray alarmJson(const QString &packId, const monitor::AlarmEvent &event)
{
    JsonObject json;
    json.str("pack", packId)
        .str("rule", event.ruleId)
        .str("state", event.raised ? QStringLiteral("raised") : QStringLiteral("cleared"))
        .str("severity", monitor::severityName(event.severity))
        .str("quantity", monitor::quantityName(event.quantity))
        .raw("value", number(event.value, 4))
        .raw("limit", number(event.limit, 4))
        .num("cell", event.cell)
        .num("time_ms", event.timeMs);
    return json.text();
}

} // namespace service::http
