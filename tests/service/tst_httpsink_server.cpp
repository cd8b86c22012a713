// The HTTP sink's server: the dashboard's files, a clear answer to every bad or hostile
// request, bounded connections and heads, the Host check, compression and revalidation, and
// the login.

#include "httpsinktest.h"

void tst_HttpSink::dashboardFilesAreCompiledIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("contains");
    // The page brings the packs and its style sheet with it.
    QTest::newRow("page") << "/" << QByteArray("text/html")
                          << QByteArray("<script type=\"application/json\" id=\"initial-packs\">[");
    QTest::newRow("page's style") << "/" << QByteArray("text/html") << QByteArray("<style>\n/* Colours chosen for contrast");
    QTest::newRow("the modules joined, in the order they run")
        << "/app.js" << QByteArray("text/javascript")
        << QByteArray("\"use strict\";\n// ---- state.js\n");
    QTest::newRow("a module it imports")
        << "/charts.js" << QByteArray("text/javascript") << QByteArray("export");
    QTest::newRow("style") << "/app.css" << QByteArray("text/css") << QByteArray("{");
    QTest::newRow("chart library")
        << "/dygraph.min.js" << QByteArray("text/javascript") << QByteArray("Dygraph");
}

void tst_HttpSink::dashboardFilesAreCompiledIn()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, contains);
    const Answer answer = request(path);
    QCOMPARE(answer.status, 200);
    QVERIFY2(answer.type.startsWith(type), answer.type.constData());
    QVERIFY(answer.body.contains(contains));
    // HEAD: the same headers, no body.
    const Answer head = request(path, "HEAD");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.length, QByteArray::number(answer.body.size()));
    QVERIFY(head.body.isEmpty());
}

void tst_HttpSink::badRequestsGetAClearAnswer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("parameter"); // named in the JSON error
    QTest::newRow("unknown path") << "/nothing" << QByteArray("GET") << 404 << "";
    QTest::newRow("a file beside the page's folder")
        << "/..%2Fi18n%2Fbmstool_zh_CN.qm" << QByteArray("GET") << 404 << "";
    QTest::newRow("unknown API path") << "/api/v1/pack" << QByteArray("GET") << 404 << "";
    QTest::newRow("unknown pack") << "/api/v1/packs/bms_ZZ" << QByteArray("GET") << 404 << "";
    QTest::newRow("since not a time")
        << "/api/v1/packs/bms_A1/history?since=yesterday" << QByteArray("GET") << 400 << "since";
    QTest::newRow("until before since")
        << "/api/v1/packs/bms_A1/history?since=1h&until=2h" << QByteArray("GET") << 400 << "until";
    QTest::newRow("step without unit")
        << "/api/v1/packs/bms_A1/history?step=60" << QByteArray("GET") << 400 << "step";
    QTest::newRow("step too fine for the range")
        << "/api/v1/packs/bms_A1/history?since=30d&step=1s" << QByteArray("GET") << 400 << "step";
    QTest::newRow("points zero")
        << "/api/v1/packs/bms_A1/history?points=0" << QByteArray("GET") << 400 << "points";
    QTest::newRow("points beyond reason")
        << "/api/v1/packs/bms_A1/history?points=99999999999" << QByteArray("GET") << 400
        << "points";
    QTest::newRow("points with a space")
        << "/api/v1/packs/bms_A1/history?points=%2010" << QByteArray("GET") << 400 << "points";
    QTest::newRow("points with a sign")
        << "/api/v1/packs/bms_A1/history?points=+10" << QByteArray("GET") << 400 << "points";
    QTest::newRow("an offset that is no offset")
        << "/api/v1/packs/bms_A1/history?since=2026-12-25T10:00:00%2B99:99" << QByteArray("GET")
        << 400 << "since";
    QTest::newRow("a time with trailing text")
        << "/api/v1/packs/bms_A1/history?since=2026-12-25T10:00:00Zjunk" << QByteArray("GET")
        << 400 << "since";
    QTest::newRow("unknown parameter")
        << "/api/v1/packs/bms_A1/history?sinse=1h" << QByteArray("GET") << 400 << "sinse";
    QTest::newRow("active not a boolean")
        << "/api/v1/alarms?active=maybe" << QByteArray("GET") << 400 << "active";
    QTest::newRow("POST") << "/api/v1/packs" << QByteArray("POST") << 405 << "";
    QTest::newRow("PUT on metrics") << "/metrics" << QByteArray("PUT") << 405 << "";
    QTest::newRow("DELETE a pack") << "/api/v1/packs/bms_A1" << QByteArray("DELETE") << 405 << "";
    QTest::newRow("OPTIONS") << "/" << QByteArray("OPTIONS") << 405 << "";
}

void tst_HttpSink::badRequestsGetAClearAnswer()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(QString, parameter);
    feed(QStringLiteral("reading"));
    const Answer answer = request(path, method);
    QCOMPARE(answer.status, status);
    QVERIFY(answer.type.startsWith("application/json"));
    const QJsonObject error = answer.json().object();
    QVERIFY2(!error.value("error").toString().isEmpty(), answer.body.constData());
    if (!parameter.isEmpty()) {
        QCOMPARE(error.value("parameter").toString(), parameter);
        QVERIFY(error.value("error").toString().contains(parameter));
    }
    if (status == 405)
        QCOMPARE(answer.allow, QByteArray("GET, HEAD"));
}

void tst_HttpSink::hostileRequestsNeverReachAFile_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("dot segments") << QByteArray("/../../../../etc/passwd");
    QTest::newRow("encoded dot segments") << QByteArray("/%2e%2e/%2e%2e/etc/passwd");
    QTest::newRow("a resource path") << QByteArray("/:/web/index.html");
    QTest::newRow("an absolute file URL") << QByteArray("file:///etc/passwd");
    QTest::newRow("a file's own path") << QByteArray("/etc/passwd");
    QTest::newRow("pack id escaping its path") << QByteArray("/api/v1/packs/..%2f..%2fetc");
}

void tst_HttpSink::hostileRequestsNeverReachAFile()
{
    QFETCH(QByteArray, target);
    const QByteArray answer = rawExchange(
        sink->serverPort(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        [](const QByteArray &got) { return got.contains("\r\n\r\n{") && got.endsWith("}\n"); });
    QVERIFY2(answer.startsWith("HTTP/1.1 404") || answer.startsWith("HTTP/1.1 400")
                 || answer.isEmpty(),
             answer.constData());
    QVERIFY(!answer.contains("root:"));
}

void tst_HttpSink::oversizedRequestIsRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    const QByteArray big(200 * 1024, 'a');
    QTest::newRow("a huge header")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + big + "\r\n\r\n")
        << QByteArray("413");
    QTest::newRow("a huge target")
        << QByteArray("GET /?" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QByteArray("413");
    QTest::newRow("a huge body")
        << QByteArray("POST /api/v1/packs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                      + QByteArray::number(big.size()) + "\r\n\r\n" + big)
        << QByteArray("413");
    // Refused for its method before any of the body is read.
    QTest::newRow("a body that never ends")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + QByteArray("10000\r\n") + big + big)
        << QByteArray("405");
}

void tst_HttpSink::oversizedRequestIsRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    bool closed = false;
    const QByteArray answer = rawExchange(sink->serverPort(), request, {}, &closed);
    // Answered before the server closes, unless the client was still sending when it did.
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status) || answer.isEmpty(),
             answer.left(200).constData());
    // Turned away, not held in memory while it grows.
    QVERIFY(closed);
    // The server goes on answering others.
    QCOMPARE(this->request(QStringLiteral("/metrics")).status, 200);
}

namespace {

int closed(const std::vector<std::unique_ptr<QTcpSocket>> &sockets)
{
    QCoreApplication::processEvents();
    int count = 0;
    for (const auto &socket : sockets) {
        socket->waitForReadyRead(1);
        count += socket->state() == QAbstractSocket::UnconnectedState;
    }
    return count;
}

std::unique_ptr<QTcpSocket> connectTo(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->waitForConnected(5000);
    return socket;
}

} // namespace

// Each connection is a file descriptor, and the serial ports need theirs: at the bound, the
// connection that has waited longest without a request goes, so that the newest client is
// served however many connections others hold open.
void tst_HttpSink::connectionsAreBounded()
{
    service::HttpOptions options;
    options.port = 0;
    options.maxConnections = 8;
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 12; ++i)
        sockets.push_back(connectTo(sink->serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(closed(sockets), 4, 5000);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(sockets[size_t(i)]->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(request(QStringLiteral("/metrics")).status, 200);
    sockets.clear();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(request(QStringLiteral("/metrics")).status, 200);
}

void tst_HttpSink::idleConnectionsAreClosedButStreamsStay()
{
    service::HttpOptions options;
    options.port = 0;
    options.idleTimeoutMs = 300;
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    idle.push_back(connectTo(sink->serverPort()));
    std::vector<std::unique_ptr<QTcpSocket>> stream;
    stream.push_back(connectTo(sink->serverPort()));
    stream.front()->write("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(sink->streamClients() == 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(closed(idle), 1, 5000);
    // Well past the idle time, the stream is still there and still served.
    QTest::qWait(1000);
    QCOMPARE(closed(stream), 0);
    QByteArray received;
    sink->reading(packInfo(), reading(t0), {});
    QTRY_VERIFY_WITH_TIMEOUT((received += stream.front()->readAll()).contains("event: pack"), 5000);
    QCOMPARE(sink->streamClients(), 1);
}

// DNS rebinding: a page of a foreign name whose address was turned to 127.0.0.1 must not read
// the packs; a name the user named, loopback and the server's own address are answered.
void tst_HttpSink::hostMustNameThisServer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("loopback address") << get("/metrics") << 200;
    QTest::newRow("loopback address and port") << get("/metrics", "Host: 127.0.0.1:9\r\n") << 200;
    QTest::newRow("another loopback address") << get("/metrics", "Host: 127.8.0.1\r\n") << 200;
    QTest::newRow("localhost") << get("/metrics", "Host: localhost:9732\r\n") << 200;
    QTest::newRow("localhost, fully qualified") << get("/metrics", "Host: LOCALHOST.\r\n") << 200;
    QTest::newRow("IPv6 loopback") << get("/metrics", "Host: [::1]:9732\r\n") << 200;
    QTest::newRow("a name given with --allow-host") << get("/metrics", "Host: Bms.Lan\r\n") << 200;
    QTest::newRow("a foreign name") << get("/metrics", "Host: evil.example\r\n") << 421;
    QTest::newRow("a foreign name on our port")
        << get("/api/v1/packs", "Host: evil.example:9732\r\n") << 421;
    QTest::newRow("a name that ends like an allowed one")
        << get("/metrics", "Host: evil-bms.lan\r\n") << 421;
    QTest::newRow("a subdomain of localhost") << get("/metrics", "Host: evil.localhost\r\n") << 421;
    QTest::newRow("an empty Host") << get("/metrics", "Host:\r\n") << 421;
    QTest::newRow("a foreign absolute target")
        << get("http://evil.example/api/v1/packs") << 421;
    QTest::newRow("a loopback absolute target")
        << get("http://127.0.0.1/metrics", "Host: evil.example\r\n") << 200;
    QTest::newRow("no Host") << get("/metrics", "") << 400;
    QTest::newRow("two Hosts") << get("/metrics", "Host: 127.0.0.1\r\nHost: evil.example\r\n")
                               << 400;
}

void tst_HttpSink::hostMustNameThisServer()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    service::HttpOptions options;
    options.port = 0;
    options.allowedHosts = QStringList{QStringLiteral("bms.lan")};
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    feed(QStringLiteral("reading"));
    RawClient client(sink->serverPort());
    client.send(request);
    const QByteArray answer = client.answers(1);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.constData());
    if (status != 200)
        QVERIFY(!answer.contains("bms_A1"));
}

// Each request answered once, in order; the connection ends when the client asks or when it
// cannot be known where the next request begins.
void tst_HttpSink::connectionLastsAsTheClientAsks_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<int>("answers");
    QTest::addColumn<bool>("closed");
    QTest::newRow("two pipelined requests") << get("/metrics") + get("/api/v1/packs") << 2
                                            << false;
    QTest::newRow("Connection: close")
        << get("/metrics", "Host: 127.0.0.1\r\nConnection: close\r\n") + get("/metrics") << 1
        << true;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << 1 << true;
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QByteArray("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                      "GET /metrics HTTP/1.0\r\n\r\n")
        << 2 << true;
    // Answered as the plain request it also is; never switched to another protocol.
    QTest::newRow("a WebSocket upgrade")
        << get("/api/v1/stream",
               "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
            + get("/metrics")
        << 1 << false;
    QTest::newRow("a request after a stream") << get("/api/v1/stream") + get("/metrics") << 1
                                              << false;
    QTest::newRow("a GET with a body, then another")
        << get("/metrics", "Host: 127.0.0.1\r\nContent-Length: 5\r\n") + "hello" + get("/metrics")
        << 2 << false;
    QTest::newRow("a POST with a body it does not read")
        << QByteArray("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nGET /")
        << 1 << true;
}

void tst_HttpSink::connectionLastsAsTheClientAsks()
{
    QFETCH(QByteArray, requests);
    QFETCH(int, answers);
    QFETCH(bool, closed);
    feed(QStringLiteral("reading"));
    RawClient client(sink->serverPort());
    client.send(requests);
    const bool streaming = requests.contains("/api/v1/stream");
    QByteArray got = streaming
        ? client.until([](const QByteArray &a) { return a.contains("event: pack"); })
        : client.answers(answers);
    QCOMPARE(got.count("HTTP/1.1 "), answers);
    QVERIFY2(!got.contains("HTTP/1.1 101"), got.constData());
    if (closed) {
        QVERIFY(client.closedByServer());
        if (requests.startsWith("GET /metrics HTTP/1.0\r\nConnection: keep-alive"))
            QCOMPARE(fieldOf(got, "Connection"), QByteArray("keep-alive"));
        else
            QCOMPARE(fieldOf(got, "Connection"), QByteArray("close"));
    } else {
        // One more answer proves the connection still works (and that nothing else came).
        if (!streaming) {
            client.send(get("/metrics"));
            got = client.answers(answers + 1);
            QCOMPARE(got.count("HTTP/1.1 "), answers + 1);
        } else {
            sink->reading(packInfo(), reading(t0 + 2100, 3333), {});
            got = client.until([](const QByteArray &a) { return a.contains("3333"); });
            QCOMPARE(got.count("HTTP/1.1 "), 1);
            QVERIFY(!got.contains("bms_up"));
        }
    }
}

void tst_HttpSink::brokenHeadIsAnsweredAndClosed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("a version from the future") << QByteArray("GET / HTTP/9.9\r\nHost: a\r\n\r\n")
                                               << 505;
    QTest::newRow("a coding that only looks like chunked")
        << get("/", "Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n") << 400;
    QTest::newRow("Content-Length and Transfer-Encoding")
        << get("/", "Host: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n")
        << 400;
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.1\nHost: 127.0.0.1\n\n") << 400;
    QTest::newRow("an encoded line feed after a pack id") << get("/api/v1/packs/bms_A1%0a") << 400;
    QTest::newRow("an unknown expectation") << get("/", "Host: 127.0.0.1\r\nExpect: x\r\n")
                                            << 417;
}

// At once, not after a timeout: the slot is given back and the client told why.
void tst_HttpSink::brokenHeadIsAnsweredAndClosed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    feed(QStringLiteral("reading"));
    RawClient client(sink->serverPort());
    client.send(request + get("/metrics"));
    QVERIFY(client.closedByServer());
    QVERIFY2(client.received.startsWith("HTTP/1.1 " + QByteArray::number(status)),
             client.received.constData());
    QCOMPARE(client.received.count("HTTP/1.1 "), 1);
    QCOMPARE(fieldOf(client.received, "Connection"), QByteArray("close"));
    QVERIFY(QJsonDocument::fromJson(bodyOf(client.received)).object().contains("error"));
}

void tst_HttpSink::slowHeadIsCutOff()
{
    service::HttpOptions options;
    options.port = 0;
    options.headerTimeoutMs = 300;
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    RawClient slow(sink->serverPort());
    slow.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QVERIFY(slow.closedByServer());
    QVERIFY2(slow.received.startsWith("HTTP/1.1 408"), slow.received.constData());
    // A head that keeps trickling in is cut off just the same: the deadline is for all of it.
    RawClient trickle(sink->serverPort());
    QElapsedTimer clock;
    clock.start();
    while (trickle.socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
        trickle.send("X");
        trickle.until([&](const QByteArray &) { return clock.elapsed() % 50 == 0; });
    }
    QVERIFY(trickle.received.startsWith("HTTP/1.1 408"));
}

// Three hundred connections that never finish a request: another client is still answered
// within a second, from another address or from the attacker's own.
void tst_HttpSink::slowlorisLeavesOthersServed_data()
{
    QTest::addColumn<QString>("attacker");
    QTest::newRow("from another address") << "127.0.0.2";
    QTest::newRow("from the client's own address") << "127.0.0.1";
}

void tst_HttpSink::slowlorisLeavesOthersServed()
{
    QFETCH(QString, attacker);
    feed(QStringLiteral("reading"));
    std::vector<std::unique_ptr<RawClient>> attack;
    for (int i = 0; i < 300; ++i) {
        attack.push_back(std::make_unique<RawClient>(sink->serverPort(), QHostAddress(attacker)));
        attack.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-");
        QCoreApplication::processEvents(); // the server accepts them as they come
    }
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    RawClient client(sink->serverPort(), QHostAddress(QStringLiteral("127.0.0.1")));
    client.send(get("/metrics"));
    const QByteArray answer = client.answers(1);
    const qint64 ms = clock.elapsed();
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
    QVERIFY2(ms < 1000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    qInfo("another client answered %lld ms into a 300-connection slowloris", ms);
}

void tst_HttpSink::answersAreCompressedWhenAccepted_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("gzip");
    QTest::newRow("the chart library") << QByteArray("/dygraph.min.js") << QByteArray("gzip, br")
                                       << true;
    QTest::newRow("the page") << QByteArray("/") << QByteArray("gzip") << true;
    QTest::newRow("metrics, as Prometheus asks") << QByteArray("/metrics")
                                                 << QByteArray("gzip") << true;
    QTest::newRow("the packs") << QByteArray("/api/v1/packs") << QByteArray("gzip") << true;
    QTest::newRow("gzip refused") << QByteArray("/dygraph.min.js") << QByteArray("gzip;q=0")
                                  << false;
    QTest::newRow("nothing accepted") << QByteArray("/dygraph.min.js") << QByteArray() << false;
}

void tst_HttpSink::answersAreCompressedWhenAccepted()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, gzip);
    feed(QStringLiteral("alarm raised"));
    const QByteArray fields = "Host: 127.0.0.1\r\nConnection: close\r\n"
        + (acceptEncoding.isEmpty() ? QByteArray() : "Accept-Encoding: " + acceptEncoding + "\r\n");
    RawClient client(sink->serverPort());
    client.send(get(path, fields));
    QVERIFY(client.closedByServer());
    const QByteArray answer = client.received;
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(300).constData());
    const QByteArray body = bodyOf(answer);
    QCOMPARE(fieldOf(answer, "Content-Length").toLongLong(), qint64(body.size()));
    QCOMPARE(fieldOf(answer, "Vary"), QByteArray("Accept-Encoding"));
    const Answer plain = request(QString::fromLatin1(path));
    if (!gzip) {
        QVERIFY(fieldOf(answer, "Content-Encoding").isEmpty());
        QCOMPARE(body, plain.body);
        return;
    }
    QCOMPARE(fieldOf(answer, "Content-Encoding"), QByteArray("gzip"));
    QVERIFY(body.size() < plain.body.size());
    // The gzip stream holds the plain body (gzip -d stands in for the browser).
    QProcess gunzip;
    gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
    QVERIFY(gunzip.waitForStarted());
    gunzip.write(body);
    gunzip.closeWriteChannel();
    QVERIFY(gunzip.waitForFinished(10000));
    QCOMPARE(gunzip.exitCode(), 0);
    QCOMPARE(gunzip.readAllStandardOutput(), plain.body);
}

// A client that holds an answer asks whether it changed and, when it did not, gets 304 without
// the body; what changed comes back whole.
void tst_HttpSink::unchangedAnswersAreRevalidated_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("changes"); // with a new reading
    QTest::newRow("a dashboard file") << QByteArray("/main.js") << false;
    QTest::newRow("the packs") << QByteArray("/api/v1/packs") << true;
    QTest::newRow("a pack") << QByteArray("/api/v1/packs/bms_A1") << true;
}

void tst_HttpSink::unchangedAnswersAreRevalidated()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, changes);
    feed(QStringLiteral("reading"));
    RawClient client(sink->serverPort());
    client.send(get(path));
    const QByteArray first = client.answers(1);
    const QByteArray tag = fieldOf(first, "ETag");
    QVERIFY2(tag.startsWith('"') && tag.endsWith('"'), first.left(400).constData());
    client.received.clear();
    client.send(get(path, "Host: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n"));
    const QByteArray second = client.until([](const QByteArray &a) { return a.contains("\r\n\r\n"); });
    QVERIFY2(second.startsWith("HTTP/1.1 304"), second.constData());
    QCOMPARE(fieldOf(second, "ETag"), tag);
    QVERIFY(bodyOf(second).isEmpty());
    sink->reading(packInfo(), reading(t0 + 2100, 3333), {});
    client.received.clear();
    client.send(get(path, "Host: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n"));
    const QByteArray third = client.until([](const QByteArray &a) { return a.contains("\r\n\r\n"); });
    QVERIFY(third.startsWith(changes ? "HTTP/1.1 200" : "HTTP/1.1 304"));
}

namespace {

// A bcrypt hash as htpasswd -B makes one, of the given cost.
QByteArray bcrypt(const QByteArray &password, int cost)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt);
    crypt_data data = {};
    return QByteArray(crypt_r(password.constData(), salt, &data));
}

QByteArray basic(const QByteArray &user, const QByteArray &password)
{
    return "Authorization: Basic " + (user + ':' + password).toBase64() + "\r\n";
}

} // namespace

void tst_HttpSink::loginGuardsEveryPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("login"); // the Authorization field, or none
    QTest::addColumn<int>("status");
    const QByteArray right = basic("owner", "s3cret");
    for (const char *path : {"/", "/metrics", "/api/v1/packs", "/api/v1/stream", "/main.js"}) {
        const QByteArray p(path);
        QTest::addRow("%s without a login", path) << p << QByteArray() << 401;
        QTest::addRow("%s with a wrong password", path) << p << basic("owner", "guess") << 401;
        QTest::addRow("%s with the login", path) << p << right << 200;
    }
    QTest::newRow("an unknown user") << QByteArray("/metrics") << basic("nobody", "s3cret") << 401;
    QTest::newRow("the password with a NUL after it")
        << QByteArray("/metrics") << basic("owner", QByteArray("s3cret\0x", 8)) << 401;
    QTest::newRow("not base64") << QByteArray("/metrics")
                                << QByteArray("Authorization: Basic !!!\r\n") << 401;
    QTest::newRow("another scheme") << QByteArray("/metrics")
                                    << QByteArray("Authorization: Bearer abc\r\n") << 401;
}

void tst_HttpSink::loginGuardsEveryPath()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, login);
    QFETCH(int, status);
    service::HttpOptions options;
    options.port = 0;
    options.users.insert(QStringLiteral("owner"), bcrypt("s3cret", 4));
    options.headers.append(qMakePair(QByteArray("X-Frame-Options"), QByteArray("DENY")));
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    feed(QStringLiteral("reading"));
    RawClient client(sink->serverPort());
    client.send(get(path, "Host: 127.0.0.1\r\n" + login));
    const QByteArray answer = client.until([](const QByteArray &a) {
        return a.contains("\r\n\r\n") && (a.startsWith("HTTP/1.1 4") ? a.endsWith("\n") : a.size() > 200);
    });
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.left(300).constData());
    QCOMPARE(fieldOf(answer, "X-Frame-Options"), QByteArray("DENY"));
    if (status == 401) {
        QVERIFY(fieldOf(answer, "WWW-Authenticate").startsWith("Basic realm="));
        QVERIFY(!answer.contains("bms_A1"));
    }
}

void tst_HttpSink::failedLoginsAreLimitedAndLoggedWithoutThePassword()
{
    QStringList lines;
    service::setLogHandler([&lines](const QString &line) { lines.append(line); });
    service::HttpOptions options;
    options.port = 0;
    options.users.insert(QStringLiteral("owner"), bcrypt("s3cret", 4));
    options.maxFailedLogins = 3;
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    const auto status = [this](const QByteArray &login) {
        RawClient client(sink->serverPort());
        client.send(get("/metrics", "Host: 127.0.0.1\r\n" + login));
        return client.answers(1).left(12);
    };
    QCOMPARE(status(basic("owner", "s3cret")), QByteArray("HTTP/1.1 200"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(status(basic("owner", "guess-" + QByteArray::number(i))), QByteArray("HTTP/1.1 401"));
    // From then on the address is turned away before any hash is computed, the right login too.
    QCOMPARE(status(basic("owner", "s3cret")), QByteArray("HTTP/1.1 429"));
    service::setLogHandler({});
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("127.0.0.1") && lines.first().contains("owner"),
             qPrintable(lines.first()));
    for (const QString &line : lines)
        QVERIFY(!line.contains("guess"));
}

// bcrypt at a real cost takes a good part of a second: the reader's thread goes on meanwhile.
void tst_HttpSink::loginsAreCheckedOffTheReadersThread()
{
    service::HttpOptions options;
    options.port = 0;
    options.users.insert(QStringLiteral("owner"), bcrypt("s3cret", 12));
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    std::vector<std::unique_ptr<RawClient>> guesses;
    for (int i = 0; i < 4; ++i) {
        guesses.push_back(std::make_unique<RawClient>(sink->serverPort()));
        guesses.back()->send(get("/metrics", "Host: 127.0.0.1\r\n" + basic("owner", "guess")));
    }
    QElapsedTimer clock;
    clock.start();
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&ticks]() { ++ticks; });
    tick.start(10);
    // The event loop keeps its 10 ms ticks while four hashes of about 0.25 s each are computed.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(guesses.begin(), guesses.end(), [](const auto &g) {
        return (g->received += g->socket.readAll()).startsWith("HTTP/1.1 401");
    }), 30000);
    const qint64 ms = clock.elapsed();
    QVERIFY2(ticks >= ms / 10 / 4, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(ms)));
    qInfo("4 wrong logins at bcrypt cost 12 took %lld ms; %d timer ticks of 10 ms ran meanwhile", ms, ticks);
}
