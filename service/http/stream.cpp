#include "service/http/server.h"
#include "service/http/text.h"
#include "service/httpsink.h"

#include <algorithm>

#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QTcpSocket>

namespace service {

namespace {

    // What changed from one description of a pack to the next: the members that differ, objects
    // member by member, a member gone as null. A client merging it has the pack as it is now.
    QJsonObject changes(const QJsonObject &before, const QJsonObject &after)
    {
        QJsonObject out;
        for (auto it = after.begin(); it != after.end(); ++it) {
            const QJsonValue old = before.value(it.key());
            if (old == it.value())
                continue;
            if (old.isObject() && it.value().isObject())
                out.insert(it.key(), changes(old.toObject(), it.value().toObject()));
            else
                out.insert(it.key(), it.value());
        }
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (!after.contains(it.key()))
                out.insert(it.key(), QJsonValue::Null);
        }
        return out;
    }

} // namespace

void HttpSink::openStream(QTcpSocket *socket, QHttpServerResponder &responder, bool head)
{
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeader("Content-Type", "text/event-stream; charset=utf-8");
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    if (head) {
        responder.writeHeader("Content-Length", "0");
        responder.writeBody(QByteArray());
        return;
    }
    // The stream ends when the connection does: no length, and nothing after it.
    responder.writeHeader("Connection", "close");
    QByteArray hello = "retry: 2000\n\n";
    for (const auto &entry : m_packs) {
        // The clients already there catch up first, so that every client's next change is
        // counted from this same state.
        broadcastPack(entry.second);
        const QByteArray full = packJson(entry.second);
        entry.second.streamed = QJsonDocument::fromJson(full).object();
        hello += "event: pack\ndata: " + full + "\n\n";
    }
    responder.writeBody(hello);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setProperty(http::streamProperty, true);
    m_streams.emplace_back(socket);
}

// A pack's first event carries it whole ("pack"), every later one only what changed ("delta",
// with the pack's id): a reading changes a few members, and the stream stays small.
void HttpSink::broadcastPack(const PackState &state)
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
        QJsonObject delta = changes(state.streamed, now);
        if (delta.isEmpty()) {
            // Nothing to tell; a client that has gone is still forgotten now.
            m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                           [](const QPointer<QTcpSocket> &socket) {
                                               return !socket
                                                   || socket->state()
                                                   != QAbstractSocket::ConnectedState;
                                           }),
                            m_streams.end());
            return;
        }
        delta.insert(QStringLiteral("id"), state.info.id);
        broadcast("delta", QJsonDocument(delta).toJson(QJsonDocument::Compact));
    }
    state.streamed = now;
}

void HttpSink::broadcast(const QByteArray &event, const QByteArray &data)
{
    if (m_streams.empty())
        return;
    const QByteArray message = "event: " + event + "\ndata: " + data + "\n\n";
    auto out = m_streams.begin();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        QTcpSocket *socket = it->data();
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (socket->bytesToWrite() > m_options.maxStreamBacklogBytes) {
            // A client that does not read: cut it off rather than hold its backlog.
            ++m_streamDropped;
            socket->abort();
            continue;
        }
        socket->write(message);
        *out++ = *it;
    }
    m_streams.erase(out, m_streams.end());
}

void HttpSink::pingStreams()
{
    broadcast("ping", QByteArray::number(now()));
}

} // namespace service
