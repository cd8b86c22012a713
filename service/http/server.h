#pragma once

// The listener and its connections, shared by the sink, the server and the stream.

#include <QAbstractHttpServer>

namespace service::http {

// Bytes received since the last answered request: an oversized request is refused early.
inline constexpr const char *receivedProperty = "bmstoolReceived";
// A connection that carries the live stream: never closed as idle, its pings keep it alive.
inline constexpr const char *streamProperty = "bmstoolStream";

} // namespace service::http

namespace service {

class HttpSink;

// Hands every parsed request to the sink, which answers it on the same event loop.
class HttpServer : public QAbstractHttpServer
{
public:
    explicit HttpServer(HttpSink *sink);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    HttpSink *m_sink;
};

} // namespace service
