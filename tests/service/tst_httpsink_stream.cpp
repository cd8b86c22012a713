// The HTTP sink's live stream: every reading reaches its clients, as changes that merge into
// the pack exactly, a client that stops reading is dropped, one that comes back resumes after
// the last event it saw, and the clients beyond the cap are told when to retry.

#include "httpsinktest.h"

void tst_HttpSink::streamDeliversEveryNewReading()
{
    feed(QStringLiteral("reading"));
    QTcpSocket stream;
    stream.connectToHost(QHostAddress::LocalHost, sink->serverPort());
    QVERIFY(stream.waitForConnected(5000));
    stream.write("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    QByteArray received;
    // The current state of every pack comes first...
    QTRY_VERIFY_WITH_TIMEOUT((received += stream.readAll()).contains("\"cell1_mv\":3301}"), 5000);
    QVERIFY(received.startsWith("HTTP/1.1 200"));
    QVERIFY(received.contains("text/event-stream"));
    // ...then every new reading and alarm as it comes.
    sink->reading(packInfo(), reading(t0 + 2100, 3333), {});
    QTRY_VERIFY_WITH_TIMEOUT((received += stream.readAll()).contains("\"cell1_mv\":3333}"), 5000);
    sink->alarm(packInfo(), spreadAlarm(t0 + 2200, true));
    QTRY_VERIFY_WITH_TIMEOUT((received += stream.readAll()).contains("event: alarm\ndata: {"),
                             5000);
    QCOMPARE(sink->streamClients(), 1);
    stream.disconnectFromHost();
    // A client that is gone is forgotten with the next event.
    QTRY_VERIFY_WITH_TIMEOUT(
        (sink->reading(packInfo(), reading(t0 + 4100), {}), sink->streamClients() == 0), 5000);
}

void tst_HttpSink::streamSendsWhatChangedAndClientsStayExact()
{
    const auto open = [this]() {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, sink->serverPort());
        socket->waitForConnected(5000);
        socket->write("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return socket;
    };
    sink->reading(packInfo(), reading(t0), {});
    auto early = open();
    QTRY_VERIFY_WITH_TIMEOUT(sink->streamClients() == 1, 5000);
    QByteArray first, second;
    sink->reading(packInfo(), reading(t0 + 2000, 3333), {});
    QTRY_VERIFY_WITH_TIMEOUT((first += early->readAll()).contains("event: delta"), 5000);
    // A reading changes the reading and the time, never the pack's fixed members.
    const auto events = streamEvents(first);
    QCOMPARE(events.last().first, QByteArray("delta"));
    const QJsonObject delta = events.last().second;
    QCOMPARE(delta.value("id").toString(), QStringLiteral("bms_A1"));
    QCOMPARE(delta.value("last_reading").toObject().value("cell1_mv").toInt(), 3333);
    for (const char *fixed : {"port", "serial", "online", "alarms", "interval_s"})
        QVERIFY2(!delta.contains(QLatin1String(fixed)), fixed);

    // Changes between the early client's last event and a late one's arrival: the late client
    // starts from them, and both go on exact.
    sink->readingMissed(packInfo(), t0 + 3000, QStringLiteral("timeout"));
    auto late = open();
    QTRY_VERIFY_WITH_TIMEOUT(sink->streamClients() == 2, 5000);
    sink->alarm(packInfo(), spreadAlarm(t0 + 3500, true));
    sink->reading(packInfo(), reading(t0 + 4000, 3344, 900), {});
    sink->detached(packInfo(), t0 + 5000, QStringLiteral("unplugged"));
    sink->alarm(packInfo(), spreadAlarm(t0 + 5500, false));
    sink->attached(packInfo(), t0 + 6000);
    sink->availability(packInfo(), true, t0 + 6000, {});
    const QJsonObject now = request(QStringLiteral("/api/v1/packs/bms_A1")).json().object();
    QTRY_COMPARE_WITH_TIMEOUT(offFrom(streamCopy(first += early->readAll()), now), QString(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(offFrom(streamCopy(second += late->readAll()), now), QString(), 5000);
}

// Events wait in the server for a client that does not read: after a while without taking any,
// it is dropped and its slot given back, while a client that reads keeps its stream.
void tst_HttpSink::streamClientThatStopsReadingIsDropped()
{
    service::HttpOptions options;
    options.port = 0;
    options.streamStallMs = 300;
    options.maxStreamBacklogBytes = qint64(1) << 40; // only the stall may drop it
    // Large events, each unlike the last, so that even what changed fills the buffers.
    options.readingJson = [](const service::PackInfo &, const service::PackReading &r) {
        return "{\"cell1_mv\":" + QByteArray::number(r.record.cellMillivolts[0]) + ",\"pad\":\""
            + QByteArray(16 * 1024, char('a' + r.timeMs / 2000 % 26)) + "\"}";
    };
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    QTcpSocket stuck;
    stuck.setReadBufferSize(1024); // takes no more than this from the kernel
    stuck.connectToHost(QHostAddress::LocalHost, sink->serverPort());
    QVERIFY(stuck.waitForConnected(5000));
    stuck.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stuck.write(get("/api/v1/stream"));
    RawClient reader(sink->serverPort());
    reader.send(get("/api/v1/stream"));
    QTRY_COMPARE_WITH_TIMEOUT(sink->streamClients(), 2, 5000);
    qint64 t = t0;
    QTRY_VERIFY_WITH_TIMEOUT((sink->reading(packInfo(), reading(t += 2000), {}),
                              reader.until([](const QByteArray &) { return true; }),
                              sink->streamClientsDropped() == 1),
                             30000);
    QCOMPARE(sink->streamClients(), 1);
    sink->reading(packInfo(), reading(t += 2000, 3456), {});
    QVERIFY(reader.until([](const QByteArray &a) { return a.contains("\"cell1_mv\":3456"); })
                .contains("3456"));
}

// A client that comes back with the id of the last event it saw gets what it missed, alarms
// included; one whose id is unknown gets the state of every pack, as a new client does.
void tst_HttpSink::streamResumesAfterTheLastEventSeen_data()
{
    QTest::addColumn<QString>("lastSeen"); // "last": the id of the last event seen
    QTest::addColumn<bool>("replay");
    QTest::newRow("the last event seen") << "last" << true;
    QTest::newRow("an id from another run") << "999999" << false;
    QTest::newRow("an id that is not a number") << "-1" << false;
}

void tst_HttpSink::streamResumesAfterTheLastEventSeen()
{
    QFETCH(QString, lastSeen);
    QFETCH(bool, replay);
    feed(QStringLiteral("reading"));
    QByteArray lastId;
    {
        RawClient first(sink->serverPort());
        first.send(get("/api/v1/stream"));
        const QByteArray got = first.until([](const QByteArray &a) { return a.contains("\n\n"); });
        const int at = got.lastIndexOf("id: ");
        QVERIFY(at > 0);
        lastId = got.mid(at + 4, got.indexOf('\n', at) - at - 4);
    }
    QTRY_COMPARE_WITH_TIMEOUT((sink->reading(packInfo(), reading(t0 + 2100, 3333), {}),
                               sink->streamClients()),
                              0, 5000);
    sink->alarm(packInfo(), spreadAlarm(t0 + 2200, true));
    const QByteArray id = lastSeen == QLatin1String("last") ? lastId : lastSeen.toLatin1();
    RawClient again(sink->serverPort());
    again.send(get("/api/v1/stream", "Host: 127.0.0.1\r\nLast-Event-ID: " + id + "\r\n"));
    const QByteArray got = again.until([](const QByteArray &a) {
        return a.contains("event: pack") && a.endsWith("\n\n");
    });
    QCOMPARE(got.contains("event: alarm"), replay);
    QVERIFY(got.contains("\"cell1_mv\":3333"));
    // Every event carries its id, the ids rise, and the next event follows on.
    QList<qint64> ids;
    for (const QByteArray &line : bodyOf(got).split('\n')) {
        if (line.startsWith("id: "))
            ids.append(line.mid(4).toLongLong());
    }
    QVERIFY(!ids.isEmpty());
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));
    if (replay)
        QVERIFY(ids.first() > lastId.toLongLong());
}

void tst_HttpSink::streamsBeyondTheCapAreToldWhenToRetry()
{
    service::HttpOptions options;
    options.port = 0;
    options.maxStreamClients = 1;
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    RawClient first(sink->serverPort());
    first.send(get("/api/v1/stream"));
    QTRY_COMPARE_WITH_TIMEOUT(sink->streamClients(), 1, 5000);
    RawClient second(sink->serverPort());
    second.send(get("/api/v1/stream"));
    const QByteArray answer = second.answers(1);
    QVERIFY2(answer.startsWith("HTTP/1.1 503"), answer.constData());
    QVERIFY(fieldOf(answer, "Retry-After").toInt() > 0);
}
