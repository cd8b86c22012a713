#include "service/mqttsink.h"

#include "service/log.h"
#include "service/reader.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace service {

const char *const EnergyChargedKey = "energy_charged_wh";
const char *const EnergyDischargedKey = "energy_discharged_wh";

namespace {

    // QoS 1 state messages the broker has not acknowledged yet; past this, readings are
    // dropped rather than piled up in the library's queue behind a stalled broker.
    constexpr int MostUnacknowledged = 1000;

    // One JSON value, encoded.
    QByteArray json(const QJsonValue &value)
    {
        return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    }

    // A JSON object whose members keep their order: a config reads as the documentation shows.
    class Members
    {
    public:
        Members &add(const char *key, const QJsonValue &value) { return raw(key, json(value)); }
        Members &raw(const char *key, const QByteArray &encoded)
        {
            m_text
                += (m_text.isEmpty() ? "{" : ",") + json(QString::fromLatin1(key)) + ":" + encoded;
            return *this;
        }
        QByteArray compact() const { return m_text.isEmpty() ? "{}" : m_text + "}"; }

    private:
        QByteArray m_text;
    };

    struct Sensor
    {
        const char *field; // of the topic and the unique id
        const char *name;
        const char *value; // member of the state JSON
        const char *deviceClass; // empty where Home Assistant has none
        const char *unit;
        const char *stateClass;
    };

    const Sensor sensors[] = {
        {"total_voltage", "Total voltage", "total_voltage_v", "voltage", "V", "measurement"},
        {"pack_voltage", "Pack voltage", "pack_voltage_v", "voltage", "V", "measurement"},
        {"current", "Current", "current_a", "current", "A", "measurement"},
        {"power", "Power", "power_w", "power", "W", "measurement"},
        {"actual_capacity", "Actual capacity", "actual_capacity_ah", "", "Ah", "measurement"},
        {"remaining_capacity", "Remaining capacity", "remaining_capacity_ah", "", "Ah",
         "measurement"},
        {"state_of_charge", "State of charge", "soc_percent", "battery", "%", "measurement"},
        {"temperature", "Temperature", "temperature_c", "temperature", "\u00b0C", "measurement"},
        {"cycles", "Cycles", "cycles", "", "", "total_increasing"},
        // What Home Assistant's Energy dashboard takes as a battery's energy in and out.
        {"energy_charged", "Energy charged", EnergyChargedKey, "energy", "Wh", "total_increasing"},
        {"energy_discharged", "Energy discharged", EnergyDischargedKey, "energy", "Wh",
         "total_increasing"},
    };

    QByteArray deviceJson(const MqttDevice &device)
    {
        Members dev;
        dev.raw("identifiers", "[" + json(device.id) + "]")
            .add("name", device.name)
            .add("model", device.model);
        if (!device.manufacturer.isEmpty())
            dev.add("manufacturer", device.manufacturer);
        dev.add("sw_version", QStringLiteral(BMSTOOL_VERSION));
        return dev.compact();
    }

    QByteArray availabilityJson(const MqttSettings &settings, const MqttDevice &device)
    {
        return "[{\"topic\":" + json(bridgeStateTopic(settings)) + "},{\"topic\":"
            + json(settings.prefix + QLatin1Char('/') + device.id + QStringLiteral("/availability"))
            + "}]";
    }

    QByteArray sensorConfig(const MqttSettings &settings, const MqttDevice &device,
                            const QString &field, const QString &name, const QString &value,
                            const QString &deviceClass, const QString &unit,
                            const QString &stateClass)
    {
        const QString uniqueId = device.id + QLatin1Char('_') + field;
        const int expireAfter = qMax(1, int(std::ceil(3 * settings.intervalS)));
        Members c;
        c.add("name", name)
            .add("unique_id", uniqueId)
            .add("object_id", uniqueId)
            .add("state_topic",
                 settings.prefix + QLatin1Char('/') + device.id + QStringLiteral("/state"))
            .add("value_template", QStringLiteral("{{ value_json.%1 }}").arg(value));
        if (!deviceClass.isEmpty())
            c.add("device_class", deviceClass);
        if (!unit.isEmpty())
            c.add("unit_of_measurement", unit);
        c.add("state_class", stateClass)
            .raw("availability", availabilityJson(settings, device))
            .add("availability_mode", QStringLiteral("all"))
            .add("expire_after", expireAfter)
            .raw("device", deviceJson(device));
        return c.compact();
    }

    QString alarmTopic(const MqttSettings &settings, const QString &id, const QString &rule,
                       const char *leaf)
    {
        return settings.prefix + QLatin1Char('/') + id + QStringLiteral("/alarm/") + rule
            + QLatin1Char('/') + QLatin1String(leaf);
    }

    QString ruleTitle(const QString &ruleId)
    {
        QString title = ruleId;
        title.replace(QLatin1Char('_'), QLatin1Char(' '));
        if (!title.isEmpty())
            title[0] = title[0].toUpper();
        return QStringLiteral("Alarm: %1").arg(title);
    }

    // A value in its unit as the alarm events carry it: at most three decimals, no float noise.
    QJsonValue rounded(double value)
    {
        return QJsonValue(std::round(value * 1000.0) / 1000.0);
    }

} // namespace

MqttDevice mqttDevice(const SerialPortEntry &port, const QString &id, const QString &name)
{
    MqttDevice device;
    device.id = id;
    device.name = !name.isEmpty()
        ? name
        : QStringLiteral("BMS %1").arg(port.serialNumber.isEmpty() ? port.portName
                                                                   : port.serialNumber);
    device.model = port.description.isEmpty() ? QStringLiteral("Lithium BMS, 1 to 4 cells")
                                              : port.description;
    device.manufacturer = port.manufacturer;
    return device;
}

QVector<QPair<QString, QByteArray>> discoveryConfigs(const MqttSettings &settings,
                                                     const MqttDevice &device, int cellsCarried)
{
    QVector<QPair<QString, QByteArray>> configs;
    const QString base
        = settings.discoveryPrefix + QStringLiteral("/sensor/") + device.id + QLatin1Char('/');
    for (const Sensor &s : sensors) {
        const QString field = QString::fromLatin1(s.field);
        configs.append(
            {base + field + QStringLiteral("/config"),
             sensorConfig(settings, device, field, QString::fromUtf8(s.name),
                          QString::fromLatin1(s.value), QString::fromLatin1(s.deviceClass),
                          QString::fromUtf8(s.unit), QString::fromLatin1(s.stateClass))});
    }
    for (int i = 0; i < cellsCarried; ++i) {
        const QString field = QStringLiteral("cell_%1").arg(i + 1);
        configs.append(
            {base + field + QStringLiteral("/config"),
             sensorConfig(settings, device, field, QStringLiteral("Cell %1 voltage").arg(i + 1),
                          QStringLiteral("cell_voltages_v[%1]").arg(i), QStringLiteral("voltage"),
                          QStringLiteral("V"), QStringLiteral("measurement"))});
    }
    return configs;
}

QVector<QPair<QString, QByteArray>> healthDiscoveryConfigs(const MqttSettings &settings,
                                                           const MqttDevice &device,
                                                           int cellsCarried)
{
    struct HealthSensor
    {
        QString field;
        QString name;
        QString value;
        QString unit;
        QString deviceClass;
    };
    QVector<HealthSensor> list = {
        {"state_of_health", "State of health", "state_of_health_percent", "%", ""},
        {"capacity_learned", "Learned capacity", "capacity_learned_ah", "Ah", ""},
        {"soc_estimate", "State of charge (counted)", "soc_estimate_percent", "%", "battery"},
        {"soc_drift", "State of charge drift of the BMS", "soc_drift_points", "%", ""},
        {"time_to_empty", "Time to empty", "time_to_empty_s", "s", "duration"},
        {"pack_resistance", "Pack resistance", "pack_resistance_mohm", "m\u03a9", ""},
        {"weak_cell", "Weak cell", "weak_cell", "", ""},
    };
    for (int i = 0; i < cellsCarried; ++i)
        list.append({QStringLiteral("cell_%1_resistance").arg(i + 1),
                     QStringLiteral("Cell %1 resistance").arg(i + 1),
                     QStringLiteral("cell_resistance_mohm[%1]").arg(i), "m\u03a9", ""});
    QVector<QPair<QString, QByteArray>> configs;
    const QString base
        = settings.discoveryPrefix + QStringLiteral("/sensor/") + device.id + QLatin1Char('/');
    for (const HealthSensor &s : list) {
        const QString uniqueId = device.id + QLatin1Char('_') + s.field;
        Members c;
        c.add("name", s.name)
            .add("unique_id", uniqueId)
            .add("object_id", uniqueId)
            .add("state_topic",
                 settings.prefix + QLatin1Char('/') + device.id + QStringLiteral("/health"))
            .add("value_template", QStringLiteral("{{ value_json.%1 }}").arg(s.value))
            .add("entity_category", QStringLiteral("diagnostic"));
        if (!s.deviceClass.isEmpty())
            c.add("device_class", s.deviceClass);
        if (!s.unit.isEmpty())
            c.add("unit_of_measurement", s.unit);
        if (s.field != QLatin1String("weak_cell"))
            c.add("state_class", QStringLiteral("measurement"));
        c.raw("availability", availabilityJson(settings, device))
            .add("availability_mode", QStringLiteral("all"))
            .raw("device", deviceJson(device));
        configs.append({base + s.field + QStringLiteral("/config"), c.compact()});
    }
    return configs;
}

QByteArray healthJson(const monitor::HealthReport &r)
{
    const auto known = [](bool isKnown, double value) {
        return isKnown ? QJsonValue(std::round(value * 1000.0) / 1000.0) : QJsonValue();
    };
    QJsonArray cells;
    for (const monitor::CellResistance &c : r.cellResistance)
        cells.append(known(c.steps > 0, c.ohms * 1000.0));
    Members m;
    m.add("state_of_health_percent", known(r.stateOfHealth >= 0, r.stateOfHealth * 100.0))
        .add("capacity_learned_ah", known(r.learnedAh > 0, r.learnedAh))
        .add("soc_estimate_percent", known(r.socEstimate >= 0, r.socEstimate * 100.0))
        .add("soc_drift_points", known(r.driftKnown, r.socDrift * 100.0))
        .add("time_to_empty_s", known(r.timeToEmptyS >= 0, std::round(r.timeToEmptyS)))
        .add("pack_resistance_mohm", known(r.pack.steps > 0, r.pack.ohms * 1000.0))
        .add("weak_cell", r.weak.cell)
        .raw("cell_resistance_mohm", QJsonDocument(cells).toJson(QJsonDocument::Compact));
    return m.compact();
}

QStringList staleCellConfigTopics(const MqttSettings &settings, const MqttDevice &device,
                                  int cellsCarried)
{
    QStringList topics;
    for (int cell = qMax(0, cellsCarried) + 1; cell <= bms::MaxCells; ++cell)
        topics << settings.discoveryPrefix + QStringLiteral("/sensor/") + device.id
                + QStringLiteral("/cell_%1/config").arg(cell);
    return topics;
}

QPair<QString, QByteArray> alarmConfig(const MqttSettings &settings, const MqttDevice &device,
                                       const monitor::AlarmRule &rule)
{
    const QString field = QStringLiteral("alarm_") + rule.id;
    const QString uniqueId = device.id + QLatin1Char('_') + field;
    Members c;
    c.add("name", ruleTitle(rule.id))
        .add("unique_id", uniqueId)
        .add("object_id", uniqueId)
        .add("state_topic", alarmTopic(settings, device.id, rule.id, "state"))
        .add("payload_on", QStringLiteral("ON"))
        .add("payload_off", QStringLiteral("OFF"))
        .add("device_class", QStringLiteral("problem"))
        .add("json_attributes_topic", alarmTopic(settings, device.id, rule.id, "attributes"))
        // The bridge alone: an alarm of a pack gone silent (stale) must stay readable while
        // the pack itself is unavailable.
        .raw("availability", "[{\"topic\":" + json(bridgeStateTopic(settings)) + "}]")
        .raw("device", deviceJson(device));
    return {settings.discoveryPrefix + QStringLiteral("/binary_sensor/") + device.id
                + QLatin1Char('/') + field + QStringLiteral("/config"),
            c.compact()};
}

QString bridgeStateTopic(const MqttSettings &settings)
{
    return settings.prefix + QStringLiteral("/bridge/") + settings.bridgeId
        + QStringLiteral("/state");
}

MqttSink::MqttSink(const MqttSettings &settings, StateFormatter state, const Reader *reader,
                   std::function<void(int)> fatal, QObject *parent)
    : QObject(parent), m_settings(settings), m_state(std::move(state)), m_reader(reader),
      m_fatal(std::move(fatal))
{
    MqttClient::Settings client;
    client.host = settings.host;
    client.port = settings.port;
    client.clientId = settings.clientId;
    client.username = settings.username;
    client.password = settings.password;
    client.caFile = settings.caFile;
    client.willTopic = bridgeStateTopic(settings);
    client.willPayload = "offline";
    m_settings.password.fill('\0');
    m_settings.password.clear();
    m_mqtt = std::make_unique<MqttClient>(client);
    client.password.fill('\0');
    connect(m_mqtt.get(), &MqttClient::connected, this, &MqttSink::onConnected);
    connect(m_mqtt.get(), &MqttClient::disconnected, this, &MqttSink::onDisconnected);
    connect(m_mqtt.get(), &MqttClient::refused, this, &MqttSink::onRefused);
    connect(m_mqtt.get(), &MqttClient::messageReceived, this, &MqttSink::onMessage);

    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &MqttSink::connectNow);
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, &MqttSink::finishStop);
    m_heldTimer.setSingleShot(true);
    connect(&m_heldTimer, &QTimer::timeout, this, &MqttSink::onConnectionHeld);
}

MqttSink::~MqttSink() = default;

QString MqttSink::topic(const QString &id, const QString &leaf) const
{
    return m_settings.prefix + QLatin1Char('/') + id + QLatin1Char('/') + leaf;
}

void MqttSink::log(const QString &text) const
{
    // Under `bmsctl mqtt` the command says it is MQTT; under serve the sink says so.
    logLine(logCommand() == QLatin1String("mqtt") ? text : QStringLiteral("mqtt: ") + text);
}

void MqttSink::start()
{
    connectNow();
}

void MqttSink::connectNow()
{
    if (m_stopping || m_done)
        return;
    m_mqtt->connectToBroker();
}

MqttSink::Pack &MqttSink::packFor(const PackInfo &info)
{
    Pack &pack = m_packs[info.id];
    pack.device = mqttDevice(info.port, info.id, info.name);
    return pack;
}

void MqttSink::attached(const PackInfo &info, qint64)
{
    packFor(info);
}

void MqttSink::settingsRead(const PackInfo &info, const bms::ConfigRecord &)
{
    // The rules from the settings are known now; their sensors go out with the next reading.
    packFor(info).rulesChanged = true;
}

void MqttSink::reading(const PackInfo &info, const PackReading &reading,
                       const monitor::EnergyTotals &energy)
{
    if (m_stopping || m_done)
        return;
    Pack &pack = packFor(info);
    pack.cellsCarried = reading.record.cellsCarried;
    // Home Assistant learns of the sensors before it is told they are available.
    if (pack.cellsAnnounced != pack.cellsCarried)
        announce(info.id, pack);
    else if (pack.rulesChanged)
        announceAlarms(info.id, pack);
    if (!m_mqtt->isConnected() || m_mqtt->unacknowledged() >= MostUnacknowledged) {
        ++m_dropped;
        ++m_droppedThisOutage;
        return;
    }
    if (m_mqtt->publish(topic(info.id, QStringLiteral("state")), m_state(info, reading, energy), 1,
                        false))
        ++m_published;
    else
        ++m_dropped;
}

void MqttSink::availability(const PackInfo &info, bool online, qint64, const QString &)
{
    if (m_stopping || m_done)
        return;
    Pack &pack = packFor(info);
    const Availability now = online ? Availability::Online : Availability::Offline;
    if (pack.availability == now)
        return;
    pack.availability = now;
    if (online && pack.cellsAnnounced < 0 && pack.cellsCarried >= 0)
        announce(info.id, pack);
    publishAvailability(info.id, pack);
}

void MqttSink::alarm(const PackInfo &info, const monitor::AlarmEvent &event)
{
    if (m_stopping || m_done || !m_mqtt->isConnected())
        return;
    Pack &pack = packFor(info);
    if (m_settings.discovery && !pack.rulesAnnounced.contains(event.ruleId))
        announceAlarms(info.id, pack);
    publishAlarmState(info.id, event, event.raised);
    Members e;
    e.add("time", QDateTime::fromMSecsSinceEpoch(event.timeMs, Qt::UTC).toString(Qt::ISODateWithMs))
        .add("pack", info.id)
        .add("rule", event.ruleId)
        .add("state", event.raised ? QStringLiteral("raised") : QStringLiteral("cleared"))
        .add("severity", monitor::severityName(event.severity))
        .add("quantity", monitor::quantityName(event.quantity))
        .add("value", rounded(event.value))
        .add("limit", rounded(event.limit))
        .add("unit", monitor::quantityUnit(event.quantity));
    if (event.cell > 0)
        e.add("cell", event.cell);
    m_mqtt->publish(topic(info.id, QStringLiteral("alarm")), e.compact(), 1, false);
}

void MqttSink::alarmUpdated(const PackInfo &info, const monitor::AlarmEvent &event)
{
    if (m_stopping || m_done || !m_mqtt->isConnected())
        return;
    Pack &pack = packFor(info);
    if (m_settings.discovery && !pack.rulesAnnounced.contains(event.ruleId))
        announceAlarms(info.id, pack); // publishes the state as the reader has it now
    else
        publishAlarmState(info.id, event, true);
}

void MqttSink::publishAlarmState(const QString &id, const monitor::AlarmEvent &event, bool active)
{
    Members a;
    a.add("value", rounded(event.value))
        .add("limit", rounded(event.limit))
        .add("unit", monitor::quantityUnit(event.quantity))
        .add("severity", monitor::severityName(event.severity))
        .add("since",
             QDateTime::fromMSecsSinceEpoch(event.timeMs, Qt::UTC).toString(Qt::ISODateWithMs));
    if (event.cell > 0)
        a.add("cell", event.cell);
    else
        a.raw("cell", "null");
    // Attributes first: Home Assistant shows them with the state that follows.
    m_mqtt->publish(alarmTopic(m_settings, id, event.ruleId, "attributes"), a.compact(), 1, true);
    m_mqtt->publish(alarmTopic(m_settings, id, event.ruleId, "state"), active ? "ON" : "OFF", 1,
                    true);
}

void MqttSink::publishAvailability(const QString &id, const Pack &pack)
{
    if (pack.availability == Availability::Unknown || !m_mqtt->isConnected())
        return;
    m_mqtt->publish(topic(id, QStringLiteral("availability")),
                    pack.availability == Availability::Online ? "online" : "offline", 1, true);
}

void MqttSink::announce(const QString &id, Pack &pack)
{
    if (!m_settings.discovery || pack.cellsCarried < 0 || !m_mqtt->isConnected())
        return;
    for (const auto &[configTopic, payload] :
         discoveryConfigs(m_settings, pack.device, pack.cellsCarried))
        m_mqtt->publish(configTopic, payload, 1, true);
    // An empty retained message removes a config: the cells this pack no longer carries (it had
    // more before, on this run or an earlier one) leave no sensor indexing past the end.
    for (const QString &stale : staleCellConfigTopics(m_settings, pack.device, pack.cellsCarried))
        m_mqtt->publish(stale, QByteArray(), 1, true);
    pack.cellsAnnounced = pack.cellsCarried;
    // serve's own figures, for a pack that has a reader behind it.
    if (m_reader) {
        for (const auto &[configTopic, payload] :
             healthDiscoveryConfigs(m_settings, pack.device, pack.cellsCarried))
            m_mqtt->publish(configTopic, payload, 1, true);
    }
    announceAlarms(id, pack);
}

void MqttSink::health(const PackInfo &info, const monitor::HealthReport &report,
                      const QJsonObject &)
{
    if (m_stopping || m_done || !m_mqtt->isConnected())
        return;
    packFor(info);
    // Retained: the figures change once a minute at most, and a new subscriber wants them now.
    m_mqtt->publish(topic(info.id, QStringLiteral("health")), healthJson(report), 1, true);
}

void MqttSink::announceAlarms(const QString &id, Pack &pack)
{
    pack.rulesChanged = false;
    if (!m_settings.discovery || !m_reader || !m_mqtt->isConnected())
        return;
    QStringList ids;
    const QVector<monitor::AlarmRule> rules = m_reader->alarmRules(id);
    const QVector<monitor::AlarmEvent> active = m_reader->activeAlarms(id);
    for (const monitor::AlarmRule &rule : rules) {
        if (!rule.enabled)
            continue;
        ids << rule.id;
        const auto [configTopic, payload] = alarmConfig(m_settings, pack.device, rule);
        m_mqtt->publish(configTopic, payload, 1, true);
        monitor::AlarmEvent state;
        state.ruleId = rule.id;
        state.quantity = rule.quantity;
        state.severity = rule.severity;
        state.limit = rule.set;
        bool on = false;
        for (const monitor::AlarmEvent &event : active) {
            if (event.ruleId == rule.id) {
                state = event;
                on = true;
            }
        }
        if (!on)
            state.timeMs = QDateTime::currentMSecsSinceEpoch();
        publishAlarmState(id, state, on);
    }
    // Rules that no longer apply (turned off, or needing settings not read) lose their sensor.
    QStringList gone = pack.rulesAnnounced + monitor::defaultRuleIds();
    gone.removeDuplicates();
    for (const QString &rule : gone) {
        if (ids.contains(rule))
            continue;
        MqttDevice device = pack.device;
        monitor::AlarmRule stale;
        stale.id = rule;
        m_mqtt->publish(alarmConfig(m_settings, device, stale).first, QByteArray(), 1, true);
    }
    pack.rulesAnnounced = ids;
}

void MqttSink::onConnected()
{
    const QString broker = QStringLiteral("%1:%2").arg(m_settings.host).arg(m_settings.port);
    m_connectionClock.start();
    if (!m_everConnected) {
        if (m_inOutage)
            log(QStringLiteral("connected to the broker %1 after %2 s; %3 readings dropped "
                               "meanwhile")
                    .arg(broker)
                    .arg(m_outageClock.elapsed() / 1000)
                    .arg(m_droppedThisOutage));
        else
            log(QStringLiteral("connected to the broker %1").arg(broker));
        m_inOutage = false;
        m_backoffMs = FirstBackoffMs;
        m_heldTimer.start(QuickDropMs);
    } else {
        // Back once it holds: a broker that drops each connection at once (another client
        // with this id) must not make a line of every attempt.
        m_returnAfterS = m_outageClock.elapsed() / 1000;
        m_heldTimer.start(m_takenOver ? 2 * LongestBackoffMs : QuickDropMs);
    }
    m_everConnected = true;
    m_mqtt->publish(bridgeStateTopic(m_settings), "online", 1, true);
    if (m_settings.discovery)
        m_mqtt->subscribe(m_settings.discoveryPrefix + QStringLiteral("/status"), 1);
    for (auto &[id, pack] : m_packs) {
        pack.cellsAnnounced = -1;
        pack.rulesAnnounced.clear();
        announce(id, pack);
        publishAvailability(id, pack);
    }
}

void MqttSink::onConnectionHeld()
{
    if (m_inOutage)
        log(QStringLiteral("connected to the broker %1:%2 again after %3 s; %4 readings "
                           "dropped meanwhile")
                .arg(m_settings.host)
                .arg(m_settings.port)
                .arg(m_returnAfterS)
                .arg(m_droppedThisOutage));
    m_inOutage = false;
    m_takenOver = false;
    m_quickDrops = 0;
    m_backoffMs = FirstBackoffMs;
}

void MqttSink::onDisconnected(const QString &reason)
{
    if (m_stopping) {
        finishStop();
        return;
    }
    if (m_done)
        return;
    const qint64 heldMs = m_connectionClock.isValid() ? m_connectionClock.elapsed() : -1;
    m_connectionClock.invalidate();
    m_heldTimer.stop();
    if (m_mqtt->verificationFailed()) {
        // Another attempt meets the same certificate: a setting to mend, as refused
        // credentials are.
        QString why = m_mqtt->explainVerificationFailure(VerificationProbeMs);
        if (why.isEmpty())
            why = reason;
        end(3,
            QStringLiteral("the broker %1:%2 failed TLS verification: %3; check --%4broker "
                           "and --%4tls-ca")
                .arg(m_settings.host)
                .arg(m_settings.port)
                .arg(why, m_settings.optionPrefix));
        return;
    }
    // Taken over looks like this: accepted, dropped at once, accepted again at once, dropped
    // again. A broker that goes away drops a young connection too, but then refuses the next.
    if (heldMs >= 0 && heldMs < QuickDropMs && !reason.isEmpty())
        ++m_quickDrops;
    else
        m_quickDrops = 0;
    if (m_quickDrops >= 2 && !m_takenOver) {
        m_takenOver = true;
        if (!m_inOutage) {
            m_inOutage = true;
            m_outageClock.start();
            m_droppedThisOutage = 0;
        }
        log(QStringLiteral("the broker %1:%2 closed the connection twice in a row within %3 s "
                           "of accepting it: most likely another client connected with the "
                           "same client id %4 (give each bridge its own --%6client-id); trying "
                           "again up to every %5 s, dropping readings meanwhile")
                .arg(m_settings.host)
                .arg(m_settings.port)
                .arg(QuickDropMs / 1000)
                .arg(m_settings.clientId)
                .arg(LongestBackoffMs / 1000)
                .arg(m_settings.optionPrefix));
    } else if (!m_inOutage) {
        m_inOutage = true;
        m_outageClock.start();
        m_droppedThisOutage = 0;
        log(QStringLiteral("%1 the broker %2:%3: %4; trying again after 1 s, then up to every "
                           "30 s, dropping readings meanwhile")
                .arg(m_everConnected ? QStringLiteral("lost") : QStringLiteral("cannot reach"),
                     m_settings.host)
                .arg(m_settings.port)
                .arg(reason.isEmpty() ? QStringLiteral("disconnected") : reason));
    }
    m_reconnectTimer.start(m_backoffMs);
    m_backoffMs = qMin(2 * m_backoffMs, int(LongestBackoffMs));
}

void MqttSink::onRefused(int code, const QString &reason)
{
    // 4 and 5 in MQTT 3.1.1; 134 and 135 are a v5 broker's reason codes for the same.
    const bool credentials = code == 4 || code == 5 || code == 134 || code == 135;
    if (!credentials)
        return; // disconnected() follows and the back-off goes on
    end(3,
        QStringLiteral("the broker %1:%2 refused the credentials (%3); check --%4username and "
                       "--%4password-file or BMSCTL_MQTT_PASSWORD")
            .arg(m_settings.host)
            .arg(m_settings.port)
            .arg(reason.endsWith(QLatin1Char('.')) ? reason.chopped(1) : reason,
                 m_settings.optionPrefix));
}

void MqttSink::end(int exitStatus, const QString &line)
{
    m_done = true;
    m_reconnectTimer.stop();
    m_heldTimer.stop();
    m_mqtt->abort();
    log(line);
    if (m_fatal)
        m_fatal(exitStatus);
}

void MqttSink::onMessage(const QString &topic, const QByteArray &payload)
{
    // Home Assistant announces its start here; it has forgotten every config not retained.
    if (topic == m_settings.discoveryPrefix + QStringLiteral("/status") && payload == "online") {
        for (auto &[id, pack] : m_packs)
            announce(id, pack);
    }
}

void MqttSink::stop(std::function<void()> done)
{
    if (m_stopDone) { // a second request while the offline messages wait: at once
        finishStop();
        return;
    }
    m_stopDone = std::move(done);
    if (m_done) {
        finishStop();
        return;
    }
    m_stopping = true;
    m_reconnectTimer.stop();
    m_heldTimer.stop();
    if (!m_mqtt->isConnected()) {
        finishStop();
        return;
    }
    for (auto &[id, pack] : m_packs) {
        if (pack.availability != Availability::Unknown)
            m_mqtt->publish(topic(id, QStringLiteral("availability")), "offline", 1, true);
    }
    m_mqtt->publish(bridgeStateTopic(m_settings), "offline", 1, true);
    connect(m_mqtt.get(), &MqttClient::allAcknowledged, this,
            [this] { m_mqtt->disconnectFromBroker(); });
    if (m_mqtt->unacknowledged() == 0)
        m_mqtt->disconnectFromBroker();
    m_stopTimer.start(StopGraceMs);
}

void MqttSink::finishStop()
{
    m_stopTimer.stop();
    m_done = true;
    m_stopping = true;
    m_mqtt->abort();
    if (m_stopDone) {
        const std::function<void()> done = std::move(m_stopDone);
        m_stopDone = nullptr;
        done();
    }
}

} // namespace service
