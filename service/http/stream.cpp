#include "service/http/text.h"
#include "service/httpsink.h"

#include <algorithm>
#include <cmath>

#include <QJsonDocument>
#include <QTcpSocket>

namespace service {

namespace {

    // The energy counters move by a few mWh a reading while the page shows tenths of a Wh at
    // best: a change smaller than this is held back until it adds up to it, so a client is never
    // further off than this, and no change is lost.
    double heldBackBelow(const QString &key)
    {
        if (key.endsWith(QLatin1String("_wh")))
            return 0.05;
        if (key.endsWith(QLatin1String("_ah")))
            return 0.005;
        return 0;
    }

    // What changed from one description of a pack to the next: the members that differ, objects
    // member by member, a member gone as null. A client merging it has the pack as it is now
    // (the energy counters to within heldBackBelow(), unless exact).
    QJsonObject changes(const QJsonObject &before, const QJsonObject &after, bool exact,
                        bool inEnergy = false)
    {
        QJsonObject out;
        for (auto it = after.begin(); it != after.end(); ++it) {
            const QJsonValue old = before.value(it.key());
            if (old == it.value())
                continue;
            if (old.isObject() && it.value().isObject()) {
                const QJsonObject inner = changes(old.toObject(), it.value().toObject(), exact,
                                                  it.key() == QLatin1String("energy"));
                if (!inner.isEmpty())
                    out.insert(it.key(), inner);
                continue;
            }
            if (inEnergy && !exact && old.isDouble() && it.value().isDouble()
                && std::abs(it.value().toDouble() - old.toDouble()) < heldBackBelow(it.key()))
                continue;
            out.insert(it.key(), it.value());
        }
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (!after.contains(it.key()))
                out.insert(it.key(), QJsonValue::Null);
        }
        return out;
    }

    // The pack as a client has it after merging a change.
    void merge(QJsonObject &pack, const QJsonObject &change)
    {
        for (auto it = change.begin(); it != change.end(); ++it) {
            const QJsonValue mine = pack.value(it.key());
            if (it.value().isObject() && mine.isObject()) {
                QJsonObject inner = mine.toObject();
                merge(inner, it.value().toObject());
                pack.insert(it.key(), inner);
            } else if (it.value().isNull() && !mine.isObject()) {
                pack.remove(it.key());
            } else {
                pack.insert(it.key(), it.value());
            }
        }
    }

    // A Last-Event-ID as this server sends them: digits only; -1 for anything else.
    qint64 eventId(const QByteArray &text)
    {
        if (text.isEmpty() || text.size() > 18)
            return -1;
        for (char c : text) {
            if (c < '0' || c > '9')
                return -1;
        }
        return text.toLongLong();
    }

} // namespace

// Every client starts with the state of every pack. One that comes back with the id of the last
// event it saw is given the events it missed instead, when they are still held: alarm events
// that the packs' state alone would not tell.
void HttpSink::openStream(const http::Exchange &exchange)
{
    if (int(m_streams.size()) >= m_options.maxStreamClients) {
        Response busy = jsonError(503,
                                  QStringLiteral("too many stream clients (%1): try again later")
                                      .arg(m_options.maxStreamClients));
        busy.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("10")));
        exchange.respond(busy);
        return;
    }
    if (exchange.request().method == "HEAD") {
        exchange.respond({200, "text/event-stream; charset=utf-8", {}, {}, "no-store"});
        return;
    }
    // The clients already there catch up first, so that every client's next change is counted
    // from this same state.
    for (const auto &entry : m_packs)
        broadcastPack(entry.second, true);
    QByteArray hello = "retry: 2000\n\n";
    const qint64 resumeFrom = eventId(exchange.request().field("last-event-id"));
    const bool resumable = resumeFrom >= 0 && resumeFrom <= m_lastEventId
        && (resumeFrom == m_lastEventId || (!m_sent.empty() && m_sent.front().id <= resumeFrom + 1));
    if (resumable) {
        for (const SentEvent &sent : m_sent) {
            if (sent.id > resumeFrom)
                hello += sent.text;
        }
    }
    for (const auto &entry : m_packs) {
        // A pack nobody was told about since (no client was there) comes whole, as to a new
        // client.
        if (resumable && !entry.second.streamed.isEmpty())
            continue;
        const QByteArray full = packJson(entry.second);
        entry.second.streamed = QJsonDocument::fromJson(full).object();
        hello += resumable ? streamEvent("pack", full)
                           : "id: " + QByteArray::number(m_lastEventId) + "\nevent: pack\ndata: "
                + full + "\n\n";
    }
    QTcpSocket *socket = exchange.startStream(hello);
    if (socket)
        m_streams.push_back({socket});
}

// A pack's first event carries it whole ("pack"), every later one only what changed ("delta",
// with the pack's id): a reading changes a few members, and the stream stays small.
void HttpSink::broadcastPack(const PackState &state, bool exact)
{
    if (m_streams.empty()) {
        state.streamed = QJsonObject();
        return;
    }
    const QByteArray full = packJson(state);
    const QJsonObject now = QJsonDocument::fromJson(full).object();
    if (state.streamed.isEmpty()) {
        broadcast("pack", full);
    } else {
        QJsonObject delta = changes(state.streamed, now, exact);
        if (delta.isEmpty()) {
            // Nothing to tell; a client that has gone is still forgotten now.
            m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                           [](const StreamClient &client) {
                                               return !client.socket
                                                   || client.socket->state()
                                                   != QAbstractSocket::ConnectedState;
                                           }),
                            m_streams.end());
            return;
        }
        delta.insert(QStringLiteral("id"), state.info.id);
        broadcast("delta", QJsonDocument(delta).toJson(QJsonDocument::Compact));
        delta.remove(QStringLiteral("id"));
        // What the clients have now, the changes held back left out.
        merge(state.streamed, delta);
        return;
    }
    state.streamed = now;
}

// The event as sent, with the next id, kept for clients that resume.
QByteArray HttpSink::streamEvent(const QByteArray &name, const QByteArray &data)
{
    const qint64 id = ++m_lastEventId;
    QByteArray text = "id: " + QByteArray::number(id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
    m_sent.push_back({id, text});
    m_sentBytes += text.size();
    while (int(m_sent.size()) > m_options.resumeEvents
           || m_sentBytes > m_options.maxStreamBacklogBytes) {
        m_sentBytes -= m_sent.front().text.size();
        m_sent.pop_front();
    }
    return text;
}

void HttpSink::broadcast(const QByteArray &name, const QByteArray &data)
{
    // Pings carry no id: they are not worth resuming from.
    const QByteArray message = name == "ping" ? "event: ping\ndata: " + data + "\n\n" : streamEvent(name, data);
    if (m_streams.empty())
        return;
    const qint64 nowMs = http::steadyMs();
    auto out = m_streams.begin();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        QTcpSocket *socket = it->socket.data();
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        const qint64 backlog = http::unsentBytes(socket);
        // A client that has not taken anything for a while, with events waiting for it, or that
        // fell too far behind: cut it off rather than hold its backlog and its slot.
        if (backlog == 0 || backlog < it->backlog)
            it->stalledSinceMs = -1;
        else if (it->stalledSinceMs < 0)
            it->stalledSinceMs = nowMs;
        if (backlog > m_options.maxStreamBacklogBytes
            || (it->stalledSinceMs >= 0 && nowMs - it->stalledSinceMs >= m_options.streamStallMs)) {
            ++m_streamDropped;
            socket->abort();
            continue;
        }
        socket->write(message);
        it->backlog = http::unsentBytes(socket); // less next time if the client took anything
        *out++ = *it;
    }
    m_streams.erase(out, m_streams.end());
}

void HttpSink::pingStreams()
{
    broadcast("ping", QByteArray::number(now()));
}

} // namespace service
