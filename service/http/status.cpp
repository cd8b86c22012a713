// serve's own state over HTTP: /api/v1/status and the /metrics families of the alarm command,
// MQTT's connection and serve's start. Every fault serve can have is there as a field and a
// series, not only as a log line: a store that does not write, readings dropped, an alarm
// command that fails or drops events, a broker away, rules off for want of settings.

#include "service/http/text.h"
#include "service/httpsink.h"

#include <QCoreApplication>

namespace service {

using namespace http;

namespace {

    QByteArray nullable(const QString &text)
    {
        return text.isEmpty() ? QByteArray("null") : jsonString(text);
    }

    QByteArray storeJson(const StoreState &store)
    {
        JsonObject json;
        json.str("state", storeStatusName(store.status))
            .raw("problem", nullable(store.problem))
            .raw("message", nullable(store.message))
            .boolean("writable", store.status == StoreState::Status::Writing)
            .boolean("corrupt", store.corrupt)
            .raw("last_write_ms", store.lastWriteMs > 0 ? QByteArray::number(store.lastWriteMs)
                                                        : QByteArray("null"))
            .num("readings_written", store.written)
            .num("readings_dropped", store.dropped)
            .num("readings_lost", store.lost);
        return json.text();
    }

    QByteArray stringArray(const QStringList &items)
    {
        QVector<QByteArray> json;
        for (const QString &item : items)
            json << jsonString(item);
        return joinArray(json);
    }

} // namespace

QByteArray HttpSink::rulesJson(const QString &packId) const
{
    QVector<QByteArray> items;
    for (const RuleStatus &rule : m_options.ruleStatus(packId)) {
        JsonObject json;
        json.str("id", rule.id).str("state", ruleStateName(rule.state));
        json.raw("thresholds", nullable(rule.thresholds));
        items << json.text();
    }
    return joinArray(items);
}

HttpSink::Response HttpSink::status() const
{
    const ServeStatus serve = m_options.serveStatus ? m_options.serveStatus() : ServeStatus();
    JsonObject json;
    json.str("version", QCoreApplication::applicationVersion());
    if (m_options.serveStatus)
        json.num("started_ms", serve.startedMs)
            .raw("uptime_s", number(double(serve.uptimeMs) / 1000, 3))
            .num("port_looks", serve.portLooks);
    json.raw("store", m_options.storeState ? storeJson(m_options.storeState()) : "null");
    if (serve.alarmCommand) {
        JsonObject command;
        command.num("runs", serve.alarmRuns)
            .num("failures", serve.alarmFailures)
            .num("dropped", serve.alarmDropped)
            .num("queued", serve.alarmQueued);
        json.raw("alarm_command", command.text());
    } else {
        json.raw("alarm_command", "null");
    }
    if (serve.mqtt) {
        JsonObject mqtt;
        mqtt.boolean("connected", serve.mqttConnected).num("readings_dropped", serve.mqttDropped);
        json.raw("mqtt", mqtt.text());
    } else {
        json.raw("mqtt", "null");
    }
    JsonObject http;
    http.num("stream_clients", qint64(m_streams.size()))
        .num("stream_clients_dropped", m_streamDropped)
        .num("queries_refused", m_queriesRefused);
    json.raw("http", http.text());
    QVector<QByteArray> packs;
    for (const auto &[id, state] : m_packs) {
        JsonObject pack;
        pack.str("id", id).boolean("online", state.online);
        pack.raw("rules_off", stringArray(m_options.rulesOff ? m_options.rulesOff(id)
                                                             : QStringList()));
        if (m_options.ruleStatus)
            pack.raw("rules", rulesJson(id));
        packs << pack.text();
    }
    json.raw("packs", joinArray(packs));
    return {200, "application/json", json.text() + "\n", {}, "no-store"};
}

void HttpSink::serveMetrics(QByteArray &text) const
{
    if (!m_options.serveStatus)
        return;
    const ServeStatus serve = m_options.serveStatus();
    const auto family = [&text](const char *name, const char *type, const char *help,
                                const QByteArray &value) {
        text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n'
            + name + ' ' + value + '\n';
    };
    family("bms_serve_start_time_seconds", "gauge", "When serve started (Unix time).",
           number(double(serve.startedMs) / 1000, 3));
    family("bms_serve_port_looks_total", "counter",
           "Times serve looked at the machine's serial ports for adapters that came or went.",
           QByteArray::number(serve.portLooks));
    if (serve.alarmCommand) {
        family("bms_alarm_command_runs_total", "counter",
               "Runs of the --on-alarm command that ended, well or not.",
               QByteArray::number(serve.alarmRuns));
        family("bms_alarm_command_failures_total", "counter",
               "Runs of the --on-alarm command that failed to start, exited other than 0 or "
               "were stopped at their time limit.",
               QByteArray::number(serve.alarmFailures));
        family("bms_alarm_command_dropped_total", "counter",
               "Alarm events the --on-alarm command was never run for: beyond its queue, or "
               "still queued when serve stopped.",
               QByteArray::number(serve.alarmDropped));
        family("bms_alarm_command_queued", "gauge",
               "Alarm events waiting for the --on-alarm command now.",
               QByteArray::number(serve.alarmQueued));
    }
    if (serve.mqtt) {
        family("bms_mqtt_connected", "gauge", "Whether serve is connected to its MQTT broker.",
               serve.mqttConnected ? "1" : "0");
        family("bms_mqtt_readings_dropped_total", "counter",
               "Readings not published: the broker was away, or behind with its acknowledgements.",
               QByteArray::number(serve.mqttDropped));
    }
}

} // namespace service
