// The HTTP sink answers from what the reader told it, over a real socket: the metrics a
// Prometheus scrapes, the JSON API, the live stream, the dashboard's files, and a clear answer to
// every bad request.

#include "service/httpsink.h"
#include "service/log.h"
#include "service/reader.h"
#include "service/storehistory.h"
#include "store/writer.h"

#include <crypt.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const qint64 t0 = 1798200000000; // 2026-12-25, UTC ms

service::PackInfo packInfo(const QString &id = QStringLiteral("bms_A1"))
{
    service::PackInfo pack;
    pack.id = id;
    pack.port.portName = QStringLiteral("ttyUSB0");
    pack.port.serialNumber = id.mid(4);
    return pack;
}

service::PackReading reading(qint64 timeMs, quint16 cell1 = 3301, qint32 currentMa = -1500)
{
    service::PackReading r;
    r.timeMs = timeMs;
    r.record.cellCount = 4;
    r.record.cellsCarried = 4;
    const quint16 cells[] = {cell1, 3302, 3310, 3290};
    std::copy(cells, cells + 4, r.record.cellMillivolts);
    r.record.totalMillivolts = 13203;
    r.record.packMillivolts = 13200;
    r.record.currentMilliamps = currentMa;
    r.record.actualCapacityMah = 20000;
    r.record.remainingCapacityMah = 17400;
    r.record.cycleCount = 12;
    r.record.stateOfCharge = 87;
    r.record.temperatureDeci = -53;
    return r;
}

monitor::AlarmEvent spreadAlarm(qint64 timeMs, bool raised)
{
    monitor::AlarmEvent event;
    event.timeMs = timeMs;
    event.ruleId = QStringLiteral("cell_spread");
    event.raised = raised;
    event.quantity = monitor::Quantity::CellSpread;
    event.value = raised ? 0.061 : 0.02;
    event.limit = raised ? 0.05 : 0.03;
    event.cell = 4;
    return event;
}

struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray type;
    QByteArray allow;
    QByteArray length;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// What arrives on a raw connection until the server closes it or `doneWhen` holds.
QByteArray rawExchange(quint16 port, const QByteArray &request,
                       const std::function<bool(const QByteArray &)> &doneWhen = {},
                       bool *closedByServer = nullptr)
{
    if (closedByServer)
        *closedByServer = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
        if (socket.bytesAvailable() || socket.waitForReadyRead(50))
            received += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            if (closedByServer)
                *closedByServer = true;
            break;
        }
        if (doneWhen && doneWhen(received))
            break;
    }
    return received + socket.readAll();
}

// The events of a stream, in order: (name, data as JSON).
QVector<QPair<QByteArray, QJsonObject>> streamEvents(const QByteArray &received)
{
    QVector<QPair<QByteArray, QJsonObject>> events;
    const int body = received.indexOf("\r\n\r\n");
    QByteArray name;
    for (const QByteArray &line : received.mid(body + 4).split('\n')) {
        if (line.startsWith("event: "))
            name = line.mid(7);
        else if (line.startsWith("data: ") && (name == "pack" || name == "delta"))
            events.append({name, QJsonDocument::fromJson(line.mid(6)).object()});
    }
    return events;
}

// A client's copy of a pack after a change: objects merged member by member, the rest replaced.
void mergeChange(QJsonObject &pack, const QJsonObject &change)
{
    for (auto it = change.begin(); it != change.end(); ++it) {
        QJsonValue mine = pack.value(it.key());
        if (it.value().isObject() && mine.isObject()) {
            QJsonObject merged = mine.toObject();
            mergeChange(merged, it.value().toObject());
            pack.insert(it.key(), merged);
        } else if (it.value().isNull() && !mine.isObject()) {
            pack.remove(it.key());
        } else {
            pack.insert(it.key(), it.value());
        }
    }
}

// The pack as a stream client has it after the events received so far.
QJsonObject streamCopy(const QByteArray &received)
{
    QJsonObject pack;
    for (const auto &event : streamEvents(received)) {
        if (event.first == "pack")
            pack = event.second;
        else
            mergeChange(pack, event.second);
    }
    return pack;
}

// The copy equals the server's pack, but for its energy counters, which may lag by less than
// what is shown of them (0.05 Wh, 0.005 Ah). Empty when it does, else what differs.
QString offFrom(QJsonObject copy, QJsonObject now)
{
    const QJsonObject mine = copy.take(QStringLiteral("energy")).toObject();
    const QJsonObject real = now.take(QStringLiteral("energy")).toObject();
    if (copy != now)
        return QString::fromUtf8(QJsonDocument(copy).toJson() + " != " + QJsonDocument(now).toJson());
    if (mine.keys() != real.keys())
        return QStringLiteral("energy members: %1").arg(mine.keys().join(','));
    for (const QString &key : real.keys()) {
        const double within = key.endsWith(QLatin1String("_wh")) ? 0.05
            : key.endsWith(QLatin1String("_ah"))                ? 0.005
                                                                : 0;
        const double off = std::abs(mine.value(key).toDouble() - real.value(key).toDouble());
        if (within == 0 ? off != 0 : off >= within)
            return QStringLiteral("%1 off by %2").arg(key).arg(off);
    }
    return {};
}

} // namespace

class tst_HttpSink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listenAddress_data();
    void listenAddress();

    void metricsFollowThePack_data();
    void metricsFollowThePack();
    void rulesOffForWantOfSettingsAreSeries();
    void metricsPassPromtool();

    void packsCarryTheLastReading();
    void aDevicesSerialIsFoundAndShownSafely();
    void aNamedPackCarriesItsName();
    void spreadLimitFollowsTheRules_data();
    void spreadLimitFollowsTheRules();
    void historyIsDownsampledWithGapsAsNulls_data();
    void historyIsDownsampledWithGapsAsNulls();
    void historyStepsAreOnesTheTablesHold_data();
    void historyStepsAreOnesTheTablesHold();
    void alarmsListActiveAndPast();
    void restoredAlarmShowsItsValueNow();
    void storeGivesTheSameHistory_data();
    void storeGivesTheSameHistory();
    void energyPerLocalDayComesFromTheStore();
    void historyIsOnlyForKnownPacks_data();
    void historyIsOnlyForKnownPacks();
    void streamDeliversEveryNewReading();
    void streamSendsWhatChangedAndClientsStayExact();
    void streamHoldsBackEnergyBelowWhatIsShown();
    void dashboardFilesAreCompiledIn_data();
    void dashboardFilesAreCompiledIn();

    void badRequestsGetAClearAnswer_data();
    void badRequestsGetAClearAnswer();
    void hostileRequestsNeverReachAFile_data();
    void hostileRequestsNeverReachAFile();
    void oversizedRequestIsRefused_data();
    void oversizedRequestIsRefused();
    void connectionsAreBounded();
    void idleConnectionsAreClosedButStreamsStay();

    void hostMustNameThisServer_data();
    void hostMustNameThisServer();
    void connectionLastsAsTheClientAsks_data();
    void connectionLastsAsTheClientAsks();
    void brokenHeadIsAnsweredAndClosed_data();
    void brokenHeadIsAnsweredAndClosed();
    void slowHeadIsCutOff();
    void slowlorisLeavesOthersServed_data();
    void slowlorisLeavesOthersServed();
    void streamClientThatStopsReadingIsDropped();
    void streamResumesAfterTheLastEventSeen_data();
    void streamResumesAfterTheLastEventSeen();
    void streamsBeyondTheCapAreToldWhenToRetry();
    void answersAreCompressedWhenAccepted_data();
    void answersAreCompressedWhenAccepted();
    void unchangedAnswersAreRevalidated_data();
    void unchangedAnswersAreRevalidated();
    void loginGuardsEveryPath_data();
    void loginGuardsEveryPath();
    void failedLoginsAreLimitedAndLoggedWithoutThePassword();
    void loginsAreCheckedOffTheReadersThread();

private:
    Answer request(const QString &path, const QByteArray &method = "GET");
    void feed(const QString &scenario);

    std::unique_ptr<service::HttpSink> sink;
    QVector<monitor::AlarmEvent> readerActive; // what the reader holds active
    QStringList readerRulesOff; // what the reader keeps off for want of settings
    QNetworkAccessManager network;
    qint64 clockMs = t0;
};

void tst_HttpSink::init()
{
    service::HttpOptions options;
    options.port = 0;
    options.readingJson = [](const service::PackInfo &pack, const service::PackReading &r) {
        return QByteArray("{\"port\":\"") + pack.port.portName.toUtf8()
            + "\",\"cell1_mv\":" + QByteArray::number(r.record.cellMillivolts[0]) + "}";
    };
    options.now = [this]() { return clockMs; };
    // Every reading the tests feed is held, so that memory and a store can be compared as equals.
    options.recentPointsPerPack = 8192;
    readerActive.clear();
    options.activeAlarms = [this](const QString &) { return readerActive; };
    readerRulesOff.clear();
    options.rulesOff = [this](const QString &) { return readerRulesOff; };
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY2(sink->listen(error), qPrintable(error));
    QVERIFY(sink->serverPort() != 0);
    clockMs = t0;
}

void tst_HttpSink::cleanup()
{
    sink.reset();
}

Answer tst_HttpSink::request(const QString &path, const QByteArray &method)
{
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(sink->serverPort()).arg(path)));
    // Bodies and lengths as they are; compression has tests of its own.
    req.setRawHeader("Accept-Encoding", "identity");
    // A custom "HEAD" would have the reply wait for a body.
    QNetworkReply *reply
        = method == "HEAD" ? network.head(req) : network.sendCustomRequest(req, method);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.type = reply->rawHeader("Content-Type");
    answer.allow = reply->rawHeader("Allow");
    answer.length = reply->rawHeader("Content-Length");
    reply->deleteLater();
    return answer;
}

// Scenarios told to the sink as the reader would.
void tst_HttpSink::feed(const QString &scenario)
{
    const service::PackInfo pack = packInfo();
    monitor::EnergyTotals energy;
    energy.chargedWh = 26.4;
    energy.dischargedWh = 1.25;
    if (scenario == QLatin1String("alarm restored"))
        readerActive = {spreadAlarm(0, true)}; // active when serve stopped: no event this run
    sink->attached(pack, t0);
    sink->availability(pack, true, t0 + 100, {});
    sink->reading(pack, reading(t0 + 100), energy);
    if (scenario == QLatin1String("unplugged")) {
        sink->readingMissed(pack, t0 + 2100, QStringLiteral("no reply"));
        sink->detached(pack, t0 + 3000, QStringLiteral("read error"));
        sink->availability(pack, false, t0 + 3000, QStringLiteral("read error"));
    } else if (scenario == QLatin1String("alarm raised")) {
        sink->alarm(pack, spreadAlarm(t0 + 200, true));
    } else if (scenario == QLatin1String("alarm cleared")) {
        sink->alarm(pack, spreadAlarm(t0 + 200, true));
        sink->alarm(pack, spreadAlarm(t0 + 300, false));
    }
}

void tst_HttpSink::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("beyondLoopback");
    QTest::newRow("loopback") << "127.0.0.1:9732" << true << "127.0.0.1" << 9732 << false;
    QTest::newRow("IPv6 loopback in brackets") << "[::1]:8080" << true << "::1" << 8080 << false;
    QTest::newRow("every IPv4 address") << "0.0.0.0:9732" << true << "0.0.0.0" << 9732 << true;
    QTest::newRow("no address: every address") << ":9732" << true << "" << 9732 << true;
    QTest::newRow("a LAN address") << "192.168.1.5:80" << true << "192.168.1.5" << 80 << true;
    QTest::newRow("no port") << "127.0.0.1" << false << "" << 0 << false;
    QTest::newRow("port too large") << "127.0.0.1:65536" << false << "" << 0 << false;
    QTest::newRow("port with sign") << "127.0.0.1:+80" << false << "" << 0 << false;
    QTest::newRow("host name, not an address") << "localhost:9732" << false << "" << 0 << false;
    QTest::newRow("IPv6 without brackets") << "::1:9732" << false << "" << 0 << false;
}

void tst_HttpSink::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QHostAddress parsed;
    quint16 parsedPort = 0;
    QString error;
    QCOMPARE(service::parseListenAddress(text, parsed, parsedPort, error), valid);
    if (!valid) {
        QVERIFY(error.contains(text));
        return;
    }
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, beyondLoopback);
    QCOMPARE(parsed == QHostAddress(QHostAddress::Any) ? QString() : parsed.toString(), address);
    QCOMPARE(int(parsedPort), port);
    QCOMPARE(service::listensBeyondLoopback(parsed), beyondLoopback);
}

void tst_HttpSink::metricsFollowThePack_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList reading{
        "bms_up{pack=\"bms_A1\"} 1",
        "bms_info{pack=\"bms_A1\",serial=\"A1\",port=\"ttyUSB0\"} 1",
        "bms_cell_voltage_volts{pack=\"bms_A1\",cell=\"1\"} 3.301",
        "bms_cell_voltage_volts{pack=\"bms_A1\",cell=\"4\"} 3.29",
        "bms_cell_spread_volts{pack=\"bms_A1\"} 0.02",
        "bms_pack_voltage_volts{pack=\"bms_A1\"} 13.2",
        "bms_current_amperes{pack=\"bms_A1\"} -1.5",
        "bms_power_watts{pack=\"bms_A1\"} -19.8",
        "bms_state_of_charge_ratio{pack=\"bms_A1\"} 0.87",
        "bms_temperature_celsius{pack=\"bms_A1\"} -5.3",
        "bms_energy_charged_joules_total{pack=\"bms_A1\"} 95040",
        "bms_energy_discharged_joules_total{pack=\"bms_A1\"} 4500",
        "bms_remaining_capacity_coulombs{pack=\"bms_A1\"} 62640",
        "bms_last_reading_timestamp_seconds{pack=\"bms_A1\"} 1798200000.1",
        "bms_reading_failures_total{pack=\"bms_A1\"} 0",
        "bms_link_losses_total{pack=\"bms_A1\"} 0",
    };
    QTest::newRow("a reading") << "reading" << reading
                               << QStringList{"bms_alarm_active{", "cell=\"5\""};
    QTest::newRow("unplugged: down, last values kept, losses counted")
        << "unplugged"
        << QStringList{"bms_up{pack=\"bms_A1\"} 0",
                       "bms_cell_voltage_volts{pack=\"bms_A1\",cell=\"1\"} 3.301",
                       "bms_reading_failures_total{pack=\"bms_A1\"} 1",
                       "bms_link_losses_total{pack=\"bms_A1\"} 1"}
        << QStringList{"bms_up{pack=\"bms_A1\"} 1"};
    QTest::newRow("alarm raised")
        << "alarm raised" << QStringList{"bms_alarm_active{pack=\"bms_A1\",alarm=\"cell_spread\",severity=\"warning\"} 1"}
        << QStringList{};
    QTest::newRow("alarm cleared") << "alarm cleared" << QStringList{"bms_up{pack=\"bms_A1\"} 1"}
                                   << QStringList{"bms_alarm_active{"};
    QTest::newRow("alarm restored after a restart")
        << "alarm restored"
        << QStringList{"bms_alarm_active{pack=\"bms_A1\",alarm=\"cell_spread\",severity=\"warning\"} 1"}
        << QStringList{};
}

void tst_HttpSink::metricsFollowThePack()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    feed(scenario);
    const Answer answer = request(QStringLiteral("/metrics"));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.type.startsWith("text/plain; version=0.0.4"));
    const QStringList lines = QString::fromUtf8(answer.body).split(QLatin1Char('\n'));
    for (const QString &line : present)
        QVERIFY2(lines.contains(line), qPrintable(line + "\n" + answer.body));
    for (const QString &part : absent)
        QVERIFY2(!answer.body.contains(part.toUtf8()), qPrintable(part));
    // Every family has its HELP and TYPE, and HELP says where the value comes from.
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("# HELP ")))
            QVERIFY2(line.endsWith(QLatin1String("a scrape never touches the wire.")),
                     qPrintable(line));
    }
}

// Critical rules off while the settings are unread are a series each, gone once they are read.
void tst_HttpSink::rulesOffForWantOfSettingsAreSeries()
{
    feed(QStringLiteral("alarm raised"));
    readerRulesOff = QStringList{"cell_high", "temp_low"};
    QByteArray body = request(QStringLiteral("/metrics")).body;
    QStringList off = QString::fromUtf8(body).split('\n').filter(QRegularExpression("^bms_alarm_rule_off\\{"));
    QCOMPARE(off.size(), 2);
    QVERIFY2(off[0].endsWith(",rule=\"cell_high\"} 1") && off[1].endsWith(",rule=\"temp_low\"} 1"),
             qPrintable(off.join('\n')));
    QVERIFY(body.contains("\nbms_serve_build_info{version=\""));
    readerRulesOff.clear();
    body = request(QStringLiteral("/metrics")).body;
    QVERIFY(!body.contains("\nbms_alarm_rule_off{"));
    QVERIFY(body.contains("# TYPE bms_alarm_rule_off gauge\n"));
}

void tst_HttpSink::metricsPassPromtool()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    QVERIFY2(!promtool.isEmpty(), "promtool not found (Debian: prometheus)");
    feed(QStringLiteral("alarm raised"));
    service::PackInfo second = packInfo(QStringLiteral("ttyusb1"));
    second.port.serialNumber.clear();
    second.port.portName = QStringLiteral("ttyUSB1");
    sink->attached(second, t0);
    const Answer answer = request(QStringLiteral("/metrics"));
    QCOMPARE(answer.status, 200);
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted());
    check.write(answer.body);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
}

void tst_HttpSink::packsCarryTheLastReading()
{
    feed(QStringLiteral("alarm raised"));
    Answer answer = request(QStringLiteral("/api/v1/packs"));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.type.startsWith("application/json"));
    const QJsonArray packs = answer.json().array();
    QCOMPARE(packs.size(), 1);
    const QJsonObject pack = packs.first().toObject();
    QCOMPARE(pack.value("id").toString(), QStringLiteral("bms_A1"));
    QCOMPARE(pack.value("serial").toString(), QStringLiteral("A1"));
    QCOMPARE(pack.value("port").toString(), QStringLiteral("ttyUSB0"));
    QCOMPARE(pack.value("online").toBool(), true);
    QCOMPARE(pack.value("since_ms").toDouble(), double(t0 + 100));
    QCOMPARE(pack.value("last_reading").toObject().value("cell1_mv").toInt(), 3301);
    QCOMPARE(pack.value("energy").toObject().value("charged_wh").toDouble(), 26.4);
    const QJsonObject alarm = pack.value("alarms").toArray().first().toObject();
    QCOMPARE(alarm.value("rule").toString(), QStringLiteral("cell_spread"));
    QCOMPARE(alarm.value("cell").toInt(), 4);
    QCOMPARE(alarm.value("value").toDouble(), 0.061);

    // The same object alone; offline since the loss once the link goes.
    sink->detached(packInfo(), t0 + 5000, QStringLiteral("read error"));
    answer = request(QStringLiteral("/api/v1/packs/bms_A1"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().object().value("online").toBool(), false);
    QCOMPARE(answer.json().object().value("since_ms").toDouble(), double(t0 + 5000));
    QCOMPARE(answer.json().object().value("offline_reason").toString(),
             QStringLiteral("read error"));
}

// A serial number is whatever the adapter says: 366 characters still give an id the API
// finds, two that differ only at their end stay two packs, and an ESC in one reaches the
// metrics as text.
void tst_HttpSink::aDevicesSerialIsFoundAndShownSafely()
{
    const QString start(300, QLatin1Char('A'));
    service::PackInfo longOne = packInfo(), twin = packInfo(), escaped = packInfo();
    longOne.port.serialNumber = start + QString(66, QLatin1Char('1'));
    twin.port.serialNumber = start + QString(66, QLatin1Char('2'));
    escaped.port.serialNumber = QStringLiteral("VA\x1b[2J01");
    longOne.id = service::packId(longOne.port);
    twin.id = service::packId(twin.port);
    escaped.id = service::packId(escaped.port);
    QVERIFY2(longOne.id.size() <= 64, qPrintable(longOne.id));
    QVERIFY(longOne.id != twin.id);
    for (const service::PackInfo &pack : {longOne, twin, escaped}) {
        sink->attached(pack, t0);
        sink->reading(pack, reading(t0 + 100), {});
    }
    for (const service::PackInfo &pack : {longOne, twin}) {
        const Answer answer = request(QStringLiteral("/api/v1/packs/") + pack.id);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.json().object().value("id").toString(), pack.id);
    }
    const QByteArray metrics = request(QStringLiteral("/metrics")).body;
    QVERIFY2(metrics.contains("serial=\"VA\\\\x1b[2J01\""), metrics.constData());
    QVERIFY(!metrics.contains('\x1b'));
}

// The name the user gave (serve --pack-name) beside the id, in the API and in bms_info; a pack
// without one has null and no label.
void tst_HttpSink::aNamedPackCarriesItsName()
{
    service::PackInfo named = packInfo(), plain = packInfo(QStringLiteral("bms_B2"));
    named.name = QStringLiteral("Shed \"east\"");
    for (const service::PackInfo &pack : {named, plain}) {
        sink->attached(pack, t0);
        sink->reading(pack, reading(t0 + 100), {});
    }
    QCOMPARE(request(QStringLiteral("/api/v1/packs/bms_A1")).json().object().value("name"),
             QJsonValue(QStringLiteral("Shed \"east\"")));
    QCOMPARE(request(QStringLiteral("/api/v1/packs/bms_B2")).json().object().value("name"),
             QJsonValue(QJsonValue::Null));
    const QByteArray metrics = request(QStringLiteral("/metrics")).body;
    QVERIFY2(metrics.contains("bms_info{pack=\"bms_A1\",serial=\"A1\",port=\"ttyUSB0\",name=\"Shed "
                              "\\\"east\\\"\"} 1"),
             metrics.constData());
    QVERIFY(metrics.contains("bms_info{pack=\"bms_B2\",serial=\"B2\",port=\"ttyUSB0\"} 1"));
}

void tst_HttpSink::spreadLimitFollowsTheRules_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<double>("limit");
    QTest::newRow("the default rule") << "" << 0.05;
    QTest::newRow("the user's threshold") << "set 40 mV" << 0.04;
    QTest::newRow("rule turned off: nothing highlighted") << "off" << 0.0;
}

void tst_HttpSink::spreadLimitFollowsTheRules()
{
    QFETCH(QString, change);
    QFETCH(double, limit);
    service::HttpOptions options;
    options.port = 0;
    if (change == QLatin1String("off")) {
        options.alarmChanges.disabled << QStringLiteral("cell_spread");
    } else if (!change.isEmpty()) {
        monitor::RuleChange threshold;
        threshold.id = QStringLiteral("cell_spread");
        threshold.changesThresholds = true;
        threshold.set = 0.04;
        threshold.clear = 0.02;
        options.alarmChanges.changes.append(threshold);
    }
    sink = std::make_unique<service::HttpSink>(options);
    QString error;
    QVERIFY(sink->listen(error));
    sink->attached(packInfo(), t0);
    bms::ConfigRecord settings;
    settings.cellCount = 4;
    settings.overVoltageMv = 3650;
    settings.underVoltageMv = 2500;
    settings.tempUpperDeci = 600;
    settings.tempLowerDeci = -200;
    sink->settingsRead(packInfo(), settings);
    const Answer answer = request(QStringLiteral("/api/v1/packs/bms_A1"));
    QCOMPARE(answer.json().object().value("spread_limit_v").toDouble(), limit);
}

void tst_HttpSink::historyIsDownsampledWithGapsAsNulls_data()
{
    QTest::addColumn<int>("holeMinutes");
    QTest::newRow("a hole of ten steps") << 10;
    QTest::newRow("a hole of one step") << 1;
}

void tst_HttpSink::historyIsDownsampledWithGapsAsNulls()
{
    QFETCH(int, holeMinutes);
    // An hour at 2 s with a hole in its middle, cell 1 at 3300 + (minute % 2) mV.
    const service::PackInfo pack = packInfo();
    for (qint64 t = 0; t < 3600 * 1000; t += 2000) {
        if (t >= 1500 * 1000 && t < (1500 + holeMinutes * 60) * 1000)
            continue;
        sink->reading(pack, reading(t0 + t, quint16(3300 + (t / 60000) % 2)), {});
    }
    clockMs = t0 + 3600 * 1000;
    const Answer answer
        = request(QStringLiteral("/api/v1/packs/bms_A1/history?since=1h&until=now&points=60"));
    QCOMPARE(answer.status, 200);
    const QJsonObject json = answer.json().object();
    QCOMPARE(json.value("step_ms").toInt(), 60000);
    const QJsonArray columns = json.value("columns").toArray();
    QCOMPARE(columns.at(1).toString(), QStringLiteral("cell1_v"));
    const QJsonArray rows = json.value("rows").toArray();
    // The minutes with readings and one null row that breaks the line where they were missing.
    QCOMPARE(rows.size(), 60 - holeMinutes + 1);
    int nulls = 0;
    for (const QJsonValue &row : rows) {
        const QJsonArray r = row.toArray();
        if (r.at(1).isNull()) {
            ++nulls;
            QCOMPARE(qint64(r.at(0).toDouble()), t0 + 1500 * 1000);
            continue;
        }
        const qint64 minute = (qint64(r.at(0).toDouble()) - t0) / 60000;
        QCOMPARE(r.at(1).toDouble(), minute % 2 ? 3.301 : 3.3);
        QCOMPARE(r.last().toInt(), 30); // readings in the minute
    }
    QCOMPARE(nulls, 1);
}

void tst_HttpSink::historyStepsAreOnesTheTablesHold_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<qint64>("roundedFrom"); // 0: not rounded
    QTest::newRow("whole minutes as asked") << "step=5m" << qint64(300000) << qint64(0);
    QTest::newRow("seconds below a minute as asked") << "step=10s" << qint64(10000) << qint64(0);
    QTest::newRow("ninety seconds to the nearest minutes") << "step=90s" << qint64(120000)
                                                           << qint64(90000);
    QTest::newRow("61 minutes to an hour") << "step=61m" << qint64(3600000) << qint64(3660000);
    // A year in 1000 points is 526 minutes: nine hours, from the hourly aggregates.
    QTest::newRow("a year in 1000 points to whole hours, never finer")
        << "since=365d&points=1000" << qint64(9 * 3600000) << qint64(31536000);
}

void tst_HttpSink::historyStepsAreOnesTheTablesHold()
{
    QFETCH(QString, query);
    QFETCH(qint64, stepMs);
    QFETCH(qint64, roundedFrom);
    feed(QStringLiteral("reading"));
    const Answer answer = request(QStringLiteral("/api/v1/packs/bms_A1/history?") + query);
    QCOMPARE(answer.status, 200);
    const QJsonObject json = answer.json().object();
    QCOMPARE(qint64(json.value("step_ms").toDouble()), stepMs);
    if (roundedFrom == 0)
        QVERIFY(json.value("step_rounded_from_ms").isNull());
    else
        QCOMPARE(qint64(json.value("step_rounded_from_ms").toDouble()), roundedFrom);
}

void tst_HttpSink::alarmsListActiveAndPast()
{
    feed(QStringLiteral("alarm cleared"));
    sink->alarm(packInfo(), spreadAlarm(t0 + 400, true));
    clockMs = t0 + 1000;
    Answer answer = request(QStringLiteral("/api/v1/alarms?active=true"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().array().size(), 1);
    QCOMPARE(answer.json().array().first().toObject().value("time_ms").toDouble(),
             double(t0 + 400));

    answer = request(QStringLiteral("/api/v1/alarms?since=%1").arg(t0 + 250));
    QCOMPARE(answer.status, 200);
    const QJsonArray past = answer.json().array();
    QCOMPARE(past.size(), 2);
    QCOMPARE(past.at(0).toObject().value("state").toString(), QStringLiteral("cleared"));
    QCOMPARE(past.at(1).toObject().value("state").toString(), QStringLiteral("raised"));
}

// Active when serve stopped: listed as kept from the start, then with the value of the first
// fresh reading, and still since when it was raised.
void tst_HttpSink::restoredAlarmShowsItsValueNow()
{
    const monitor::AlarmEvent kept = spreadAlarm(t0 - 3600 * 1000, true);
    readerActive = {kept};
    feed(QStringLiteral("reading"));
    const auto active = [this] {
        const QJsonArray list
            = request(QStringLiteral("/api/v1/alarms?active=true")).json().array();
        return list.size() == 1 ? list.first().toObject() : QJsonObject();
    };
    QCOMPARE(active().value("time_ms").toDouble(), double(kept.timeMs));
    QCOMPARE(active().value("value").toDouble(), 0.061);

    monitor::AlarmEvent now = kept;
    now.value = 0.072;
    now.cell = 0;
    sink->alarmUpdated(packInfo(), now);
    sink->reading(packInfo(), reading(t0 + 2100), {});
    QCOMPARE(active().value("time_ms").toDouble(), double(kept.timeMs));
    QCOMPARE(active().value("value").toDouble(), 0.072);
    const QJsonArray alarms
        = request(QStringLiteral("/api/v1/packs/bms_A1")).json().object().value("alarms").toArray();
    QCOMPARE(alarms.size(), 1);
    QCOMPARE(alarms.first().toObject().value("value").toDouble(), 0.072);
}

void tst_HttpSink::storeGivesTheSameHistory_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("per-minute aggregates") << "since=2h&until=now&step=1m";
    QTest::newRow("coarser steps of whole minutes") << "since=2h&until=now&points=7";
    QTest::newRow("raw readings in steps of seconds") << "since=2h&until=now&step=10s";
}

// The same readings, once in a real store and once in the sink's own memory, give the same
// chart: what a store-backed serve shows equals what the readings were.
void tst_HttpSink::storeGivesTheSameHistory()
{
    QFETCH(QString, query);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    store::WriterOptions writerOptions;
    writerOptions.path = dir.filePath(QStringLiteral("history.sqlite"));
    store::OpenProblem problem = store::OpenProblem::None;
    QString why;
    std::unique_ptr<store::Writer> writer = store::Writer::open(writerOptions, problem, why);
    QVERIFY2(writer, qPrintable(why));

    const service::PackInfo pack = packInfo();
    // Two hours at 2 s, 10 minutes missing, cell 1 varying within each minute.
    for (qint64 t = 0; t < 7200 * 1000; t += 2000) {
        if (t >= 3000 * 1000 && t < 3600 * 1000)
            continue;
        const service::PackReading r = reading(t0 + t, quint16(3300 + t / 2000 % 7));
        writer->reading(pack.id, r.timeMs, r.record, {});
        sink->reading(pack, r, {});
    }
    store::AlarmRecord alarm;
    alarm.timeMs = t0 + 100;
    alarm.packId = pack.id;
    alarm.rule = QStringLiteral("cell_spread");
    alarm.severity = QStringLiteral("warning");
    alarm.quantity = QStringLiteral("cell_spread");
    alarm.value = 0.061;
    alarm.limit = 0.05;
    alarm.cell = 4;
    writer->alarm(alarm);
    sink->alarm(pack, spreadAlarm(t0 + 100, true));
    writer->close();
    clockMs = t0 + 7200 * 1000;
    const QString path = QStringLiteral("/api/v1/packs/bms_A1/history?") + query;
    const Answer fromMemory = request(path);
    const Answer alarmsFromMemory = request(QStringLiteral("/api/v1/alarms?since=%1").arg(t0));
    QCOMPARE(fromMemory.status, 200);

    service::HttpOptions options;
    options.port = 0;
    options.now = [this]() { return clockMs; };
    options.history = service::StoreHistory::open(writerOptions.path, why);
    QVERIFY2(options.history, qPrintable(why));
    sink = std::make_unique<service::HttpSink>(options);
    QVERIFY(sink->listen(why));
    const Answer fromStore = request(path);
    QCOMPARE(fromStore.status, 200);
    QVERIFY(fromMemory.json().object().value("rows").toArray().size() > 5);
    QCOMPARE(fromStore.json(), fromMemory.json());
    QCOMPARE(request(QStringLiteral("/api/v1/alarms?since=%1").arg(t0)).json(),
             alarmsFromMemory.json());
}

// The energy of each local day up to today, from the store: a day is what its readings added
// to the totals from its local midnight on; today is still going.
void tst_HttpSink::energyPerLocalDayComesFromTheStore()
{
    // A zone far from UTC: days that started at UTC's midnight would be eight hours off.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    const auto restoreZone = qScopeGuard([&] {
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
    });
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(t0).offsetFromUtc(), 8 * 3600);
    QTemporaryDir dir;
    store::WriterOptions writerOptions;
    writerOptions.path = dir.filePath(QStringLiteral("history.sqlite"));
    store::OpenProblem problem = store::OpenProblem::None;
    QString why;
    std::unique_ptr<store::Writer> writer = store::Writer::open(writerOptions, problem, why);
    QVERIFY2(writer, qPrintable(why));
    // 36 hours at a minute, each reading 10 mWh in and 5 mWh out.
    const service::PackInfo pack = packInfo();
    const qint64 end = t0 + 36 * 3600 * 1000;
    QMap<QDate, int> readingsOn;
    int n = 0;
    for (qint64 t = t0; t < end; t += 60000, ++n) {
        writer->reading(pack.id, t, reading(t, 3300).record,
                        store::Energy{0.01 * (n + 1), 0.005 * (n + 1), 0, 0, 0});
        ++readingsOn[QDateTime::fromMSecsSinceEpoch(t).date()];
    }
    writer->close();
    clockMs = end;
    service::HttpOptions options;
    options.port = 0;
    options.now = [this]() { return clockMs; };
    options.history = service::StoreHistory::open(writerOptions.path, why);
    QVERIFY2(options.history, qPrintable(why));
    sink = std::make_unique<service::HttpSink>(options);
    QVERIFY(sink->listen(why));

    const Answer answer = request(QStringLiteral("/api/v1/packs/bms_A1/energy?days=4"));
    QCOMPARE(answer.status, 200);
    const QJsonArray days = answer.json().object().value("days").toArray();
    QCOMPARE(days.size(), 4);
    const QDate today = QDateTime::fromMSecsSinceEpoch(end).date();
    for (int i = 0; i < 4; ++i) {
        const QJsonObject day = days.at(i).toObject();
        const QDate date = today.addDays(i - 3);
        QCOMPARE(day.value("date").toString(), date.toString(Qt::ISODate));
        QCOMPARE(qint64(day.value("start_ms").toDouble()), date.startOfDay().toMSecsSinceEpoch());
        QCOMPARE(day.value("readings").toInt(), readingsOn.value(date));
        QCOMPARE(day.value("charged_wh").toDouble(), readingsOn.value(date) * 10 / 1000.0);
        QCOMPARE(day.value("discharged_wh").toDouble(), readingsOn.value(date) * 5 / 1000.0);
    }
    QCOMPARE(request(QStringLiteral("/api/v1/packs/bms_A1/energy?days=0")).status, 400);
    QCOMPARE(request(QStringLiteral("/api/v1/packs/nosuch/energy")).status, 404);
}

// A pack neither read since the start nor in the store is not found, as the other pack paths
// say; a known pack's range without readings keeps the pack's columns.
void tst_HttpSink::historyIsOnlyForKnownPacks_data()
{
    QTest::addColumn<bool>("store");
    QTest::addColumn<QString>("pack");
    QTest::addColumn<int>("status");
    QTest::newRow("no store: a pack never read") << false << "bms_ZZ" << 404;
    QTest::newRow("no store: a quiet range of a pack read") << false << "bms_A1" << 200;
    QTest::newRow("store: a pack in neither") << true << "bms_ZZ" << 404;
    QTest::newRow("store: a quiet range of a pack only the store has") << true << "bms_A1" << 200;
}

void tst_HttpSink::historyIsOnlyForKnownPacks()
{
    QFETCH(bool, store);
    QFETCH(QString, pack);
    QFETCH(int, status);
    QTemporaryDir dir;
    if (store) {
        store::WriterOptions writerOptions;
        writerOptions.path = dir.filePath(QStringLiteral("history.sqlite"));
        store::OpenProblem problem = store::OpenProblem::None;
        QString why;
        std::unique_ptr<store::Writer> writer = store::Writer::open(writerOptions, problem, why);
        QVERIFY2(writer, qPrintable(why));
        for (qint64 t = 0; t < 600 * 1000; t += 2000)
            writer->reading(QStringLiteral("bms_A1"), t0 + t, reading(t0 + t).record, {});
        writer->close();
        service::HttpOptions options;
        options.port = 0;
        options.now = [this]() { return clockMs; };
        options.history = service::StoreHistory::open(writerOptions.path, why);
        QVERIFY2(options.history, qPrintable(why));
        sink = std::make_unique<service::HttpSink>(options);
        QVERIFY(sink->listen(why));
    } else {
        feed(QStringLiteral("reading"));
    }
    clockMs = t0 + qint64(7) * 86400 * 1000; // a week on: the last hour holds nothing
    const Answer answer
        = request(QStringLiteral("/api/v1/packs/%1/history?since=1h").arg(pack));
    QCOMPARE(answer.status, status);
    if (status == 404) {
        QVERIFY(answer.json().object().value("error").toString().contains(pack));
        return;
    }
    const QJsonObject json = answer.json().object();
    QVERIFY(json.value("rows").toArray().isEmpty());
    QCOMPARE(json.value("columns").toArray().at(4).toString(), QStringLiteral("cell4_v"));
}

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

// The energy counters move by a few mWh a reading: such a change waits until it adds up to what
// the page shows, so most deltas leave them out, and the client is never further off than that.
void tst_HttpSink::streamHoldsBackEnergyBelowWhatIsShown()
{
    sink->reading(packInfo(), reading(t0), {});
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, sink->serverPort());
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(sink->streamClients() == 1, 5000);
    QByteArray received;
    int withEnergy = 0;
    const int readings = 40; // 13.2 V × 1.5 A every 2 s: 0.011 Wh and 0.00083 Ah each
    for (int i = 1; i <= readings; ++i) {
        monitor::EnergyTotals totals;
        totals.dischargedWh = 0.011 * i;
        totals.dischargedAh = 0.00083 * i;
        sink->reading(packInfo(), reading(t0 + i * 2000, quint16(3301 + i % 2)), totals);
        QTRY_VERIFY_WITH_TIMEOUT(
            (received += client.readAll()).count("event: delta") == i, 5000);
        if (streamEvents(received).last().second.contains(QStringLiteral("energy")))
            ++withEnergy;
        const QJsonObject now = request(QStringLiteral("/api/v1/packs/bms_A1")).json().object();
        QCOMPARE(offFrom(streamCopy(received), now), QString());
    }
    QVERIFY2(withEnergy > 0 && withEnergy <= readings / 2, qPrintable(QString::number(withEnergy)));
}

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

namespace {

// A client on a raw connection, for what QNetworkAccessManager would hide or mend.
struct RawClient
{
    explicit RawClient(quint16 port, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &data) { socket.write(data); }
    // Reads until `done` holds of what came, or the server closes, or 10 s pass.
    QByteArray until(const std::function<bool(const QByteArray &)> &done)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && !(done && done(received))) {
            QCoreApplication::processEvents();
            if (socket.bytesAvailable() || socket.waitForReadyRead(20))
                received += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                break;
        }
        return received;
    }
    QByteArray answers(int count)
    {
        return until([count](const QByteArray &got) { return got.count("HTTP/1.1 ") >= count
                                                              && got.endsWith("\n"); });
    }
    bool closedByServer()
    {
        until([this](const QByteArray &) { return socket.state() == QAbstractSocket::UnconnectedState; });
        return socket.state() == QAbstractSocket::UnconnectedState;
    }
    QTcpSocket socket;
    QByteArray received;
};

QByteArray get(const QByteArray &path, const QByteArray &fields = "Host: 127.0.0.1\r\n")
{
    return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
}

QByteArray fieldOf(const QByteArray &answer, const QByteArray &name)
{
    for (const QByteArray &line : answer.left(answer.indexOf("\r\n\r\n")).split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

} // namespace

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

QTEST_GUILESS_MAIN(tst_HttpSink)
#include "tst_httpsink.moc"
