// bmsctl serve end to end: the executable on simulated packs over pseudo-terminals. Readings
// reach its sinks (the log, and HTTP's answers read back over a socket), alarms follow the
// user's rule file, a bad start is refused before a pack is asked anything, a signal ends it
// cleanly, and energy totals continue over a restart with a store, from zero without one.

#include "serverun.h"
#include "tests/cli/mqttbroker.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// GET http://127.0.0.1:PORT/PATH as a JSON object; empty on any failure.
QJsonObject getJson(quint16 port, const QString &path)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return QJsonDocument::fromJson(body).object();
}

// GET http://127.0.0.1:PORT/metrics: each sample's value by its name and labels, as written.
QMap<QString, QString> getMetrics(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    QMap<QString, QString> samples;
    for (const QByteArray &line : reply.mid(reply.indexOf("\r\n\r\n") + 4).split('\n')) {
        const qsizetype space = line.lastIndexOf(' ');
        if (!line.startsWith('#') && space > 0)
            samples.insert(QString::fromUtf8(line.left(space)), QString::fromUtf8(line.mid(space + 1)));
    }
    return samples;
}

// The HTTP port serve says it listens on (asked for port 0: any free one).
quint16 httpPort(ServeRun &serve)
{
    static const QRegularExpression line("dashboard at http://127\\.0\\.0\\.1:(\\d+)/");
    if (!serve.waitForLog(line))
        return 0;
    return quint16(line.match(QString::fromUtf8(serve.log())).captured(1).toUInt());
}

// The pack as serve's HTTP side has it, once it has a reading that satisfies `ready`.
template<class Ready>
QJsonObject packWhen(quint16 port, const QString &id, Ready ready, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject pack;
    while (clock.elapsed() < timeoutMs) {
        pack = getJson(port, "/api/v1/packs/" + id);
        if (pack.value("last_reading").isObject() && ready(pack))
            return pack;
        QTest::qWait(100);
    }
    return pack;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return file.fileName();
}

} // namespace

class tst_Serve : public QObject
{
    Q_OBJECT

private slots:
    void readingsReachTheSinksAndASignalEndsItCleanly_data();
    void readingsReachTheSinksAndASignalEndsItCleanly();
    void badStartIsRefusedBeforeAnyPackIsAsked_data();
    void badStartIsRefusedBeforeAnyPackIsAsked();
    void alarmsFollowTheRuleFile();
    void activeAlarmStaysShownOverARestart();
    void serveShowsItsOwnFaults();
    void aPackKnownToTheStoreIsShownOfflineUntilForgotten_data();
    void aPackKnownToTheStoreIsShownOfflineUntilForgotten();
    void energyContinuesOverARestartOnlyWithAStore_data();
    void energyContinuesOverARestartOnlyWithAStore();
};

void tst_Serve::readingsReachTheSinksAndASignalEndsItCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, as systemd stops it") << int(SIGTERM);
    QTest::newRow("SIGINT, as Ctrl-C stops it") << int(SIGINT);
}

void tst_Serve::readingsReachTheSinksAndASignalEndsItCleanly()
{
    QFETCH(int, signal);
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 42;
    const QString id = ServeRun::packId(sim);
    serve.start({"--listen", "127.0.0.1:0", "--pack-name", id + "=Shed east"});
    const quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    QVERIFY2(serve.waitForLog(id + " on " + sim.portPath() + ": online"), serve.log().constData());

    QJsonObject pack = packWhen(port, id, [](const QJsonObject &) { return true; });
    QCOMPARE(pack.value("name").toString(), QStringLiteral("Shed east"));
    QJsonObject reading = pack.value("last_reading").toObject();
    QCOMPARE(reading.value("soc_percent").toInt(), 42);
    // Voltage times current, to the milliwatt.
    QVERIFY(
        qAbs(reading.value("power_w").toDouble()
             - reading.value("pack_voltage_v").toDouble() * reading.value("current_a").toDouble())
        < 0.0006);
    QCOMPARE(reading.value("cell_voltages_v").toArray(), (QJsonArray{3.301, 3.299, 3.305, 3.302}));
    QCOMPARE(reading.value("port").toString(), sim.portPath());
    QVERIFY(pack.value("online").toBool());

    // The next readings carry what the pack says now, with its energy counted.
    sim.pack.stateOfCharge = 43;
    pack = packWhen(port, id, [](const QJsonObject &p) {
        return p.value("last_reading").toObject().value("soc_percent").toInt() == 43
            && p.value("energy").toObject().value("discharged_wh").toDouble() > 0;
    });
    QCOMPARE(pack.value("last_reading").toObject().value("soc_percent").toInt(), 43);
    QVERIFY(pack.value("energy").toObject().value("discharged_wh").toDouble() > 0);
    QCOMPARE(pack.value("energy").toObject().value("charged_wh").toDouble(), 0.0);

    const BmsctlResult r = serve.stop(signal);
    QVERIFY2(r.finished && r.exitStatus == QProcess::NormalExit, r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.isEmpty());
    for (const QByteArray &line : r.err.trimmed().split('\n'))
        QVERIFY2(line.startsWith("bmsctl: serve: "), line.constData());
}

void tst_Serve::badStartIsRefusedBeforeAnyPackIsAsked_data()
{
    QTest::addColumn<QStringList>("args"); // FILE stands for the rule file
    QTest::addColumn<QByteArray>("ruleFile");
    QTest::addColumn<QStringList>("lines"); // a part of each line, in order
    QTest::newRow("an interval below 0.2 s")
        << QStringList{"--interval", "0.1"} << QByteArray()
        << QStringList{"serve: --interval 0.1: expected a number from 0.2 to 86400"};
    QTest::newRow("an argument that is no option")
        << QStringList{"ttyUSB0"} << QByteArray() << QStringList{"unexpected argument ttyUSB0"};
    QTest::newRow("a rule file that is not there")
        << QStringList{"--alarms", "/nonexistent/alarms.json"} << QByteArray()
        << QStringList{"cannot read the rule file /nonexistent/alarms.json"};
    QTest::newRow("a pack to forget that the store does not hold")
        << QStringList{"--forget-pack", "bms_nosuch"} << QByteArray()
        << QStringList{"holds no pack bms_nosuch, so nothing was removed; it holds none"};
    QTest::newRow("every problem of a rule file on a line of its own")
        << QStringList{"--alarms", "FILE"}
        << QByteArray("{\"format\": \"bmstool-alarms\", \"version\": 1, \"rules\": [\n"
                      "  {\"id\": \"cell_high\", \"set\": 4.1, \"clear\": 4.15},\n"
                      "  {\"id\": \"mine\", \"quantity\": \"humidity\", \"direction\": "
                      "\"above\", \"set\": 1, \"clear\": 0},\n"
                      "  {\"id\": \"soc_low\", \"for\": -5}\n"
                      "]}\n")
        << QStringList{"alarms.json: line 2: rule cell_high:", "alarms.json: line 3: rule mine:",
                       "alarms.json: line 4: rule soc_low:", "(3 problems); nothing was started"};
}

void tst_Serve::badStartIsRefusedBeforeAnyPackIsAsked()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, ruleFile);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    if (!ruleFile.isNull())
        args.replace(args.indexOf("FILE"), writeFile(dir, "alarms.json", ruleFile));
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    serve.start(args << "--no-http");
    const BmsctlResult r = serve.wait(10000);
    QVERIFY2(r.finished, "serve kept running");
    QCOMPARE(r.exitCode, 2);
    const QList<QByteArray> seen = r.err.trimmed().split('\n');
    QCOMPARE(seen.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(seen[i].startsWith("bmsctl: ") && seen[i].contains(lines[i].toUtf8()),
                 r.err.constData());
    QVERIFY(sim.received().isEmpty());
}

void tst_Serve::alarmsFollowTheRuleFile()
{
    QTemporaryDir dir;
    const QString rules = writeFile(dir, "alarms.json",
                                    R"({"format": "bmstool-alarms", "version": 1, "rules": [
                                          {"id": "soc_low", "for": 0}]})");
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 10;
    const QString id = ServeRun::packId(sim);
    serve.start({"--no-http", "--alarms", rules});
    QVERIFY2(serve.waitForLog(id + ": alarm soc_low raised (warning): soc at 10%, limit 20%"),
             serve.log().constData());
    sim.pack.stateOfCharge = 30;
    QVERIFY2(serve.waitForLog(id + ": alarm soc_low cleared (warning): soc at 30%, limit 25%"),
             serve.log().constData());
    const BmsctlResult r = serve.stop();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err.count("alarm soc_low raised"), 1);
}

// Active when serve stopped, still active at the start: shown from the first reading on, since
// when it was raised and with the value read now, and not raised a second time.
void tst_Serve::activeAlarmStaysShownOverARestart()
{
    QTemporaryDir dir;
    const QString rules = writeFile(dir, "alarms.json",
                                    R"({"format": "bmstool-alarms", "version": 1, "rules": [
                                          {"id": "soc_low", "for": 0}]})");
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 10;
    const QString id = ServeRun::packId(sim);
    const auto alarm = [](const QJsonObject &p) {
        const QJsonArray alarms = p.value("alarms").toArray();
        return alarms.size() == 1 ? alarms.first().toObject() : QJsonObject();
    };
    const QStringList args{"--listen", "127.0.0.1:0", "--alarms", rules};

    serve.start(args);
    quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    const QJsonObject raised
        = alarm(packWhen(port, id, [&](const QJsonObject &p) { return !alarm(p).isEmpty(); }));
    QCOMPARE(raised.value("rule").toString(), "soc_low");
    QCOMPARE(serve.stop().exitCode, 0);

    sim.pack.stateOfCharge = 12;
    serve.start(args);
    port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    const QJsonObject restored = alarm(packWhen(
        port, id, [&](const QJsonObject &p) { return alarm(p).value("value").toDouble() == 12; }));
    QCOMPARE(restored.value("value").toDouble(), 12.0);
    QCOMPARE(restored.value("time_ms").toDouble(), raised.value("time_ms").toDouble());
    QCOMPARE(restored.value("severity").toString(), raised.value("severity").toString());
    const BmsctlResult r = serve.stop();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err.count("alarm soc_low raised"), 0);

    // The store's two listings agree on what stays active.
    const BmsctlResult active = serve.bmsctl.run({"alarms", "--active", "--format", "jsonl"});
    QCOMPARE(active.exitCode, 0);
    const BmsctlResult packs = serve.bmsctl.run({"history", "--packs", "--format", "jsonl"});
    QCOMPARE(packs.exitCode, 0);
    const QJsonObject listed = QJsonDocument::fromJson(active.out).object();
    QCOMPARE(QJsonDocument::fromJson(packs.out).object().value("active_alarms").toArray(),
             QJsonArray{listed});
    QCOMPARE(QDateTime::fromString(listed.value("time").toString(), Qt::ISODateWithMs)
                 .toMSecsSinceEpoch(),
             qint64(raised.value("time_ms").toDouble()));
}

// What goes wrong in serve itself is a field of /api/v1/status and a series of /metrics, not
// only a line: an alarm command that fails, a broker that goes away, the store's state, each
// rule's state.
void tst_Serve::serveShowsItsOwnFaults()
{
    MqttBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.lastLog()));
    QTemporaryDir dir;
    const QString rules = writeFile(dir, "alarms.json",
                                    R"({"format": "bmstool-alarms", "version": 1, "rules": [
                                          {"id": "soc_low", "for": 0},
                                          {"id": "cell_high", "set": 4.1, "clear": 4.0}]})");
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 10;
    const QString id = ServeRun::packId(sim);
    serve.start({"--listen", "127.0.0.1:0", "--alarms", rules, "--on-alarm", "false",
                 "--mqtt-broker", QStringLiteral("127.0.0.1:%1").arg(broker.port())});
    const quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    const auto status = [port] { return getJson(port, "/api/v1/status"); };
    const auto field = [&status](const char *object, const char *name) {
        return status().value(object).toObject().value(name);
    };
    QTRY_COMPARE_WITH_TIMEOUT(field("alarm_command", "failures").toInt(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(field("mqtt", "connected").toBool(), 10000);
    QJsonObject now = status();
    QCOMPARE(now.value("alarm_command").toObject().value("runs").toInt(), 1);
    QCOMPARE(now.value("alarm_command").toObject().value("dropped").toInt(), 0);
    QCOMPARE(now.value("store").toObject().value("writable").toBool(), true);
    QCOMPARE(now.value("store").toObject().value("state").toString(), "writing");
    QVERIFY(now.value("uptime_s").toDouble() > 0);
    QVERIFY(now.value("port_looks").toInt() >= 1);
    const QJsonArray packs = now.value("packs").toArray();
    QCOMPARE(packs.size(), 1);
    QCOMPARE(packs.first().toObject().value("id").toString(), id);
    QMap<QString, QString> ruleStates;
    for (const QJsonValue rule : packs.first().toObject().value("rules").toArray())
        ruleStates.insert(rule.toObject().value("id").toString(),
                          rule.toObject().value("state").toString() + " "
                              + rule.toObject().value("thresholds").toString());
    QCOMPARE(ruleStates.value("cell_high"), "on rule file");
    QCOMPARE(ruleStates.value("cell_low"), "on settings");
    QCOMPARE(ruleStates.value("stale"), "on default");
    // The pack's own answer carries them too.
    QCOMPARE(getJson(port, "/api/v1/packs/" + id).value("rules").toArray(),
             packs.first().toObject().value("rules").toArray());

    QMap<QString, QString> metrics = getMetrics(port);
    QCOMPARE(metrics.value("bms_alarm_command_runs_total"), "1");
    QCOMPARE(metrics.value("bms_alarm_command_failures_total"), "1");
    QCOMPARE(metrics.value("bms_alarm_command_dropped_total"), "0");
    QCOMPARE(metrics.value("bms_mqtt_connected"), "1");
    QCOMPARE(metrics.value("bms_store_writable"), "1");

    broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!field("mqtt", "connected").toBool(), 10000);
    QCOMPARE(field("mqtt", "connected"), QJsonValue(false));
    QCOMPARE(getMetrics(port).value("bms_mqtt_connected"), "0");
    QCOMPARE(serve.stop().exitCode, 0);
}

void tst_Serve::aPackKnownToTheStoreIsShownOfflineUntilForgotten_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("ruleFile");
    QTest::addColumn<int>("soc");
    QTest::addColumn<int>("cellMv");
    QTest::newRow("its alarm's rule needs nothing of the pack")
        << "soc_low" << QByteArray(R"({"id": "soc_low", "for": 0})") << 10 << 3300;
    // Over-voltage 4200 mV in the simulated pack's settings: set at 4150.
    QTest::newRow("its alarm's rule needs the pack's settings, unread since the start")
        << "cell_high" << QByteArray(R"({"id": "cell_high", "for": 0})") << 60 << 4160;
}

// A pack whose adapter is dead at a restart stays in /metrics (bms_up 0) and in the API,
// offline, with its active alarm, so that an alert on it still fires after a reboot; until
// --forget-pack removes it from the store.
void tst_Serve::aPackKnownToTheStoreIsShownOfflineUntilForgotten()
{
    QFETCH(QString, rule);
    QFETCH(QByteArray, ruleFile);
    QFETCH(int, soc);
    QFETCH(int, cellMv);
    QTemporaryDir dir;
    const QString rules = writeFile(dir, "alarms.json",
                                    R"({"format": "bmstool-alarms", "version": 1, "rules": [)"
                                        + ruleFile + "]}");
    ServeRun serve;
    const QString store = serve.bmsctl.home.filePath("packs.sqlite");
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = quint8(soc);
    sim.pack.cellMillivolts[1] = quint16(cellMv);
    const QString id = ServeRun::packId(sim);
    serve.start({"--listen", "127.0.0.1:0", "--store", store, "--alarms", rules});
    QVERIFY2(serve.waitForLog(id + ": alarm " + rule + " raised"), serve.log().constData());
    QCOMPARE(serve.stop().exitCode, 0);
    sim.unplug();

    // No adapter for it now: serve reads whatever comes, and none does.
    ServeRun again;
    again.start({"--listen", "127.0.0.1:0", "--store", store, "--alarms", rules});
    const quint16 port = httpPort(again);
    QVERIFY2(port != 0, again.log().constData());
    // The line may come after the listener's: both follow the store's opening.
    QVERIFY2(again.waitForLog(id + ": offline, not seen since serve started"),
             again.log().constData());
    const QJsonObject pack = getJson(port, "/api/v1/packs/" + id);
    QCOMPARE(pack.value("id").toString(), id);
    QCOMPARE(pack.value("online"), QJsonValue(false));
    QCOMPARE(pack.value("offline_reason").toString(), "not seen since serve started");
    QVERIFY(pack.value("last_reading").isNull());
    const qint64 lastSeen = qint64(pack.value("last_reading_ms").toDouble());
    QVERIFY2(lastSeen > QDateTime::currentMSecsSinceEpoch() - 120000,
             qPrintable(QString::number(lastSeen)));
    const QJsonArray alarms = pack.value("alarms").toArray();
    QCOMPARE(alarms.size(), 1);
    QCOMPARE(alarms.first().toObject().value("rule").toString(), rule);
    const QMap<QString, QString> metrics = getMetrics(port);
    const QString label = "{pack=\"" + id + "\"}";
    QCOMPARE(metrics.value("bms_up" + label), "0");
    QCOMPARE(qint64(metrics.value("bms_last_reading_timestamp_seconds" + label).toDouble() * 1000),
             lastSeen);
    QVERIFY(metrics.contains(QStringLiteral("bms_alarm_active{pack=\"%1\",alarm=\"%2\",severity="
                                            "\"critical\"}")
                                 .arg(id, rule))
            || metrics.contains(QStringLiteral("bms_alarm_active{pack=\"%1\",alarm=\"%2\","
                                               "severity=\"warning\"}")
                                    .arg(id, rule)));
    QCOMPARE(again.stop().exitCode, 0);

    // Forgotten: said in one line, gone from the store, from HTTP and from the next start.
    again.start({"--listen", "127.0.0.1:0", "--store", store, "--forget-pack", id});
    const quint16 after = httpPort(again);
    QVERIFY2(after != 0, again.log().constData());
    QVERIFY2(QRegularExpression("forgot " + id + ": removed its [1-9][0-9]* readings, ")
                 .match(QString::fromUtf8(again.log()))
                 .hasMatch(),
             again.log().constData());
    QVERIFY(getJson(after, "/api/v1/packs/" + id).contains("error"));
    QVERIFY(!getMetrics(after).contains("bms_up" + label));
    QCOMPARE(again.stop().exitCode, 0);
    const BmsctlResult packs = again.bmsctl.run({"history", "--store", store, "--packs"});
    QVERIFY2(!packs.out.contains(id.toUtf8()), packs.out.constData());
}

void tst_Serve::energyContinuesOverARestartOnlyWithAStore_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("continues");
    QTest::newRow("the default store keeps the totals") << QStringList() << true;
    QTest::newRow("a store named with --store keeps them")
        << QStringList{"--store", "STATE/packs.sqlite"} << true;
    QTest::newRow("without a store they start from zero") << QStringList{"--no-store"} << false;
}

void tst_Serve::energyContinuesOverARestartOnlyWithAStore()
{
    QFETCH(QStringList, args);
    QFETCH(bool, continues);
    ServeRun serve;
    args.replaceInStrings("STATE", serve.bmsctl.home.path());
    SimulatedBms &sim = serve.addPack();
    sim.pack.currentMilliamps = 2000; // 13.15 V at 2 A: 0.0073 Wh a second
    const QString id = ServeRun::packId(sim);
    const auto energy = [](const QJsonObject &p, const char *field) {
        return p.value("energy").toObject().value(field).toDouble();
    };

    serve.start(QStringList{"--listen", "127.0.0.1:0"} + args);
    quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    QJsonObject pack
        = packWhen(port, id, [&](const QJsonObject &p) { return energy(p, "charged_wh") > 0.02; });
    QCOMPARE(serve.stop().exitCode, 0);
    const double before = energy(pack, "charged_wh");
    QVERIFY2(before > 0.02 && before < 0.1, qPrintable(QString::number(before)));

    // Discharging now: what went in stays as it was, what comes out is counted on top.
    sim.pack.currentMilliamps = -2000;
    serve.start(QStringList{"--listen", "127.0.0.1:0"} + args);
    port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    pack = packWhen(port, id,
                    [&](const QJsonObject &p) { return energy(p, "discharged_wh") > 0.01; });
    QCOMPARE(serve.stop().exitCode, 0);
    // The last readings before the stop may have added to what was seen: a few intervals.
    const double after = energy(pack, "charged_wh");
    if (continues)
        QVERIFY2(after >= before && after < before + 0.01,
                 qPrintable(QStringLiteral("%1 after %2").arg(after).arg(before)));
    else
        QCOMPARE(after, 0.0);
    QVERIFY(energy(pack, "discharged_wh") > 0.01);
}

QTEST_GUILESS_MAIN(tst_Serve)
#include "tst_serve.moc"
