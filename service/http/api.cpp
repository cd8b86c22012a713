#include "service/http/text.h"
#include "service/httpsink.h"
#include "store/steps.h"

#include <algorithm>

#include <QDateTime>
#include <QRegularExpression>
#include <QUrlQuery>

namespace service {

using namespace http;

namespace {

    // "90s", "15m", "24h", "7d", "2w" in milliseconds; false for anything else.
    bool parseDuration(const QString &text, qint64 &ms)
    {
        static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})(ms|s|m|h|d|w)\\z"));
        const QRegularExpressionMatch match = form.match(text);
        if (!match.hasMatch())
            return false;
        const qint64 count = match.captured(1).toLongLong();
        const QString unit = match.captured(2);
        const qint64 scale = unit == QLatin1String("ms") ? 1
            : unit == QLatin1String("s")                 ? 1000
            : unit == QLatin1String("m")                 ? 60 * 1000
            : unit == QLatin1String("h")                 ? 3600 * 1000
            : unit == QLatin1String("d")                 ? 86400 * 1000
                                                         : 7 * 86400 * 1000;
        ms = count * scale;
        return true;
    }

    // A time: "now", a duration before now ("24h"), UTC milliseconds since the epoch, or an
    // ISO 8601 date and time or date alone (local time when it names no offset).
    bool parseTime(const QString &text, qint64 nowMs, qint64 &ms)
    {
        if (text == QLatin1String("now")) {
            ms = nowMs;
            return true;
        }
        qint64 duration = 0;
        if (parseDuration(text, duration)) {
            ms = nowMs - duration;
            return true;
        }
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,15}\\z"));
        if (digits.match(text).hasMatch()) {
            ms = text.toLongLong();
            return true;
        }
        // Qt's reader forgives what ISO 8601 does not (an offset of +99:99): the form first.
        static const QRegularExpression iso(QStringLiteral(
            "^[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]{1,3})?)?"
            "(Z|[+-]([0-9]{2}):([0-9]{2}))?)?\\z"));
        const QRegularExpressionMatch form = iso.match(text);
        if (!form.hasMatch())
            return false;
        if (form.capturedLength(5) > 0
            && (form.captured(5).toInt() > 23 || form.captured(6).toInt() > 59))
            return false;
        const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (time.isValid()) {
            ms = time.toMSecsSinceEpoch();
            return true;
        }
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return false;
        ms = date.startOfDay().toMSecsSinceEpoch();
        return true;
    }

    // A count as the API takes it: digits only, no sign, no white space ("points= 10" is not one).
    bool parseCount(const QString &text, int &value)
    {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}\\z"));
        if (!digits.match(text).hasMatch())
            return false;
        value = text.toInt();
        return true;
    }

    const qint64 maxRangeMs = qint64(400) * 86400 * 1000;
    const int maxPoints = 10000;
    const int defaultPoints = 1000;
    // About 200 KB of JSON: what a client gets at once; the rest is paged (Link: rel="next").
    const int maxAlarmsPerAnswer = 1000;

} // namespace

QByteArray HttpSink::packJson(const PackState &s, bool withRules) const
{
    QVector<QByteArray> alarms;
    for (const auto &entry : s.alarms)
        alarms.append(alarmJson(s.info.id, entry.second));
    const monitor::EnergyTotals &e = s.energy;
    JsonObject energy;
    energy.raw("charged_wh", number(e.chargedWh, 4))
        .raw("discharged_wh", number(e.dischargedWh, 4))
        .raw("charged_ah", number(e.chargedAh, 4))
        .raw("discharged_ah", number(e.dischargedAh, 4))
        .raw("today_charged_wh", number(e.chargedWh - s.dayStart.chargedWh, 4))
        .raw("today_discharged_wh", number(e.dischargedWh - s.dayStart.dischargedWh, 4))
        .num("gaps", e.gaps);
    JsonObject json;
    json.str("id", s.info.id);
    if (s.info.name.isEmpty())
        json.raw("name", "null");
    else
        json.str("name", s.info.name);
    json.str("port", s.info.port.portName)
        .str("serial", s.info.port.serialNumber)
        .boolean("online", s.online)
        .num("since_ms", s.sinceMs);
    if (!s.online && !s.why.isEmpty())
        json.str("offline_reason", s.why);
    if (s.haveReading && s.lastJson.isEmpty())
        s.lastJson = m_options.readingJson ? m_options.readingJson(s.info, s.last) : "{}";
    json.raw("last_reading", s.haveReading ? s.lastJson : QByteArray("null"))
        .raw("last_reading_ms", s.haveReading ? QByteArray::number(s.last.timeMs)
                                 : s.lastSeenMs > 0 ? QByteArray::number(s.lastSeenMs)
                                                    : QByteArray("null"))
        .raw("energy", energy.text())
        .raw("alarms", joinArray(alarms))
        .num("reading_failures", s.failures)
        .num("link_losses", s.linkLosses)
        .raw("spread_limit_v", decimal(s.spreadLimitMv, 3))
        .raw("interval_s", number(m_options.intervalS, 3));
    if (withRules && m_options.ruleStatus)
        json.raw("rules", rulesJson(s.info.id));
    return json.text();
}

HttpSink::Response HttpSink::jsonError(int status, const QString &message, const QString &parameter)
{
    JsonObject json;
    json.str("error", message);
    if (!parameter.isEmpty())
        json.str("parameter", parameter);
    return {status, "application/json", json.text() + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::packs() const
{
    QVector<QByteArray> items;
    for (const auto &entry : m_packs)
        items.append(packJson(entry.second));
    return {200, "application/json", joinArray(items) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::pack(const QString &id) const
{
    const auto found = m_packs.find(id);
    if (found == m_packs.end())
        return jsonError(404, QStringLiteral("no pack %1").arg(id));
    return {200, "application/json", packJson(found->second, true) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::history(const QString &id, const QUrlQuery &query,
                                     Deferred *deferred)
{
    const qint64 nowMs = now();
    qint64 since = nowMs - 3600 * 1000;
    qint64 until = nowMs;
    qint64 step = 0;
    int points = 0;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("since") || key == QLatin1String("until")) {
            if (!parseTime(value, nowMs, key == QLatin1String("since") ? since : until))
                return jsonError(400,
                                 QStringLiteral("%1: not a time (24h, 7d, now, an ISO 8601 time "
                                                "or milliseconds since the epoch): %2")
                                     .arg(key, value),
                                 key);
        } else if (key == QLatin1String("step")) {
            if (!parseDuration(value, step) || step <= 0)
                return jsonError(
                    400, QStringLiteral("step: not a duration (10s, 1m, 1h): %1").arg(value), key);
        } else if (key == QLatin1String("points")) {
            if (!parseCount(value, points) || points < 1 || points > maxPoints)
                return jsonError(
                    400,
                    QStringLiteral("points: a number from 1 to %1: %2").arg(maxPoints).arg(value),
                    key);
        } else {
            return jsonError(400, QStringLiteral("unknown parameter %1").arg(key), key);
        }
    }
    if (until <= since)
        return jsonError(400, QStringLiteral("until: must be later than since"),
                         QStringLiteral("until"));
    const qint64 range = until - since;
    if (range > maxRangeMs)
        return jsonError(400, QStringLiteral("since: at most 400 days before until"),
                         QStringLiteral("since"));
    if (step > 0 && range / step > maxPoints)
        return jsonError(400, QStringLiteral("step: at most %1 steps per request").arg(maxPoints),
                         QStringLiteral("step"));
    if (points == 0 && step == 0)
        points = defaultPoints;
    bool fitted = false; // the step comes from the points: never finer than they ask
    if (points > 0) {
        // About one point per pixel column: whole seconds, never finer than asked.
        qint64 fit = (range + points - 1) / points;
        fit = (fit + 999) / 1000 * 1000;
        fitted = fit > step;
        step = std::max(step, fit);
    }
    // A step the store's tables hold: whole hours from an hour on, whole minutes from a minute,
    // so that its hourly or per-minute aggregates answer it (a year in 526-minute steps read
    // every minute row; in 9-hour steps it reads the hours). The answer says when it rounded.
    const qint64 asked = step;
    for (const qint64 unit : {qint64(3600000), qint64(60000)}) {
        if (step >= unit) {
            step = (step + (fitted ? unit - 1 : unit / 2)) / unit * unit;
            break;
        }
    }
    // Steps of an hour or more start at the local clock's hours and midnights, as bmsctl
    // history's do; shorter ones on multiples of their length. Either way the same chart asked
    // again a moment later gets the same points.
    const store::StepGrid grid = store::StepGrid::local(step, false);
    since = grid.floor(since);
    if (m_packs.find(id) == m_packs.end() && !m_options.history)
        return jsonError(404, QStringLiteral("no pack %1").arg(id));

    // What the sink knows of the pack, for the pool's thread: its cells as last read; -1 when it
    // was not read since the start.
    const auto known = m_packs.find(id);
    const int knownCells = known == m_packs.end() ? -1
        : known->second.haveReading               ? known->second.last.record.cellsCarried
                                                  : 0;
    const auto answer = [id, since, until, step, asked, knownCells,
                         nowMs = now()](HistorySource &source) {
        return historyAnswer(id, since, until, step, asked, knownCells, nowMs, source);
    };
    if (deferred && m_options.queries) {
        deferred->run = answer;
        return {};
    }
    return answer(historySource());
}

HttpSink::Response HttpSink::historyAnswer(const QString &id, qint64 since, qint64 until,
                                           qint64 step, qint64 asked, int knownCells,
                                           qint64 nowMs, HistorySource &source)
{
    const store::StepGrid grid = store::StepGrid::local(step, false);
    QVector<HistoryPoint> found;
    QString error;
    if (!source.history(id, since, until, step, found, error))
        return jsonError(503, QStringLiteral("history: %1").arg(error));

    // The columns are the pack's, however empty the range: its cells as last read, else as the
    // history last had them. A pack neither read since the start nor in the history is not one.
    int cells = std::max(knownCells, 0);
    for (const HistoryPoint &p : found)
        cells = std::max(cells, p.cells);
    if (found.isEmpty() && knownCells < 0) {
        QVector<HistoryPoint> ever;
        // One step over all of it, in whole hours, so that a store answers from its coarsest table.
        const qint64 hour = 3600 * 1000;
        const qint64 from = (nowMs - maxRangeMs) / hour * hour;
        if (!source.history(id, from, from + maxRangeMs + hour, maxRangeMs + hour, ever,
                                     error))
            return jsonError(503, QStringLiteral("history: %1").arg(error));
        if (ever.isEmpty())
            return jsonError(404, QStringLiteral("no pack %1").arg(id));
        for (const HistoryPoint &p : ever)
            cells = std::max(cells, p.cells);
    }
    QByteArray columns = "[\"time_ms\"";
    for (int i = 0; i < cells; ++i)
        columns += ",\"cell" + QByteArray::number(i + 1) + "_v\"";
    columns += ",\"pack_voltage_v\",\"current_a\",\"soc_percent\",\"temperature_c\",\"count\"]";

    QByteArray rows;
    rows.reserve(found.size() * (40 + cells * 8));
    qint64 expected = -1; // the step the next point should start, else there is a gap
    const auto nullRow = [&](qint64 t) {
        rows += rows.isEmpty() ? "[" : ",[";
        rows += QByteArray::number(t);
        for (int i = 0; i < cells + 4; ++i)
            rows += ",null";
        rows += ",0]";
    };
    for (const HistoryPoint &p : found) {
        if (expected >= 0 && p.timeMs > expected)
            nullRow(expected);
        rows += rows.isEmpty() ? "[" : ",[";
        rows += QByteArray::number(p.timeMs);
        for (int i = 0; i < cells; ++i) {
            rows += ',';
            rows += i < p.cells ? number(p.cellMv[i] / 1000, 4) : QByteArray("null");
        }
        rows += ',' + number(p.packMv / 1000, 4);
        rows += ',' + number(p.currentMa / 1000, 4);
        rows += ',' + number(p.soc, 2);
        rows += ',' + number(p.temperatureDeci / 10, 2);
        rows += ',' + QByteArray::number(p.count);
        rows += ']';
        expected = grid.next(p.timeMs);
    }
    JsonObject json;
    json.str("pack", id)
        .num("since_ms", since)
        .num("until_ms", until)
        .num("step_ms", step)
        .raw("step_rounded_from_ms", step == asked ? QByteArray("null") : QByteArray::number(asked))
        .raw("columns", columns)
        .raw("rows", "[" + rows + "]");
    return {200, "application/json", json.text() + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::energy(const QString &id, const QUrlQuery &query,
                                    Deferred *deferred)
{
    int days = 7;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (item.first == QLatin1String("days")) {
            if (!parseCount(item.second, days) || days < 1 || days > 400)
                return jsonError(400, QStringLiteral("days: a number from 1 to 400: %1")
                                          .arg(item.second),
                                 item.first);
        } else {
            return jsonError(400, QStringLiteral("unknown parameter %1").arg(item.first),
                             item.first);
        }
    }
    const bool known = m_packs.find(id) != m_packs.end();
    const auto answer = [id, days, nowMs = now(), known](HistorySource &source) {
        return energyAnswer(id, days, nowMs, known, source);
    };
    if (deferred && m_options.queries) {
        deferred->run = answer;
        return {};
    }
    return answer(historySource());
}

HttpSink::Response HttpSink::energyAnswer(const QString &id, int days, qint64 nowMs, bool known,
                                          HistorySource &source)
{
    QVector<store::EnergyStep> steps;
    QString error;
    if (!source.energyDays(id, days, nowMs, steps, error))
        return jsonError(503, QStringLiteral("energy: %1").arg(error));
    if (steps.isEmpty() && !known)
        return jsonError(404, QStringLiteral("no pack %1").arg(id));
    // Local days, today last and still going; figures as `bmsctl history --energy` gives them.
    QVector<QByteArray> items;
    for (const store::EnergyStep &step : std::as_const(steps)) {
        JsonObject day;
        day.str("date", QDateTime::fromMSecsSinceEpoch(step.startMs).date().toString(Qt::ISODate))
            .num("start_ms", step.startMs)
            .num("end_ms", step.endMs)
            .num("readings", step.readings)
            .raw("charged_wh", number(step.energy.chargedWh, 3))
            .raw("discharged_wh", number(step.energy.dischargedWh, 3))
            .raw("charged_ah", number(step.energy.chargedAh, 3))
            .raw("discharged_ah", number(step.energy.dischargedAh, 3));
        items.append(day.text());
    }
    JsonObject json;
    json.str("pack", id).raw("days", joinArray(items));
    return {200, "application/json", json.text() + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::alarms(const QUrlQuery &query, Deferred *deferred)
{
    const qint64 nowMs = now();
    qint64 since = nowMs - qint64(24) * 3600 * 1000;
    int skip = 0;
    bool activeOnly = false;
    QString packId;
    static const QRegularExpression cursorForm(QStringLiteral("^(-?[0-9]{1,15})\\.([0-9]{1,6})$"));
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("cursor")) {
            // Where the answer before stopped: the time of its last event and how many events
            // of that time it gave.
            const QRegularExpressionMatch match = cursorForm.match(value);
            if (!match.hasMatch())
                return jsonError(400, QStringLiteral("cursor: not one this server gave: %1")
                                          .arg(value),
                                 key);
            since = match.captured(1).toLongLong();
            skip = match.captured(2).toInt();
        } else if (key == QLatin1String("since")) {
            if (!parseTime(value, nowMs, since))
                return jsonError(400, QStringLiteral("since: not a time: %1").arg(value), key);
        } else if (key == QLatin1String("active")) {
            if (value == QLatin1String("true") || value == QLatin1String("1"))
                activeOnly = true;
            else if (value == QLatin1String("false") || value == QLatin1String("0"))
                activeOnly = false;
            else
                return jsonError(400, QStringLiteral("active: true or false: %1").arg(value), key);
        } else if (key == QLatin1String("pack")) {
            packId = value;
        } else {
            return jsonError(400, QStringLiteral("unknown parameter %1").arg(key), key);
        }
    }
    QVector<QByteArray> items;
    if (activeOnly) {
        for (const auto &entry : m_packs) {
            if (!packId.isEmpty() && entry.first != packId)
                continue;
            // Active now, however long ago it was raised.
            for (const auto &alarm : entry.second.alarms)
                items.append(alarmJson(entry.first, alarm.second));
        }
    } else {
        const auto answer = [packId, since, skip](HistorySource &source) {
            return alarmsAnswer(packId, since, skip, source);
        };
        if (deferred && m_options.queries) {
            deferred->run = answer;
            return {};
        }
        return answer(historySource());
    }
    return {200, "application/json", joinArray(items) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::alarmsAnswer(const QString &packId, qint64 since, int skip,
                                          HistorySource &source)
{
    QVector<PastAlarm> events;
    QString error;
    // One more than an answer holds: whether there is a next page.
    if (!source.alarmEventsPage(since, skip, maxAlarmsPerAnswer + 1, packId, events, error))
        return jsonError(503, QStringLiteral("alarms: %1").arg(error));
    QVector<QByteArray> items;
    const int shown = std::min(int(events.size()), maxAlarmsPerAnswer);
    for (int i = 0; i < shown; ++i)
        items.append(alarmJson(events[i].packId, events[i].event));
    Response response{200, "application/json", joinArray(items) + "\n", {}, "no-store"};
    if (events.size() > maxAlarmsPerAnswer) {
        const qint64 last = events[shown - 1].event.timeMs;
        int atLast = 0;
        for (int i = shown - 1; i >= 0 && events[i].event.timeMs == last; --i)
            ++atLast;
        // The next page starts at the last time shown, past the events of it already given.
        const int given = last == since ? skip + atLast : atLast;
        QByteArray link = "</api/v1/alarms?cursor=" + QByteArray::number(last) + '.'
            + QByteArray::number(given);
        if (!packId.isEmpty())
            link += "&pack=" + QUrl::toPercentEncoding(packId);
        response.next = link + ">; rel=\"next\"";
    }
    return response;
}

} // namespace service
