#pragma once

// The pack's status as bmsctl writes it: JSON (status --json, one object per line in watch and
// in MQTT state messages), CSV rows and aligned text. Decimal values are made from the integer
// fields by placing the point, so no float noise reaches a file: 3301 mV is 3.301, never
// 3.3009999.

#include "bms/protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

namespace cli {

// `value` / 10^places as the shortest decimal text: decimal(3301, 3) "3.301", decimal(13150, 3)
// "13.15", decimal(-1500, 3) "-1.5", decimal(20000, 3) "20".
QString decimal(qint64 value, int places);
// With all its places: fixedDecimal(13150, 3) "13.150".
QString fixedDecimal(qint64 value, int places);
// The same number as a JSON value (a double whose shortest text is decimal()'s).
QJsonValue decimalJson(qint64 value, int places);

// ISO 8601 local time with milliseconds and offset: 2026-12-21T12:00:00.123+01:00.
QString isoTime(const QDateTime &time);

// A JSON object whose keys keep the order they were added in (QJsonObject sorts them).
class OrderedJson
{
public:
    OrderedJson &add(const QString &key, const QJsonValue &value);
    OrderedJson &addRaw(const QString &key, const QByteArray &json); // already encoded
    QByteArray compact() const;
    QByteArray indented() const; // two spaces per level, one member per line
    QStringList keys() const;

private:
    QVector<QPair<QString, QByteArray>> m_members;
};
QByteArray encodeJson(const QJsonValue &value);

struct StatusReading
{
    QDateTime time;
    QString port; // the device path the reading came through
    bms::StatusRecord record;
};

OrderedJson statusJson(const StatusReading &reading);

// CSV (RFC 4180): the header, and one row per reading; cells the reply does not carry are
// empty fields. Lines end in CRLF as the RFC has it, unless a file being appended to already
// ends its lines otherwise.
QByteArray csvHeader(const QByteArray &lineEnd = "\r\n");
QByteArray csvRow(const StatusReading &reading, const QByteArray &lineEnd = "\r\n");
QString csvField(const QString &text);

// One aligned line per value with its unit, for a terminal.
QStringList statusText(const StatusReading &reading);

} // namespace cli
