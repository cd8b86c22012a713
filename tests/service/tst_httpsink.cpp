// The HTTP sink answers from what the reader told it, over a real socket: the metrics a
// Prometheus scrapes, the JSON API and the history, from memory or from a store. The live
// stream's tests are in tst_httpsink_stream.cpp, the server's (the dashboard's files, bad
// requests, connections, the login) in tst_httpsink_server.cpp.

#include "httpsinktest.h"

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

QTEST_GUILESS_MAIN(tst_HttpSink)
