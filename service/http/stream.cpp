#include "service/http/server.h"
#include "service/http/text.h"
#include "service/httpsink.h"

#include <QHttpServerResponder>
#include <QTcpSocket>

namespace service {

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
    for (const auto &entry : m_packs)
        hello += "event: pack\ndata: " + packJson(entry.second) + "\n\n";
    responder.writeBody(hello);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setProperty(http::streamProperty, true);
    m_streams.emplace_back(socket);
}

void HttpSink::broadcastPack(const PackState &state)
{
    if (!m_streams.empty())
        broadcast("pack", packJson(state));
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
