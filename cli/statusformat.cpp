#include "cli/statusformat.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cli {

namespace {

    QString placePoint(qint64 value, int places, bool trimZeros)
    {
        const bool negative = value < 0;
        // Through the unsigned magnitude: the most negative value has no positive counterpart.
        quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
        quint64 scale = 1;
        for (int i = 0; i < places; ++i)
            scale *= 10;
        QString text = QString::number(magnitude / scale);
        QString fraction
            = QString::number(magnitude % scale).rightJustified(places, QLatin1Char('0'));
        while (trimZeros && fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
        if (!fraction.isEmpty())
            text += QLatin1Char('.') + fraction;
        if (negative && magnitude != 0)
            text.prepend(QLatin1Char('-'));
        return text;
    }

} // namespace

QString decimal(qint64 value, int places)
{
    return placePoint(value, places, true);
}

QString fixedDecimal(qint64 value, int places)
{
    return placePoint(value, places, false);
}

QJsonValue decimalJson(qint64 value, int places)
{
    return QJsonValue(decimal(value, places).toDouble());
}

QString isoTime(const QDateTime &time)
{
    // Qt writes a zero offset as "Z"; a local time always carries its offset here.
    const int offset = time.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QByteArray encodeJson(const QJsonValue &value)
{
    // QJsonDocument encodes arrays and objects only; strip the array around the one value.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

OrderedJson &OrderedJson::add(const QString &key, const QJsonValue &value)
{
    return addRaw(key, encodeJson(value));
}

OrderedJson &OrderedJson::addRaw(const QString &key, const QByteArray &json)
{
    m_members.append({key, json});
    return *this;
}

QByteArray OrderedJson::compact() const
{
    QByteArray text = "{";
    for (int i = 0; i < m_members.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += encodeJson(m_members[i].first) + ": " + m_members[i].second;
    }
    return text + "}";
}

QByteArray OrderedJson::indented() const
{
    QByteArray text = "{\n";
    for (int i = 0; i < m_members.size(); ++i) {
        text += "  " + encodeJson(m_members[i].first) + ": " + m_members[i].second;
        text += i + 1 < m_members.size() ? ",\n" : "\n";
    }
    return text + "}";
}

QStringList OrderedJson::keys() const
{
    QStringList names;
    for (const auto &member : m_members)
        names << member.first;
    return names;
}

OrderedJson statusJson(const StatusReading &reading)
{
    const bms::StatusRecord &r = reading.record;
    QJsonArray cells;
    for (int i = 0; i < r.cellsCarried; ++i)
        cells.append(decimalJson(r.cellMillivolts[i], 3));
    OrderedJson json;
    json.add(QStringLiteral("time"), isoTime(reading.time))
        .add(QStringLiteral("port"), reading.port)
        .add(QStringLiteral("cell_count"), int(r.cellCount))
        .addRaw(QStringLiteral("cell_voltages_v"),
                QJsonDocument(cells).toJson(QJsonDocument::Compact).replace(",", ", "))
        .add(QStringLiteral("total_voltage_v"), decimalJson(r.totalMillivolts, 3))
        .add(QStringLiteral("pack_voltage_v"), decimalJson(r.packMillivolts, 3))
        .add(QStringLiteral("current_a"), decimalJson(r.currentMilliamps, 3))
        .add(QStringLiteral("power_w"), decimalJson(bms::powerMilliwatts(r), 3))
        .add(QStringLiteral("actual_capacity_ah"), decimalJson(r.actualCapacityMah, 3))
        .add(QStringLiteral("remaining_capacity_ah"), decimalJson(r.remainingCapacityMah, 3))
        .add(QStringLiteral("cycles"), int(r.cycleCount))
        .add(QStringLiteral("soc_percent"), int(r.stateOfCharge))
        .add(QStringLiteral("temperature_c"), decimalJson(r.temperatureDeci, 1));
    return json;
}

QByteArray csvHeader(const QByteArray &lineEnd)
{
    return "time,port,cell_count,cell1_v,cell2_v,cell3_v,cell4_v,total_voltage_v,pack_voltage_v,"
           "current_a,actual_capacity_ah,remaining_capacity_ah,cycles,soc_percent,"
           "temperature_c"
        + lineEnd;
}

QString csvField(const QString &text)
{
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = false;
    for (const QChar c : text)
        quote = quote || special.contains(c);
    if (!quote)
        return text;
    QString escaped = text;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QByteArray csvRow(const StatusReading &reading, const QByteArray &lineEnd)
{
    const bms::StatusRecord &r = reading.record;
    QStringList fields;
    fields << csvField(isoTime(reading.time)) << csvField(reading.port)
           << QString::number(r.cellCount);
    for (int i = 0; i < bms::MaxCells; ++i)
        fields << (i < r.cellsCarried ? decimal(r.cellMillivolts[i], 3) : QString());
    fields << decimal(r.totalMillivolts, 3) << decimal(r.packMillivolts, 3)
           << decimal(r.currentMilliamps, 3) << decimal(r.actualCapacityMah, 3)
           << decimal(r.remainingCapacityMah, 3) << QString::number(r.cycleCount)
           << QString::number(r.stateOfCharge) << decimal(r.temperatureDeci, 1);
    return fields.join(QLatin1Char(',')).toUtf8() + lineEnd;
}

QStringList statusText(const StatusReading &reading)
{
    const bms::StatusRecord &r = reading.record;
    QVector<QPair<QString, QString>> rows;
    rows.append({QStringLiteral("Time"), isoTime(reading.time)});
    rows.append({QStringLiteral("Port"), reading.port});
    rows.append(
        {QStringLiteral("Cells"),
         r.cellCount > r.cellsCarried
             ? QStringLiteral("%1 (the reply carries %2)").arg(r.cellCount).arg(r.cellsCarried)
             : QString::number(r.cellCount)});
    for (int i = 0; i < r.cellsCarried; ++i)
        rows.append({QStringLiteral("Cell %1").arg(i + 1),
                     fixedDecimal(r.cellMillivolts[i], 3) + QStringLiteral(" V")});
    const auto fixed = [](qint64 value, int places, const char *unit) {
        return fixedDecimal(value, places) + QLatin1Char(' ') + QString::fromUtf8(unit);
    };
    rows.append({QStringLiteral("Total voltage"), fixed(r.totalMillivolts, 3, "V")});
    rows.append({QStringLiteral("Pack voltage"), fixed(r.packMillivolts, 3, "V")});
    rows.append({QStringLiteral("Current"), fixed(r.currentMilliamps, 3, "A")});
    rows.append({QStringLiteral("Actual capacity"), fixed(r.actualCapacityMah, 3, "Ah")});
    rows.append({QStringLiteral("Remaining capacity"), fixed(r.remainingCapacityMah, 3, "Ah")});
    rows.append({QStringLiteral("Cycles"), QString::number(r.cycleCount)});
    rows.append({QStringLiteral("State of charge"), QStringLiteral("%1 %").arg(r.stateOfCharge)});
    rows.append({QStringLiteral("Temperature"), fixed(r.temperatureDeci, 1, "°C")});

    int width = 0;
    for (const auto &row : rows)
        width = qMax(width, int(row.first.size()));
    QStringList lines;
    for (const auto &row : rows)
        lines << row.first.leftJustified(width + 2, QLatin1Char(' ')) + row.second;
    return lines;
}

} // namespace cli
