// bmsctl mqtt against a real broker (mosquitto) and simulated packs over pseudo-terminals. The
// bridge runs in the test's process where adapters must come and go (the port list is the
// test's); bmsctl runs as a process where it must be killed or its output read.

#include "bmsctlrun.h"
#include "cli/mqttbridge.h"
#include "link/adapter.h"
#include "mqttbroker.h"
#include "service/mqttsink.h"
#include "tests/service/fleet.h"
#include "tools/bms-sim/simulatedbms.h"

#include <memory>
#include <regex>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A bridge in the test's process, with the client id `prefix`-bridge unless `extra` names one.
std::unique_ptr<cli::MqttBridge> startBridge(const MqttBroker &broker, const QString &prefix,
                                             const QStringList &extra = {})
{
    cli::MqttOptions options;
    QStringList args
        = QStringList{"--broker",           QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                      "--interval",         "1",
                      "--prefix",           prefix,
                      "--discovery-prefix", prefix + "_ha"}
        + extra;
    if (!extra.contains("--client-id"))
        args << "--client-id" << prefix + "-bridge";
    if (cli::parseMqttOptions(args, options) != -1)
        return nullptr;
    auto bridge = std::make_unique<cli::MqttBridge>(options);
    bridge->start();
    return bridge;
}

// The bridge topic of a bridge started by startBridge(prefix) without a client id of its own.
QString bridgeOf(const QString &prefix)
{
    return prefix + "/bridge/" + prefix + "_bridge/state";
}

// The bridge topic of a bmsctl run without --client-id: the host name, reduced as ids are.
QString hostBridgeOf(const QString &prefix)
{
    QString host = QSysInfo::machineHostName().toLower();
    for (QChar &c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            c = '_';
    }
    return prefix + "/bridge/" + host + "/state";
}

QJsonObject object(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

// What Home Assistant makes of a value_template such as {{ value_json.cell_voltages_v[2] }}.
QJsonValue render(const QString &valueTemplate, const QJsonObject &state)
{
    static const std::regex form(R"(^\{\{ value_json\.([a-z_]+)(?:\[(\d+)\])? \}\}$)");
    std::smatch m;
    const std::string text = valueTemplate.toStdString();
    if (!std::regex_match(text, m, form))
        return QJsonValue::Undefined;
    const QJsonValue member = state.value(QString::fromStdString(m[1].str()));
    return m[2].matched ? member.toArray().at(std::stoi(m[2].str())) : member;
}

// What the broker keeps for a topic: a subscriber arriving now is sent it, flagged retained
// (one subscribed earlier gets it live, unflagged).
QByteArray retainedOn(const MqttBroker &broker, const QString &topic)
{
    MqttWatch late(broker, topic, {"--retained-only"});
    QElapsedTimer clock;
    clock.start();
    while (late.messages().isEmpty() && late.running() && clock.elapsed() < 5000)
        QTest::qWait(20);
    const QList<MqttMessage> seen = late.messages();
    return seen.isEmpty() || !seen.last().retained ? QByteArray() : seen.last().payload;
}

// A pack of four cells: the 15 sensors of its reading, and serve's 7 health figures and one
// resistance per cell beside them.
constexpr int FourCellConfigs = 15 + 7 + 4;

QStringList configTopics(const MqttWatch &watch, const QString &discoveryPrefix, const QString &id)
{
    QStringList topics;
    for (const MqttMessage &m : watch.under(discoveryPrefix + "/sensor/" + id + "/"))
        topics << m.topic;
    topics.removeDuplicates();
    return topics;
}

} // namespace

class tst_Mqtt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void topicIdIsReducedToSafeCharacters_data();
    void topicIdIsReducedToSafeCharacters();
    void discoveryFollowsIntervalAndCells_data();
    void discoveryFollowsIntervalAndCells();
    void badUsageStopsBeforeConnecting_data();
    void badUsageStopsBeforeConnecting();
    void prefixMustLeaveRoomForItsTopics_data();
    void prefixMustLeaveRoomForItsTopics();
    void discoveryConfigsAreRetainedWithTheirFields();
    void healthFiguresAreDiagnosticEntities();
    void stateFollowsThePackEveryInterval();
    void energyCountersFollowTheCurrentsSign();
    void alarmIsAProblemSensorAndAnEvent();
    void unplugTurnsThePackOfflineAndReplugOnline();
    void brokerDownAtStartAndLostLaterIsReconnected();
    void outageIsOneLineAndItsEndAnother();
    void twoPacksAreTwoDevices_data();
    void twoPacksAreTwoDevices();
    void twoBridgesKeepTheirPacksApart();
    void fewerCellsRemoveTheirSensors_data();
    void fewerCellsRemoveTheirSensors();
    void noDiscoveryPublishesOnlyStateAndAvailability();
    void portOptionLimitsItToTheNamedPacks();
    void portThatMatchesNothingIsSaidOnce();
    void clientIdTakenByAnotherIsOneLineNotAFlood();
    void serveWithABrokerPublishesAsMqttDoes();
    void restoredAlarmKeepsItsSinceAndGetsTheValueNow();
    void killedBridgeLeavesItsLastWill();
    void signalPublishesOfflineAndExitsZero_data();
    void signalPublishesOfflineAndExitsZero();
    void passwordDecidesAndIsNeverShown_data();
    void passwordDecidesAndIsNeverShown();
    void silentPackGoesOfflineAndComesBack();
    void homeAssistantStartGetsTheConfigsAgain();
    void tlsConnectsOnlyToAVerifiedBroker_data();
    void tlsConnectsOnlyToAVerifiedBroker();

private:
    MqttBroker m_broker;
};

void tst_Mqtt::initTestCase()
{
    QVERIFY2(m_broker.start(), qPrintable("mosquitto did not start: " + m_broker.lastLog()));
}

void tst_Mqtt::topicIdIsReducedToSafeCharacters_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("id");
    QTest::newRow("serial number wins") << "A1B2C3"
                                        << "ttyUSB0"
                                        << "bms_a1b2c3";
    QTest::newRow("punctuation becomes underscores") << "0001-ab.CD/9"
                                                     << "ttyUSB0"
                                                     << "bms_0001_ab_cd_9";
    QTest::newRow("no serial: the port name") << ""
                                              << "ttyUSB1"
                                              << "bms_ttyusb1";
    QTest::newRow("letters beyond ASCII") << QString::fromUtf8("Zähler 1") << "ttyUSB0"
                                          << "bms_z_hler_1";
}

void tst_Mqtt::topicIdIsReducedToSafeCharacters()
{
    QFETCH(QString, serial);
    QFETCH(QString, portName);
    QFETCH(QString, id);
    SerialPortEntry port;
    port.serialNumber = serial;
    port.portName = portName;
    QCOMPARE(cli::mqttTopicId(port), id);
}

void tst_Mqtt::discoveryFollowsIntervalAndCells_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("cells");
    QTest::addColumn<int>("expireAfter");
    QTest::addColumn<int>("configs");
    QTest::newRow("default interval, four cells") << "10" << 4 << 30 << 15;
    QTest::newRow("a fraction rounds up") << "2.5" << 2 << 8 << 13;
    QTest::newRow("never below a second") << "0.2" << 1 << 1 << 12;
    QTest::newRow("no cell carried") << "1" << 0 << 3 << 11;
}

void tst_Mqtt::discoveryFollowsIntervalAndCells()
{
    QFETCH(QString, interval);
    QFETCH(int, cells);
    QFETCH(int, expireAfter);
    QFETCH(int, configs);
    cli::MqttOptions options;
    QCOMPARE(cli::parseMqttOptions({"--broker", "h", "--interval", interval, "--prefix", "p/q/",
                                    "--discovery-prefix", "ha"},
                                   options),
             -1);
    SerialPortEntry port;
    port.portName = "ttyUSB3"; // no serial number, no manufacturer, no description
    const auto found = cli::discoveryConfigs(options, cli::mqttDevice(port), cells);
    QCOMPARE(found.size(), configs);
    for (const auto &[topic, payload] : found) {
        QVERIFY2(topic.startsWith("ha/sensor/bms_ttyusb3/") && topic.endsWith("/config"),
                 qPrintable(topic));
        const QJsonObject c = object(payload);
        QCOMPARE(c.value("expire_after").toInt(), expireAfter);
        QCOMPARE(c.value("state_topic").toString(), "p/q/bms_ttyusb3/state");
        const QJsonObject device = c.value("device").toObject();
        QCOMPARE(device.value("name").toString(), "BMS ttyUSB3");
        QCOMPARE(service::mqttDevice(port, "bms_ttyusb3", "Shed east").name,
                 QStringLiteral("Shed east"));
        QVERIFY(!device.value("model").toString().isEmpty());
        QVERIFY(!device.contains("manufacturer"));
    }
    QCOMPARE(found.last().first.endsWith(cells ? QStringLiteral("/cell_%1/config").arg(cells)
                                               : QStringLiteral("/energy_discharged/config")),
             true);
}

void tst_Mqtt::badUsageStopsBeforeConnecting_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("secret"); // must not be echoed
    QTest::newRow("no broker") << QStringList{"mqtt"} << QString();
    QTest::newRow("password on the command line")
        << QStringList{"mqtt", "--broker",   "127.0.0.1",     "--username",
                       "u",    "--password", "hunter2-secret"}
        << "hunter2-secret";
    QTest::newRow("password in an option's value")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--password=hunter2-secret"}
        << "hunter2-secret";
    QTest::newRow("port out of range")
        << QStringList{"mqtt", "--broker", "127.0.0.1:70000"} << QString();
    QTest::newRow("interval zero")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--interval", "0"} << QString();
    QTest::newRow("interval below watch's 0.2 s")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--interval", "0.1"} << QString();
    QTest::newRow("wildcard in the prefix")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--prefix", "a/#"} << QString();
    QTest::newRow("wildcard in the discovery prefix")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--discovery-prefix", "ha/+/x"}
        << QString();
    QTest::newRow("prefix longer than a topic can be")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--prefix", QString(65100, 'p')}
        << QString(200, 'p');
    QTest::newRow("missing password file")
        << QStringList{"mqtt", "--broker",        "127.0.0.1",      "--username",
                       "u",    "--password-file", "/nonexistent/pw"}
        << QString();
    QTest::newRow("unreadable CA file")
        << QStringList{"mqtt", "--broker", "127.0.0.1", "--tls-ca", "/nonexistent/ca.pem"}
        << QString();
}

void tst_Mqtt::badUsageStopsBeforeConnecting()
{
    QFETCH(QStringList, args);
    QFETCH(QString, secret);
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run(args, QByteArray(), 10000);
    QVERIFY2(r.finished, "bmsctl kept running");
    QCOMPARE(r.exitCode, 2);
    const QList<QByteArray> lines = r.err.trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("bmsctl: "), r.err.constData());
    if (!secret.isEmpty())
        QVERIFY(!(r.out + r.err).contains(secret.toUtf8()));
}

void tst_Mqtt::prefixMustLeaveRoomForItsTopics_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("levels, trailing slash dropped") << "--prefix"
                                                    << "home/bms/" << true;
    QTest::newRow("NUL in a level") << "--prefix" << QString("a") + QChar(0) + "b" << false;
    QTest::newRow("NUL in the discovery prefix")
        << "--discovery-prefix" << QString("ha") + QChar(0) << false;
    QTest::newRow("long, with room for the topics") << "--prefix" << QString(60000, 'x') << true;
    QTest::newRow("a topic under it would pass 65,535 bytes")
        << "--discovery-prefix" << QString(65400, 'x') << false;
    QTest::newRow("short in characters, long in UTF-8 bytes")
        << "--prefix" << QString(30000, QChar(0x20ac)) << false;
}

// Every topic the bridge makes under an accepted prefix fits MQTT's limit.
void tst_Mqtt::prefixMustLeaveRoomForItsTopics()
{
    QFETCH(QString, option);
    QFETCH(QString, prefix);
    QFETCH(bool, accepted);
    cli::MqttOptions options;
    const int status = cli::parseMqttOptions({"--broker", "h", option, prefix}, options);
    QCOMPARE(status, accepted ? -1 : 2);
    if (!accepted)
        return;
    SerialPortEntry port;
    port.portName = "ttyUSB0";
    port.serialNumber = QString(126, 'S'); // as long as a USB string descriptor carries
    const service::MqttDevice device = cli::mqttDevice(port);
    QStringList topics{cli::bridgeStateTopic(options),
                       options.prefix + "/" + device.id + "/availability"};
    for (const auto &[topic, payload] : cli::discoveryConfigs(options, device, 4))
        topics << topic;
    for (const QString &topic : topics) {
        QVERIFY(topic.toUtf8().size() <= 65535);
        QVERIFY(!topic.contains("//"));
    }
}

// serve's health figures: diagnostic sensors of the pack's device, read from its retained
// health topic, unknown (null) until the estimate has its evidence.
void tst_Mqtt::healthFiguresAreDiagnosticEntities()
{
    cli::MqttOptions options;
    QCOMPARE(cli::parseMqttOptions({"--broker", "h", "--prefix", "p", "--discovery-prefix", "ha"},
                                   options),
             -1);
    SerialPortEntry port;
    port.portName = "ttyUSB1";
    const service::MqttDevice device = cli::mqttDevice(port);
    const auto configs = service::healthDiscoveryConfigs(options, device, 3);
    QStringList fields;
    for (const auto &[topic, payload] : configs) {
        const QJsonObject c = object(payload);
        QCOMPARE(c.value("entity_category").toString(), "diagnostic");
        QCOMPARE(c.value("state_topic").toString(), "p/bms_ttyusb1/health");
        QCOMPARE(c.value("device").toObject().value("name").toString(), "BMS ttyUSB1");
        fields << topic.section('/', 3, 3);
    }
    QCOMPARE(fields, (QStringList{"state_of_health", "capacity_learned", "soc_estimate",
                                  "soc_drift", "time_to_empty", "pack_resistance", "weak_cell",
                                  "cell_1_resistance", "cell_2_resistance",
                                  "cell_3_resistance"}));

    monitor::HealthReport report;
    report.cellResistance = {{1, 0.0312, 60, 0.9}, {2, 0, 0, 0}};
    report.learnedAh = 15.2;
    report.stateOfHealth = 0.95;
    report.weak = {1, "resistance", 1.4};
    const QJsonObject state = object(service::healthJson(report));
    QCOMPARE(state.value("state_of_health_percent").toDouble(), 95.0);
    QCOMPARE(state.value("capacity_learned_ah").toDouble(), 15.2);
    QVERIFY(state.value("soc_drift_points").isNull());
    QVERIFY(state.value("time_to_empty_s").isNull());
    QCOMPARE(state.value("weak_cell").toInt(), 1);
    const QJsonArray cells = state.value("cell_resistance_mohm").toArray();
    QCOMPARE(cells.size(), 2);
    QCOMPARE(cells[0].toDouble(), 31.2);
    QVERIFY(cells[1].isNull());
}

void tst_Mqtt::discoveryConfigsAreRetainedWithTheirFields()
{
    Fleet fleet;
    fleet.add("DISC01");
    const auto bridge = startBridge(m_broker, "disc");
    QVERIFY(bridge);
    const QString id = "bms_disc01";
    {
        // Wait for the configs; a second subscriber then sees what the broker retained.
        MqttWatch first(m_broker, "disc_ha/#");
        QTRY_COMPARE_WITH_TIMEOUT(configTopics(first, "disc_ha", id).size(), FourCellConfigs,
                                  10000);
    }
    MqttWatch watch(m_broker, "disc_ha/#");
    QTRY_COMPARE_WITH_TIMEOUT(configTopics(watch, "disc_ha", id).size(), FourCellConfigs, 10000);

    struct Expected
    {
        const char *field;
        const char *deviceClass; // "" where Home Assistant has none
        const char *unit;
        const char *stateClass;
    };
    const Expected expected[] = {
        {"total_voltage", "voltage", "V", "measurement"},
        {"pack_voltage", "voltage", "V", "measurement"},
        {"current", "current", "A", "measurement"},
        {"power", "power", "W", "measurement"},
        {"actual_capacity", "", "Ah", "measurement"},
        {"remaining_capacity", "", "Ah", "measurement"},
        {"state_of_charge", "battery", "%", "measurement"},
        {"temperature", "temperature", "\u00b0C", "measurement"},
        {"cycles", "", "", "total_increasing"},
        // What the Energy dashboard takes as a battery's energy in and out.
        {"energy_charged", "energy", "Wh", "total_increasing"},
        {"energy_discharged", "energy", "Wh", "total_increasing"},
        {"cell_1", "voltage", "V", "measurement"},
        {"cell_2", "voltage", "V", "measurement"},
        {"cell_3", "voltage", "V", "measurement"},
        {"cell_4", "voltage", "V", "measurement"},
    };
    QStringList uniqueIds;
    for (const Expected &e : expected) {
        const QString topic = QStringLiteral("disc_ha/sensor/%1/%2/config").arg(id, e.field);
        const QList<MqttMessage> seen = watch.on(topic);
        QVERIFY2(!seen.isEmpty(), qPrintable(topic));
        QVERIFY2(seen.first().retained, qPrintable(topic));
        const QJsonObject c = object(seen.first().payload);
        QVERIFY2(!c.isEmpty(), seen.first().payload.constData());
        uniqueIds << c.value("unique_id").toString();
        QVERIFY(!c.value("name").toString().isEmpty());
        QCOMPARE(c.value("state_topic").toString(), "disc/" + id + "/state");
        QCOMPARE(c.value("device_class").toString(), QString::fromUtf8(e.deviceClass));
        QCOMPARE(c.contains("device_class"), *e.deviceClass != 0);
        QCOMPARE(c.value("unit_of_measurement").toString(), QString::fromUtf8(e.unit));
        QCOMPARE(c.contains("unit_of_measurement"), *e.unit != 0);
        QCOMPARE(c.value("state_class").toString(), QString::fromUtf8(e.stateClass));
        QVERIFY(c.value("value_template").toString().startsWith("{{ value_json."));
        const QJsonArray availability = c.value("availability").toArray();
        QCOMPARE(availability.size(), 2);
        QCOMPARE(availability.at(0).toObject().value("topic").toString(), bridgeOf("disc"));
        QCOMPARE(availability.at(1).toObject().value("topic").toString(),
                 "disc/" + id + "/availability");
        QCOMPARE(c.value("availability_mode").toString(), "all");
        QCOMPARE(c.value("expire_after").toInt(), 3);
        const QJsonObject device = c.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray{id});
        QCOMPARE(device.value("name").toString(), "BMS DISC01");
        QCOMPARE(device.value("model").toString(), "BMS USB adapter");
        QCOMPARE(device.value("manufacturer").toString(), "Acme");
        QCOMPARE(device.value("sw_version").toString(), BMSTOOL_VERSION);
    }
    uniqueIds.removeDuplicates();
    QCOMPARE(uniqueIds.size(), 15);
}

void tst_Mqtt::stateFollowsThePackEveryInterval()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("STATE1");
    MqttWatch watch(m_broker, "state/#");
    MqttWatch configs(m_broker, "state_ha/#");
    const auto bridge = startBridge(m_broker, "state");
    QVERIFY(bridge);
    const QString topic = "state/bms_state1/state";
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(topic) >= 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(configTopics(configs, "state_ha", "bms_state1").size(),
                              FourCellConfigs, 5000);

    // Every sensor's template picks its value out of the state: the simulated pack's numbers.
    const QJsonObject state = object(watch.last(topic));
    QCOMPARE(state.value("port").toString(), sim.portPath());
    const QMap<QString, double> values = {
        {"total_voltage", 13.207},  {"pack_voltage", 13.15},
        {"current", -1.5},          {"actual_capacity", 20},
        {"remaining_capacity", 15}, {"state_of_charge", 75},
        {"temperature", 25.3},      {"cycles", 12},
        {"cell_1", 3.301},          {"cell_2", 3.299},
        {"cell_3", 3.305},          {"cell_4", 3.302},
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QJsonObject config = object(
            configs.last(QStringLiteral("state_ha/sensor/bms_state1/%1/config").arg(it.key())));
        const QJsonValue value = render(config.value("value_template").toString(), state);
        QVERIFY2(value.isDouble(), qPrintable(it.key()));
        QCOMPARE(value.toDouble(), it.value());
    }

    // A change in the pack reaches the next messages; one message per interval, not a flood.
    sim.pack.stateOfCharge = 42;
    const int before = watch.count(topic);
    QTRY_VERIFY_WITH_TIMEOUT(object(watch.last(topic)).value("soc_percent").toInt() == 42, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(topic) >= before + 4, 10000);
    // One reading per interval: as many messages as seconds between the first and the last,
    // give or take the jitter of one reply.
    const QList<MqttMessage> states = watch.on(topic);
    const auto timeOf = [](const MqttMessage &m) {
        return QDateTime::fromString(object(m.payload).value("time").toString(), Qt::ISODateWithMs);
    };
    const qint64 spanMs = timeOf(states.first()).msecsTo(timeOf(states.last()));
    QVERIFY2(states.size() - 1 <= spanMs / 1000 + 1,
             qPrintable(QStringLiteral("%1 messages in %2 ms").arg(states.size()).arg(spanMs)));
    for (const MqttMessage &m : states)
        QVERIFY(!m.retained);
}

void tst_Mqtt::energyCountersFollowTheCurrentsSign()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("ENERGY");
    MqttWatch watch(m_broker, "energy/#");
    MqttWatch configs(m_broker, "energy_ha/#");
    const auto bridge = startBridge(m_broker, "energy");
    QVERIFY(bridge);
    const QString topic = "energy/bms_energy/state";
    const QString ha = "energy_ha/sensor/bms_energy/";
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(topic) >= 5, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!configs.on(ha + "energy_discharged/config").isEmpty(), 5000);

    // 13.15 V at -1.5 A: 19.725 W out of the pack, integrated between the readings.
    const auto timeOf = [](const QJsonObject &state) {
        return QDateTime::fromString(state.value("time").toString(), Qt::ISODateWithMs);
    };
    const QList<MqttMessage> discharging = watch.on(topic);
    const QJsonObject first = object(discharging.first().payload);
    const QJsonObject last = object(discharging.last().payload);
    const double hours = timeOf(first).msecsTo(timeOf(last)) / 3600000.0;
    const double out = last.value("energy_discharged_wh").toDouble()
        - first.value("energy_discharged_wh").toDouble();
    QVERIFY2(qAbs(out - 13.15 * 1.5 * hours) <= 0.002,
             qPrintable(QStringLiteral("%1 Wh in %2 h").arg(out).arg(hours)));
    QCOMPARE(last.value("energy_charged_wh").toDouble(), 0.0);

    // Charging: the charged counter grows, the discharged one stays where it was.
    sim.pack.currentMilliamps = 2000;
    const int before = watch.count(topic);
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(topic) >= before + 4, 10000);
    const QJsonObject charging = object(watch.last(topic));
    QVERIFY(charging.value("energy_charged_wh").toDouble() > 0);
    const double kept = charging.value("energy_discharged_wh").toDouble();
    QVERIFY(kept >= last.value("energy_discharged_wh").toDouble());
    QVERIFY(kept <= last.value("energy_discharged_wh").toDouble() + 0.02);

    // What the Energy dashboard takes as a battery's energy in and out, with the values above.
    for (const char *field : {"energy_charged", "energy_discharged"}) {
        const QJsonObject c = object(configs.last(ha + field + "/config"));
        QCOMPARE(c.value("device_class").toString(), "energy");
        QCOMPARE(c.value("state_class").toString(), "total_increasing");
        QCOMPARE(c.value("unit_of_measurement").toString(), "Wh");
        const QJsonValue value = render(c.value("value_template").toString(), charging);
        QVERIFY2(value.isDouble(), field);
        QCOMPARE(value.toDouble(), charging.value(QString(field) + "_wh").toDouble());
    }
}

void tst_Mqtt::alarmIsAProblemSensorAndAnEvent()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("ALARM1");
    MqttWatch watch(m_broker, "alarm/#");
    MqttWatch configs(m_broker, "alarm_ha/binary_sensor/#");
    const auto bridge = startBridge(m_broker, "alarm");
    QVERIFY(bridge);
    const QString config = "alarm_ha/binary_sensor/bms_alarm1/alarm_soc_low/config";
    const QString state = "alarm/bms_alarm1/alarm/soc_low/state";
    const QString attributes = "alarm/bms_alarm1/alarm/soc_low/attributes";
    const QString events = "alarm/bms_alarm1/alarm";
    QTRY_VERIFY_WITH_TIMEOUT(!configs.on(config).isEmpty(), 10000);
    const QJsonObject c = object(configs.last(config));
    QCOMPARE(c.value("device_class").toString(), "problem");
    QCOMPARE(c.value("state_topic").toString(), state);
    QCOMPARE(c.value("json_attributes_topic").toString(), attributes);
    QCOMPARE(c.value("payload_on").toString(), "ON");
    QCOMPARE(c.value("payload_off").toString(), "OFF");
    QCOMPARE(c.value("device").toObject().value("identifiers").toArray(), QJsonArray{"bms_alarm1"});
    // Only the bridge's availability: a stale pack's alarm must stay readable.
    const QJsonArray availability = c.value("availability").toArray();
    QCOMPARE(availability.size(), 1);
    QCOMPARE(availability.at(0).toObject().value("topic").toString(), bridgeOf("alarm"));
    // Every default rule the pack's settings give has one; the stale rule too.
    for (const char *rule : {"cell_high", "cell_low", "cell_spread", "temp_high", "stale"})
        QVERIFY2(
            !configs
                 .on(QStringLiteral("alarm_ha/binary_sensor/bms_alarm1/alarm_%1/config").arg(rule))
                 .isEmpty(),
            rule);
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(state), QByteArray("OFF"), 5000);

    // Below the default 20 % for the rule's 10 s: raised, retained, with value and limit.
    sim.pack.stateOfCharge = 15;
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(state), QByteArray("ON"), 20000);
    QCOMPARE(retainedOn(m_broker, state), QByteArray("ON"));
    const QJsonObject raisedWith = object(retainedOn(m_broker, attributes));
    QCOMPARE(raisedWith.value("value").toDouble(), 15.0);
    QCOMPARE(raisedWith.value("limit").toDouble(), 20.0);
    QVERIFY(raisedWith.contains("cell") && raisedWith.value("cell").isNull());
    QTRY_COMPARE_WITH_TIMEOUT(watch.count(events), 1, 5000);
    const QJsonObject raised = object(watch.last(events));
    QCOMPARE(raised.value("rule").toString(), "soc_low");
    QCOMPARE(raised.value("state").toString(), "raised");
    QCOMPARE(raised.value("pack").toString(), "bms_alarm1");
    QCOMPARE(raised.value("value").toDouble(), 15.0);
    QCOMPARE(raised.value("limit").toDouble(), 20.0);
    QVERIFY(!watch.on(events).first().retained);

    // Back above the clear threshold of 25 % for 10 s: cleared.
    sim.pack.stateOfCharge = 30;
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(state), QByteArray("OFF"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(watch.count(events), 2, 5000);
    QCOMPARE(object(watch.last(events)).value("state").toString(), "cleared");
    QCOMPARE(retainedOn(m_broker, state), QByteArray("OFF"));
    // The event is not kept for a subscriber arriving later.
    QCOMPARE(retainedOn(m_broker, events), QByteArray());
}

void tst_Mqtt::unplugTurnsThePackOfflineAndReplugOnline()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("PLUG01");
    MqttWatch watch(m_broker, "plug/#");
    const auto bridge = startBridge(m_broker, "plug");
    QVERIFY(bridge);
    const QString availability = "plug/bms_plug01/availability";
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("online"), 10000);

    sim.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("offline"), 3000);
    QCOMPARE(retainedOn(m_broker, availability), QByteArray("offline"));
    QCOMPARE(watch.last(bridgeOf("plug")), QByteArray("online"));

    const int states = watch.count("plug/bms_plug01/state");
    QVERIFY(sim.plug());
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("online"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(watch.count("plug/bms_plug01/state") > states, 5000);
    QCOMPARE(object(watch.last("plug/bms_plug01/state")).value("port").toString(), sim.portPath());
}

void tst_Mqtt::brokerDownAtStartAndLostLaterIsReconnected()
{
    MqttBroker broker; // a broker of its own, to stop and start
    Fleet fleet;
    fleet.add("BACK01");
    const auto bridge = startBridge(broker, "back");
    QVERIFY(bridge);
    // Readings go on while there is no broker; they are dropped, not queued.
    QTRY_VERIFY_WITH_TIMEOUT(bridge->droppedReadings() >= 2, 10000);
    QVERIFY(broker.start());
    {
        MqttWatch watch(broker, "#");
        QTRY_VERIFY_WITH_TIMEOUT(!watch.on("back/bms_back01/state").isEmpty(), 20000);
        QCOMPARE(watch.last(bridgeOf("back")), QByteArray("online"));
        QVERIFY(!watch.on("back_ha/sensor/bms_back01/total_voltage/config").isEmpty());
    }

    // The broker goes away: it forgets every retained message (no persistence), so configs
    // seen after its return were published again.
    broker.stop();
    const qint64 dropped = bridge->droppedReadings();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->droppedReadings() >= dropped + 2, 10000);
    QVERIFY(broker.start());
    QElapsedTimer sinceReturn;
    sinceReturn.start();
    MqttWatch watch(broker, "#");
    QTRY_COMPARE_WITH_TIMEOUT(configTopics(watch, "back_ha", "bms_back01").size(), FourCellConfigs,
                              20000);
    // Down for about two seconds: the attempts were 1 and 2 s apart, the next one at most 4 s.
    QVERIFY2(sinceReturn.elapsed() < 4000 + 3000,
             qPrintable(QString::number(sinceReturn.elapsed())));
    QVERIFY(!retainedOn(broker, "back_ha/sensor/bms_back01/cell_4/config").isEmpty());
    QCOMPARE(watch.last(bridgeOf("back")), QByteArray("online"));
    QCOMPARE(watch.last("back/bms_back01/availability"), QByteArray("online"));
    QTRY_VERIFY_WITH_TIMEOUT(!watch.on("back/bms_back01/state").isEmpty(), 5000);
}

void tst_Mqtt::outageIsOneLineAndItsEndAnother()
{
    MqttBroker broker; // not started yet
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                  "--interval", "1", "--port", sim.portPath()});
    QByteArray err;
    const auto read = [&] { return err += bmsctl.process.readAllStandardError(); };
    QTRY_VERIFY_WITH_TIMEOUT(read().contains("cannot reach the broker"), 10000);
    QTest::qWait(3500); // the attempts after 1 and 2 more seconds fail as well
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(read().contains("connected to the broker"), 15000);
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    const BmsctlResult r = bmsctl.wait(10000);
    QCOMPARE(r.exitCode, 0);
    err += r.err;
    QCOMPARE(err.count("the broker"), 2);
    QVERIFY2(QRegularExpression("connected to the broker \\S+ after \\d+ s; [1-9]\\d* readings "
                                "dropped")
                 .match(QString::fromUtf8(err))
                 .hasMatch(),
             err.constData());
}

void tst_Mqtt::twoPacksAreTwoDevices_data()
{
    QTest::addColumn<QString>("serialA");
    QTest::addColumn<QString>("serialB");
    QTest::addColumn<QString>("idA");
    QTest::addColumn<QString>("idB");
    QTest::newRow("two serial numbers") << "TWO-A"
                                        << "TWO-B"
                                        << "bms_two_a"
                                        << "bms_two_b";
    // Cheap adapters share one serial number: the second is told apart by its port name.
    QTest::newRow("one serial number on two adapters") << "TWINS"
                                                       << "TWINS"
                                                       << "bms_twins"
                                                       << "bms_ttyusb1";
}

void tst_Mqtt::twoPacksAreTwoDevices()
{
    QFETCH(QString, serialA);
    QFETCH(QString, serialB);
    QFETCH(QString, idA);
    QFETCH(QString, idB);
    Fleet fleet;
    SimulatedBms &a = fleet.add(serialA);
    SimulatedBms &b = fleet.add(serialB);
    b.pack.stateOfCharge = 33;
    const QString prefix = QString(QTest::currentDataTag()).contains("one") ? "twin" : "two";
    MqttWatch watch(m_broker, "#");
    const auto bridge = startBridge(m_broker, prefix);
    QVERIFY(bridge);
    const QString stateA = prefix + "/" + idA + "/state", stateB = prefix + "/" + idB + "/state";
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(stateA) >= 1 && watch.count(stateB) >= 1, 10000);
    QCOMPARE(object(watch.last(stateA)).value("soc_percent").toInt(), 75);
    QCOMPARE(object(watch.last(stateA)).value("port").toString(), a.portPath());
    QCOMPARE(object(watch.last(stateB)).value("soc_percent").toInt(), 33);
    QCOMPARE(object(watch.last(stateB)).value("port").toString(), b.portPath());
    const QString ha = prefix + "_ha";
    QTRY_VERIFY_WITH_TIMEOUT(configTopics(watch, ha, idA).size() == FourCellConfigs
                                 && configTopics(watch, ha, idB).size() == FourCellConfigs,
                             5000);
    const QJsonObject ca = object(watch.last(ha + "/sensor/" + idA + "/current/config"));
    const QJsonObject cb = object(watch.last(ha + "/sensor/" + idB + "/current/config"));
    QCOMPARE(ca.value("device").toObject().value("identifiers").toArray(), QJsonArray{idA});
    QCOMPARE(cb.value("device").toObject().value("identifiers").toArray(), QJsonArray{idB});
    QVERIFY(ca.value("unique_id") != cb.value("unique_id"));
    QCOMPARE(watch.last(prefix + "/" + idA + "/availability"), QByteArray("online"));
    QCOMPARE(watch.last(prefix + "/" + idB + "/availability"), QByteArray("online"));
}

void tst_Mqtt::twoBridgesKeepTheirPacksApart()
{
    Fleet fleet;
    fleet.add("HERE01");
    fleet.add("THERE1");
    MqttWatch watch(m_broker, "pair/#");
    MqttWatch configs(m_broker, "pair_ha/#");
    // One broker, one prefix, two bridges (two machines, say), each with its own pack.
    auto here = startBridge(m_broker, "pair", {"--client-id", "here", "--port", "HERE01"});
    auto there = startBridge(m_broker, "pair", {"--client-id", "there", "--port", "THERE1"});
    QVERIFY(here && there);
    const QString cycles = "pair_ha/sensor/bms_there1/cycles/config";
    QTRY_VERIFY_WITH_TIMEOUT(!configs.on(cycles).isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(watch.last("pair/bridge/here/state"), QByteArray("online"), 5000);
    const QJsonArray availability = object(configs.last(cycles)).value("availability").toArray();
    QCOMPARE(availability.at(0).toObject().value("topic").toString(), "pair/bridge/there/state");

    // One stops: its own bridge topic says offline, the other's packs stay available.
    QSignalSpy finished(here.get(), &cli::MqttBridge::finished);
    here->stop();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    QCOMPARE(retainedOn(m_broker, "pair/bridge/here/state"), QByteArray("offline"));
    QCOMPARE(retainedOn(m_broker, "pair/bridge/there/state"), QByteArray("online"));
    QCOMPARE(retainedOn(m_broker, "pair/bms_there1/availability"), QByteArray("online"));
}

void tst_Mqtt::fewerCellsRemoveTheirSensors_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("while the bridge runs") << false;
    QTest::newRow("across a restart of the bridge") << true;
}

void tst_Mqtt::fewerCellsRemoveTheirSensors()
{
    QFETCH(bool, restart);
    const QString prefix = restart ? "cellsr" : "cells";
    const QString ha = prefix + "_ha/sensor/bms_cells1/";
    Fleet fleet;
    SimulatedBms &sim = fleet.add("CELLS1");
    MqttWatch watch(m_broker, prefix + "_ha/#");
    auto bridge = startBridge(m_broker, prefix);
    QVERIFY(bridge);
    QTRY_VERIFY_WITH_TIMEOUT(!watch.on(ha + "cell_4/config").isEmpty(), 10000);

    if (restart) {
        QSignalSpy finished(bridge.get(), &cli::MqttBridge::finished);
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        bridge.reset();
    }
    sim.pack.cellCount = 2;
    sim.pack.cellsCarried = 2;
    if (restart) {
        bridge = startBridge(m_broker, prefix);
        QVERIFY(bridge);
    }
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(ha + "cell_4/config"), QByteArray(), 10000);
    QCOMPARE(watch.last(ha + "cell_3/config"), QByteArray());
    // Gone from the broker, not only overwritten for those listening; the others stay.
    QCOMPARE(retainedOn(m_broker, ha + "cell_3/config"), QByteArray());
    QCOMPARE(retainedOn(m_broker, ha + "cell_4/config"), QByteArray());
    QVERIFY(!retainedOn(m_broker, ha + "cell_2/config").isEmpty());
    QVERIFY(!retainedOn(m_broker, ha + "cycles/config").isEmpty());
}

void tst_Mqtt::noDiscoveryPublishesOnlyStateAndAvailability()
{
    Fleet fleet;
    fleet.add("NODISC");
    MqttWatch watch(m_broker, "#");
    const auto bridge = startBridge(m_broker, "nod", {"--no-discovery"});
    QVERIFY(bridge);
    QTRY_VERIFY_WITH_TIMEOUT(watch.count("nod/bms_nodisc/state") >= 2, 10000);
    QCOMPARE(watch.last("nod/bms_nodisc/availability"), QByteArray("online"));
    QVERIFY(watch.under("nod_ha/").isEmpty());
}

void tst_Mqtt::portOptionLimitsItToTheNamedPacks()
{
    Fleet fleet;
    fleet.add("LIM-A");
    fleet.add("LIM-B");
    fleet.add("LIM-C");
    MqttWatch watch(m_broker, "lim/#");
    // By USB serial number and by port name.
    const auto bridge = startBridge(m_broker, "lim", {"--port", "LIM-B", "--port", "ttyUSB2"});
    QVERIFY(bridge);
    QTRY_VERIFY_WITH_TIMEOUT(
        watch.count("lim/bms_lim_b/state") >= 2 && watch.count("lim/bms_lim_c/state") >= 2, 10000);
    QVERIFY(watch.under("lim/bms_lim_a/").isEmpty());
}

void tst_Mqtt::portThatMatchesNothingIsSaidOnce()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    MqttWatch watch(m_broker, "nomatch/#");
    Bmsctl bmsctl;
    bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                  "--interval", "1", "--prefix", "nomatch", "--port", sim.portPath(), "--port",
                  "NO-SUCH-SERIAL"});
    const QString state = "nomatch/bms_pts_" + sim.portPath().section('/', -1) + "/state";
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(state) >= 1, 10000);
    QTest::qWait(3000); // three more scans of the port list
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    const BmsctlResult r = bmsctl.wait(10000);
    QCOMPARE(r.exitCode, 0);
    QList<QByteArray> warnings;
    for (const QByteArray &line : r.err.split('\n')) {
        if (line.contains("matches no port"))
            warnings << line;
    }
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains("--port NO-SUCH-SERIAL matches no port; ports seen: "),
             r.err.constData());
    QVERIFY2(!warnings.first().contains(sim.portPath().toUtf8() + " "), r.err.constData());
}

void tst_Mqtt::clientIdTakenByAnotherIsOneLineNotAFlood()
{
    SimulatedBms first, second;
    QVERIFY(first.plug() && second.plug());
    const auto start = [&](Bmsctl &bmsctl, const SimulatedBms &sim) {
        bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                      "--interval", "1", "--prefix", "clash", "--client-id", "same-id", "--port",
                      sim.portPath()});
    };
    Bmsctl a, b;
    QByteArray errA, errB;
    start(a, first);
    QTRY_VERIFY_WITH_TIMEOUT((errA += a.process.readAllStandardError()).contains("connected"),
                             10000);
    start(b, second);
    QTest::qWait(12000); // a flapping pair would have logged two lines a second by now
    for (Bmsctl *bmsctl : {&a, &b}) {
        QVERIFY(bmsctl->process.state() == QProcess::Running);
        ::kill(pid_t(bmsctl->process.processId()), SIGTERM);
    }
    const BmsctlResult ra = a.wait(10000), rb = b.wait(10000);
    QCOMPARE(ra.exitCode, 0);
    QCOMPARE(rb.exitCode, 0);
    errA += ra.err;
    errB = rb.err;
    const QByteArray both = errA + errB;
    QVERIFY2(both.contains("most likely another client connected with the same client id "
                           "same-id"),
             both.constData());
    for (const QByteArray &err : {errA, errB})
        QVERIFY2(err.count("the broker") <= 4, err.constData());
}

void tst_Mqtt::serveWithABrokerPublishesAsMqttDoes()
{
    // The MQTT options of serve need the broker.
    {
        Bmsctl bmsctl;
        const BmsctlResult r = bmsctl.run(
            {"serve", "--no-store", "--no-http", "--mqtt-prefix", "x"}, QByteArray(), 10000);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("--mqtt-prefix needs --mqtt-broker"), r.err.constData());
    }
    SimulatedBms sim;
    QVERIFY(sim.plug());
    const QString id = "bms_pts_" + sim.portPath().section('/', -1);
    MqttWatch watch(m_broker, "srv/#");
    MqttWatch configs(m_broker, "srv_ha/#");
    Bmsctl bmsctl;
    bmsctl.start({"serve", "--no-store", "--no-http", "--interval", "1", "--port", sim.portPath(),
                  "--mqtt-broker", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                  "--mqtt-prefix", "srv", "--mqtt-discovery-prefix", "srv_ha", "--mqtt-client-id",
                  "box"});
    QTRY_VERIFY_WITH_TIMEOUT(watch.count("srv/" + id + "/state") >= 2, 15000);
    QCOMPARE(watch.last("srv/bridge/box/state"), QByteArray("online"));
    QCOMPARE(watch.last("srv/" + id + "/availability"), QByteArray("online"));
    QVERIFY(object(watch.last("srv/" + id + "/state")).contains("energy_discharged_wh"));
    QTRY_COMPARE_WITH_TIMEOUT(configTopics(configs, "srv_ha", id).size(), FourCellConfigs, 5000);
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    const BmsctlResult r = bmsctl.wait(15000);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(retainedOn(m_broker, "srv/bridge/box/state"), QByteArray("offline"));
    QCOMPARE(retainedOn(m_broker, "srv/" + id + "/availability"), QByteArray("offline"));
    // Serve's last estimates stay for a subscriber that comes later.
    QVERIFY(object(retainedOn(m_broker, "srv/" + id + "/health")).contains("weak_cell"));
    QVERIFY2(r.err.contains("serve: mqtt: connected to the broker"), r.err.constData());
}

// Active when serve stopped, still active at the start: the retained attributes keep the raise
// time and take the value of the first fresh reading.
void tst_Mqtt::restoredAlarmKeepsItsSinceAndGetsTheValueNow()
{
    QTemporaryDir dir;
    QFile rules(dir.filePath("alarms.json"));
    QVERIFY(rules.open(QIODevice::WriteOnly));
    rules.write(
        R"({"format": "bmstool-alarms", "version": 1, "rules": [{"id": "soc_low", "for": 0}]})");
    rules.close();
    SimulatedBms sim;
    QVERIFY(sim.plug());
    sim.pack.stateOfCharge = 10;
    const QString id = "bms_pts_" + sim.portPath().section('/', -1);
    const QString attributes = "rst/" + id + "/alarm/soc_low/attributes";
    MqttWatch watch(m_broker, "rst/#");
    const QStringList args{"serve",
                           "--store",
                           dir.filePath("h.sqlite"),
                           "--no-http",
                           "--alarms",
                           rules.fileName(),
                           "--interval",
                           "1",
                           "--port",
                           sim.portPath(),
                           "--mqtt-broker",
                           QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                           "--mqtt-prefix",
                           "rst",
                           "--mqtt-discovery-prefix",
                           "rst_ha",
                           "--mqtt-client-id",
                           "rst"};
    Bmsctl bmsctl;
    bmsctl.start(args);
    QTRY_COMPARE_WITH_TIMEOUT(object(watch.last(attributes)).value("value").toDouble(), 10.0,
                              15000);
    const QString since = object(watch.last(attributes)).value("since").toString();
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    QCOMPARE(bmsctl.wait(15000).exitCode, 0);

    sim.pack.stateOfCharge = 12;
    bmsctl.start(args);
    QTRY_COMPARE_WITH_TIMEOUT(object(watch.last(attributes)).value("value").toDouble(), 12.0,
                              15000);
    QCOMPARE(object(watch.last(attributes)).value("since").toString(), since);
    QCOMPARE(object(retainedOn(m_broker, attributes)).value("since").toString(), since);
    QCOMPARE(watch.count("rst/" + id + "/alarm"), 1); // the raise of the first run only
    ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    QCOMPARE(bmsctl.wait(15000).exitCode, 0);
}

void tst_Mqtt::killedBridgeLeavesItsLastWill()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    MqttWatch watch(m_broker, "will/#");
    Bmsctl bmsctl;
    bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                  "--interval", "1", "--prefix", "will", "--port", sim.portPath()});
    QTRY_VERIFY_WITH_TIMEOUT(
        watch.count("will/bms_pts_" + sim.portPath().section('/', -1) + "/state") >= 1, 10000);
    QCOMPARE(watch.last(hostBridgeOf("will")), QByteArray("online"));
    ::kill(pid_t(bmsctl.process.processId()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(hostBridgeOf("will")), QByteArray("offline"), 10000);
    QCOMPARE(retainedOn(m_broker, hostBridgeOf("will")), QByteArray("offline"));
    bmsctl.wait();
}

void tst_Mqtt::signalPublishesOfflineAndExitsZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, as systemd stops it") << int(SIGTERM);
    QTest::newRow("SIGINT, as Ctrl-C stops it") << int(SIGINT);
}

void tst_Mqtt::signalPublishesOfflineAndExitsZero()
{
    QFETCH(int, signal);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    const QString prefix = QStringLiteral("sig%1").arg(signal);
    const QString id = "bms_pts_" + sim.portPath().section('/', -1);
    MqttWatch watch(m_broker, prefix + "/#");
    Bmsctl bmsctl;
    bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                  "--interval", "1", "--prefix", prefix, "--port", sim.portPath()});
    QTRY_VERIFY_WITH_TIMEOUT(watch.count(prefix + "/" + id + "/state") >= 1, 10000);
    ::kill(pid_t(bmsctl.process.processId()), signal);
    const BmsctlResult r = bmsctl.wait(10000);
    QVERIFY2(r.finished && r.exitStatus == QProcess::NormalExit, r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(hostBridgeOf(prefix)), QByteArray("offline"), 5000);
    QCOMPARE(watch.last(prefix + "/" + id + "/availability"), QByteArray("offline"));
    // Retained, or Home Assistant starting later would see the packs as still there.
    QCOMPARE(retainedOn(m_broker, hostBridgeOf(prefix)), QByteArray("offline"));
    QCOMPARE(retainedOn(m_broker, prefix + "/" + id + "/availability"), QByteArray("offline"));
    QVERIFY(r.out.isEmpty());
}

void tst_Mqtt::passwordDecidesAndIsNeverShown_data()
{
    QTest::addColumn<QByteArray>("fileContent"); // null: the environment variable
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password file") << QByteArray("s3cret-Right\n") << QByteArray() << true;
    QTest::newRow("only the file's first line counts")
        << QByteArray("s3cret-Right\r\nnot this\n") << QByteArray() << true;
    QTest::newRow("right password in the environment")
        << QByteArray() << QByteArray("s3cret-Right") << true;
    QTest::newRow("wrong password file") << QByteArray("s3cret-Wrong\n") << QByteArray() << false;
    QTest::newRow("file wins over the environment")
        << QByteArray("s3cret-Wrong") << QByteArray("s3cret-Right") << false;
}

void tst_Mqtt::passwordDecidesAndIsNeverShown()
{
    QFETCH(QByteArray, fileContent);
    QFETCH(QByteArray, environment);
    QFETCH(bool, accepted);

    MqttBroker broker;
    const QString passwords = broker.file("passwd");
    QProcess passwd;
    passwd.start("mosquitto_passwd", {"-b", "-c", passwords, "bench", "s3cret-Right"});
    QVERIFY(passwd.waitForFinished(10000));
    QCOMPARE(passwd.exitCode(), 0);
    broker.setAnonymous(false);
    broker.setListenerLines({"password_file " + passwords});
    QVERIFY2(broker.start(), qPrintable(broker.lastLog()));

    SimulatedBms sim;
    QVERIFY(sim.plug());
    MqttWatch watch(broker, "#", {"-u", "bench", "-P", "s3cret-Right"});
    Bmsctl bmsctl;
    QStringList args{
        "mqtt",         "--broker",   QStringLiteral("127.0.0.1:%1").arg(broker.port()),
        "--interval",   "1",          "--port",
        sim.portPath(), "--username", "bench"};
    if (!fileContent.isNull()) {
        QFile file(bmsctl.home.filePath("mqtt-password"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileContent);
        file.close();
        args << "--password-file" << file.fileName();
    }
    if (!environment.isNull())
        bmsctl.env.insert("BMSCTL_MQTT_PASSWORD", QString::fromUtf8(environment));
    bmsctl.start(args);
    BmsctlResult r;
    if (accepted) {
        QTRY_VERIFY_WITH_TIMEOUT(watch.last(hostBridgeOf("bmstool")) == "online", 10000);
        ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
        r = bmsctl.wait(10000);
        QCOMPARE(r.exitCode, 0);
    } else {
        r = bmsctl.wait(10000);
        QVERIFY2(r.finished, "bmsctl retried refused credentials");
        QCOMPARE(r.exitCode, 3);
        // One line says it, and it is the last word.
        const QList<QByteArray> lines = r.err.trimmed().split('\n');
        QVERIFY2(lines.last().contains("refused the credentials"), r.err.constData());
        QCOMPARE(r.err.count("refused"), 1);
        QVERIFY(watch.under("bmstool/").isEmpty());
    }
    const QByteArray output = r.out + r.err;
    QVERIFY2(!output.contains("s3cret"), output.constData());
}

void tst_Mqtt::silentPackGoesOfflineAndComesBack()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("QUIET1");
    MqttWatch watch(m_broker, "quiet/#");
    const auto bridge = startBridge(m_broker, "quiet");
    QVERIFY(bridge);
    const QString availability = "quiet/bms_quiet1/availability";
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("online"), 10000);

    // The line stays up but nothing answers: three readings without a reply.
    sim.faults.silent = true;
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("offline"), 10000);
    const int states = watch.count("quiet/bms_quiet1/state");
    sim.faults.silent = false;
    QTRY_COMPARE_WITH_TIMEOUT(watch.last(availability), QByteArray("online"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(watch.count("quiet/bms_quiet1/state") > states, 5000);
}

void tst_Mqtt::homeAssistantStartGetsTheConfigsAgain()
{
    Fleet fleet;
    fleet.add("HASTART");
    MqttWatch watch(m_broker, "hass_ha/sensor/#");
    const auto bridge = startBridge(m_broker, "hass");
    QVERIFY(bridge);
    const QString topic = "hass_ha/sensor/bms_hastart/cycles/config";
    QTRY_COMPARE_WITH_TIMEOUT(watch.count(topic), 1, 10000);
    QTest::qWait(1500); // a reading or two more: no config goes again by itself
    QCOMPARE(watch.count(topic), 1);

    QProcess publish;
    publish.start("mosquitto_pub",
                  {"-h", "127.0.0.1", "-p", QString::number(m_broker.port()), "-t",
                   "hass_ha/status", "-m", "online"});
    QVERIFY(publish.waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(watch.count(topic), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(watch.count("hass_ha/sensor/bms_hastart/cell_4/config"), 2, 5000);
}

namespace {

bool openssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A CA and a broker certificate it signed for `altName` (e.g. IP:127.0.0.1).
bool makeCertificates(const QString &dir, const QString &ca, const QString &server,
                      const QString &altName)
{
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (!QFile::exists(dir + "/" + ca + ".pem")
        && !openssl(dir,
                    QStringList{"req", "-x509"} + ec
                        + QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                                      "-subj", "/CN=" + ca}))
        return false;
    if (server.isEmpty())
        return true;
    QFile ext(dir + "/" + server + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=" + altName.toUtf8() + "\nbasicConstraints=critical,CA:FALSE\n");
    ext.close();
    return openssl(dir,
                   QStringList{"req"} + ec
                       + QStringList{"-keyout", server + ".key", "-out", server + ".csr", "-subj",
                                     "/CN=" + server})
        && openssl(dir,
                   {"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey",
                    ca + ".key", "-CAcreateserial", "-out", server + ".pem", "-days", "2",
                    "-extfile", server + ".ext"});
}

} // namespace

void tst_Mqtt::tlsConnectsOnlyToAVerifiedBroker_data()
{
    QTest::addColumn<QString>("altName"); // of the broker's certificate
    QTest::addColumn<QString>("caFile"); // given to --tls-ca
    QTest::addColumn<int>("exitCode"); // 0: it connects and publishes until stopped
    QTest::addColumn<QString>("said"); // the one line it ends with
    QTest::newRow("signed by the CA, for this address") << "IP:127.0.0.1"
                                                        << "signer.pem" << 0 << QString();
    // Verification failures are settings to mend: one line that says which, no retrying.
    QTest::newRow("signed by another CA")
        << "IP:127.0.0.1"
        << "stranger.pem" << 3
        << "failed TLS verification: the broker's certificate (IP:127.0.0.1, CN=broker, issued "
           "by CN=signer) is not signed by a CA in ";
    QTest::newRow("signed by the CA, for another host")
        << "DNS:elsewhere.example"
        << "signer.pem" << 3
        << "failed TLS verification: the broker's certificate does not name the host "
           "127.0.0.1: it carries DNS:elsewhere.example, CN=broker";
    // Files that cannot serve as CA certificates are refused before any connection.
    QTest::newRow("a key, not a certificate") << "IP:127.0.0.1"
                                              << "signer.key" << 2 << "holds no PEM certificate";
    QTest::newRow("the broker's own certificate, not a CA's")
        << "IP:127.0.0.1"
        << "broker.pem" << 2 << "holds no CA certificate";
}

void tst_Mqtt::tlsConnectsOnlyToAVerifiedBroker()
{
    QFETCH(QString, altName);
    QFETCH(QString, caFile);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    MqttBroker broker;
    QVERIFY(makeCertificates(broker.dir(), "signer", "broker", altName));
    QVERIFY(makeCertificates(broker.dir(), "stranger", QString(), QString()));
    broker.setListenerLines({"cafile " + broker.file("signer.pem"),
                             "certfile " + broker.file("broker.pem"),
                             "keyfile " + broker.file("broker.key")});
    QVERIFY2(broker.start(), qPrintable(broker.lastLog()));

    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    bmsctl.start({"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                  "--interval", "1", "--port", sim.portPath(), "--tls-ca", broker.file(caFile)});
    if (exitCode == 0) {
        MqttWatch watch(broker, "#", {"--cafile", broker.file("signer.pem")});
        QTRY_COMPARE_WITH_TIMEOUT(watch.last(hostBridgeOf("bmstool")), QByteArray("online"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            watch.count("bmstool/bms_pts_" + sim.portPath().section('/', -1) + "/state") >= 1,
            10000);
        ::kill(pid_t(bmsctl.process.processId()), SIGTERM);
    }
    const BmsctlResult r = bmsctl.wait(20000);
    QVERIFY2(r.finished, "bmsctl kept trying");
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode != 0) {
        const QList<QByteArray> lines = r.err.trimmed().split('\n');
        QVERIFY2(lines.last().contains(said.toUtf8()), r.err.constData());
        QCOMPARE(r.err.count(exitCode == 3 ? "TLS verification" : "--tls-ca"), 1);
    }
}

QTEST_GUILESS_MAIN(tst_Mqtt)
#include "tst_mqtt.moc"
