#pragma once

// Text the HTTP answers are made of: decimals placed from integer fields, JSON built member by
// member in a fixed order, Prometheus label values.

#include "monitor/alarms.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace service::http {

// `value` / 10^places with the point placed, trailing zeros dropped: 3301, 3 -> "3.301".
QByteArray decimal(qint64 value, int places);
// A measured or averaged value with at most `places` decimals, shortest form.
QByteArray number(double value, int places);
QByteArray jsonString(const QString &text);
// A Prometheus label value: backslash, double quote and line feed escaped.
QByteArray labelValue(const QString &text);
QByteArray joinArray(const QVector<QByteArray> &items);
QByteArray alarmJson(const QString &packId, const monitor::AlarmEvent &event);

// A JSON object built member by member, in the order given.
class JsonObject
{
public:
    JsonObject &raw(const char *key, const QByteArray &json)
    {
        m_text += m_text.isEmpty() ? "{" : ",";
        m_text += '"';
        m_text += key;
        m_text += "\":";
        m_text += json;
        return *this;
    }
    JsonObject &str(const char *key, const QString &text) { return raw(key, jsonString(text)); }
    JsonObject &num(const char *key, qint64 value) { return raw(key, QByteArray::number(value)); }
    JsonObject &boolean(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
    QByteArray text() const { return m_text.isEmpty() ? QByteArray("{}") : m_text + "}"; }

private:
    QByteArray m_text;
};

} // namespace service::http
