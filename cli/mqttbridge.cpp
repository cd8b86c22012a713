#include "cli/mqttbridge.h"

#include "cli/common.h"
#include "cli/endsignals.h"
#include "link/adapter.h"
#include "link/diagnostics.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSysInfo>

namespace cli {

namespace {

    constexpr int DefaultPort = 1883;
    constexpr int DefaultTlsPort = 8883;
    // As watch: a reading takes up to about 0.1 s on the wire.
    constexpr double MinIntervalS = 0.2;
    // QoS 1 state messages the broker has not acknowledged yet; past this, readings are
    // dropped rather than piled up in the library's queue behind a stalled broker.
    constexpr int MostUnacknowledged = 1000;
    // How long a clean shutdown waits for the broker to acknowledge the offline messages.
    constexpr int StopGraceMs = 3000;

    const char *const OptBroker = "broker";
    const char *const OptInterval = "interval";
    const char *const OptPrefix = "prefix";
    const char *const OptDiscoveryPrefix = "discovery-prefix";
    const char *const OptNoDiscovery = "no-discovery";
    const char *const OptUsername = "username";
    const char *const OptPasswordFile = "password-file";
    const char *const OptTlsCa = "tls-ca";
    const char *const OptClientId = "client-id";

    QString opt(const char *name)
    {
        return QString::fromLatin1(name);
    }

    bool splitBroker(const QString &text, QString &host, int &port)
    {
        QString portText;
        if (text.startsWith(QLatin1Char('['))) {
            const int close = int(text.indexOf(QLatin1Char(']')));
            if (close < 0)
                return false;
            host = text.mid(1, close - 1);
            const QString rest = text.mid(close + 1);
            if (!rest.isEmpty()) {
                if (!rest.startsWith(QLatin1Char(':')))
                    return false;
                portText = rest.mid(1);
            }
        } else if (text.count(QLatin1Char(':')) == 1) {
            host = text.section(QLatin1Char(':'), 0, 0);
            portText = text.section(QLatin1Char(':'), 1);
        } else {
            host = text; // a name, an IPv4 address or a bare IPv6 address
        }
        if (host.isEmpty())
            return false;
        if (!portText.isNull()) {
            bool ok = false;
            port = portText.toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                return false;
        }
        return true;
    }

    // MQTT's limit on a topic name, in UTF-8 bytes.
    constexpr int MostTopicBytes = 65535;
    // What the bridge adds after a prefix, at most: a discovery config's levels around a pack id
    // as long as a USB serial number can make one (126 characters and "bms_").
    constexpr int MostSuffixBytes = 512;

    // A topic prefix: no wildcard or NUL, no empty level at either end, room for the topics
    // made under it. Empty when it is fine, else what is wrong.
    QString prefixProblem(QString &prefix)
    {
        while (prefix.endsWith(QLatin1Char('/')))
            prefix.chop(1);
        if (prefix.isEmpty() || prefix.startsWith(QLatin1Char('/')))
            return QStringLiteral("expected topic levels, without an empty one at the start");
        if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#'))
            || prefix.contains(QChar(0)))
            return QStringLiteral("expected topic levels without +, # or NUL");
        const qsizetype bytes = prefix.toUtf8().size();
        if (bytes + MostSuffixBytes > MostTopicBytes)
            return QStringLiteral("%1 bytes leave no room for the topics under it (MQTT "
                                  "allows %2 bytes in a topic)")
                .arg(bytes)
                .arg(MostTopicBytes);
        return QString();
    }

    bool readPassword(const QString &path, QByteArray &password)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error(QStringLiteral("mqtt: cannot read the password file %1: %2")
                      .arg(path, file.errorString()));
            return false;
        }
        // The first line; the line ending an editor adds is not part of the password.
        QByteArray content = file.readAll();
        const qsizetype end = content.indexOf('\n');
        password = end < 0 ? content : content.left(end);
        content.fill('\0');
        if (password.endsWith('\r'))
            password.chop(1);
        if (password.isEmpty()) {
            error(QStringLiteral("mqtt: the password file %1 is empty").arg(path));
            return false;
        }
        return true;
    }

    // A file of PEM certificates, at least one of them a CA's: what --tls-ca takes. libmosquitto
    // would only find out at the first connection, and then again at every retry.
    bool readableCaFile(const QString &path, QString &why)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            why = QStringLiteral("cannot read it: %1").arg(file.errorString());
            return false;
        }
        if (file.size() > 16 * 1024 * 1024) {
            why = QStringLiteral("too large for a file of CA certificates");
            return false;
        }
        const QList<QSslCertificate> certificates
            = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (certificates.isEmpty()) {
            why = QStringLiteral("holds no PEM certificate; expected the broker's CA "
                                 "certificate(s), -----BEGIN CERTIFICATE----- ...");
            return false;
        }
        // A certificate that says CA:FALSE cannot sign the broker's; one without the
        // extension (an old version 1 root) may.
        for (const QSslCertificate &certificate : certificates) {
            bool notCa = false;
            for (const QSslCertificateExtension &extension : certificate.extensions()) {
                if (extension.oid() == QLatin1String("2.5.29.19"))
                    notCa = !extension.value().toMap().value(QStringLiteral("ca")).toBool();
            }
            if (!certificate.isNull() && !notCa)
                return true;
        }
        why = QStringLiteral("holds no CA certificate (each says CA:FALSE); expected the "
                             "certificate of the authority that signed the broker's");
        return false;
    }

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
        {"actual_capacity", "Actual capacity", "actual_capacity_ah", "", "Ah", "measurement"},
        {"remaining_capacity", "Remaining capacity", "remaining_capacity_ah", "", "Ah",
         "measurement"},
        {"state_of_charge", "State of charge", "soc_percent", "battery", "%", "measurement"},
        {"temperature", "Temperature", "temperature_c", "temperature", "\u00b0C", "measurement"},
        {"cycles", "Cycles", "cycles", "", "", "total_increasing"},
    };

    QByteArray sensorConfig(const MqttOptions &options, const MqttDevice &device,
                            const QString &field, const QString &name, const QString &value,
                            const QString &deviceClass, const QString &unit,
                            const QString &stateClass)
    {
        const QString base = options.prefix + QLatin1Char('/');
        const QString uniqueId = device.id + QLatin1Char('_') + field;
        OrderedJson dev;
        dev.addRaw(QStringLiteral("identifiers"), "[" + encodeJson(device.id) + "]")
            .add(QStringLiteral("name"), device.name)
            .add(QStringLiteral("model"), device.model);
        if (!device.manufacturer.isEmpty())
            dev.add(QStringLiteral("manufacturer"), device.manufacturer);
        dev.add(QStringLiteral("sw_version"), QStringLiteral(BMSTOOL_VERSION));

        const QByteArray availability = "[{\"topic\": " + encodeJson(bridgeStateTopic(options))
            + "}, {\"topic\": " + encodeJson(base + device.id + QStringLiteral("/availability"))
            + "}]";
        const int expireAfter = qMax(1, int(std::ceil(3 * options.intervalS)));

        OrderedJson json;
        json.add(QStringLiteral("name"), name)
            .add(QStringLiteral("unique_id"), uniqueId)
            .add(QStringLiteral("object_id"), uniqueId)
            .add(QStringLiteral("state_topic"), base + device.id + QStringLiteral("/state"))
            .add(QStringLiteral("value_template"),
                 QStringLiteral("{{ value_json.%1 }}").arg(value));
        if (!deviceClass.isEmpty())
            json.add(QStringLiteral("device_class"), deviceClass);
        if (!unit.isEmpty())
            json.add(QStringLiteral("unit_of_measurement"), unit);
        json.add(QStringLiteral("state_class"), stateClass)
            .addRaw(QStringLiteral("availability"), availability)
            .add(QStringLiteral("availability_mode"), QStringLiteral("all"))
            .add(QStringLiteral("expire_after"), expireAfter)
            .addRaw(QStringLiteral("device"), dev.compact());
        return json.compact();
    }

    QString reduceName(const QString &text)
    {
        QString id = text.toLower();
        for (QChar &c : id) {
            const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
            if (!keep)
                c = QLatin1Char('_');
        }
        return id;
    }

    QString portIdOf(const SerialPortEntry &port)
    {
        return QStringLiteral("bms_") + reduceName(port.portName);
    }

} // namespace

int parseMqttOptions(const QStringList &arguments, MqttOptions &options)
{
    CommandLine cmd(
        QStringLiteral("mqtt"),
        QStringLiteral("Publishes every BMS adapter of the machine to an MQTT broker, each pack "
                       "as a device of its own, with Home Assistant discovery. The password "
                       "comes from --password-file or the environment variable "
                       "BMSCTL_MQTT_PASSWORD. Runs until SIGINT or SIGTERM; exit status 3 "
                       "when the broker refuses the credentials."));
    QCommandLineParser &p = cmd.parser();
    p.addOption({opt(OptBroker),
                 QStringLiteral("The broker (port 1883 by default, 8883 with --tls-ca)."),
                 QStringLiteral("HOST[:PORT]")});
    p.addOption({opt(OptInterval),
                 QStringLiteral("Read every pack this often, in seconds (default 10, at least "
                                "0.2 as for watch)."),
                 QStringLiteral("S")});
    p.addOption(
        {opt(OptPrefix), QStringLiteral("Topic prefix (default bmstool)."), QStringLiteral("P")});
    p.addOption({opt(OptDiscoveryPrefix),
                 QStringLiteral("Home Assistant discovery prefix (default homeassistant)."),
                 QStringLiteral("D")});
    p.addOption({opt(OptNoDiscovery), QStringLiteral("Publish no discovery configs.")});
    QCommandLineOption ports(QStringLiteral("port"),
                             QStringLiteral("Publish only this adapter: a device path, a port "
                                            "name or a USB serial number (repeatable; default: "
                                            "every BMS adapter, as they come and go)."),
                             QStringLiteral("PORT"));
    p.addOption(ports);
    p.addOption(
        {opt(OptUsername), QStringLiteral("User name at the broker."), QStringLiteral("U")});
    p.addOption({opt(OptPasswordFile),
                 QStringLiteral("Read the password from this file (one line)."),
                 QStringLiteral("FILE")});
    p.addOption({opt(OptTlsCa),
                 QStringLiteral("Connect over TLS and verify the broker's certificate and host "
                                "name against these CA certificates (PEM)."),
                 QStringLiteral("FILE")});
    p.addOption({opt(OptClientId), QStringLiteral("MQTT client id (default bmsctl-HOSTNAME-PID)."),
                 QStringLiteral("ID")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!p.positionalArguments().isEmpty()) {
        error(QStringLiteral("mqtt: unexpected argument %1").arg(p.positionalArguments().first()));
        return ExitUsage;
    }
    if (!p.isSet(opt(OptBroker))) {
        error(QStringLiteral("mqtt: --broker HOST[:PORT] is required (see bmsctl mqtt --help)"));
        return ExitUsage;
    }
    options.caFile = p.value(opt(OptTlsCa));
    options.port = options.caFile.isEmpty() ? DefaultPort : DefaultTlsPort;
    if (!splitBroker(p.value(opt(OptBroker)), options.host, options.port)) {
        error(QStringLiteral("mqtt: --broker %1: expected HOST or HOST:PORT")
                  .arg(p.value(opt(OptBroker))));
        return ExitUsage;
    }
    if (!cmd.number(opt(OptInterval), MinIntervalS, 86400, options.intervalS))
        return ExitUsage;
    if (p.isSet(opt(OptPrefix)))
        options.prefix = p.value(opt(OptPrefix));
    if (p.isSet(opt(OptDiscoveryPrefix)))
        options.discoveryPrefix = p.value(opt(OptDiscoveryPrefix));
    for (const auto &[name, value] : {qMakePair(OptPrefix, &options.prefix),
                                      qMakePair(OptDiscoveryPrefix, &options.discoveryPrefix)}) {
        if (const QString problem = prefixProblem(*value); !problem.isEmpty()) {
            QString shown = p.value(opt(name));
            if (shown.size() > 40)
                shown = shown.left(40) + QStringLiteral("...");
            shown.replace(QChar(0), QStringLiteral("\\0"));
            error(QStringLiteral("mqtt: --%1 %2: %3").arg(opt(name), shown, problem));
            return ExitUsage;
        }
    }
    options.discovery = !p.isSet(opt(OptNoDiscovery));
    options.ports = p.values(ports);
    options.username = p.value(opt(OptUsername));
    if (p.isSet(opt(OptPasswordFile))) {
        if (!readPassword(p.value(opt(OptPasswordFile)), options.password))
            return ExitUsage;
    } else if (qEnvironmentVariableIsSet("BMSCTL_MQTT_PASSWORD")) {
        options.password = qgetenv("BMSCTL_MQTT_PASSWORD");
    }
    if (!options.password.isNull() && options.username.isEmpty()) {
        error(QStringLiteral("mqtt: a password needs a user name: add --username"));
        return ExitUsage;
    }
    if (!options.caFile.isEmpty()) {
        QString why;
        if (!readableCaFile(options.caFile, why)) {
            error(QStringLiteral("mqtt: --tls-ca %1: %2").arg(options.caFile, why));
            return ExitUsage;
        }
    }
    options.clientId = p.isSet(opt(OptClientId))
        ? p.value(opt(OptClientId))
        : QStringLiteral("bmsctl-%1-%2").arg(QSysInfo::machineHostName()).arg(::getpid());
    options.bridgeId
        = reduceName(p.isSet(opt(OptClientId)) ? options.clientId : QSysInfo::machineHostName());
    if (options.bridgeId.isEmpty())
        options.bridgeId = QStringLiteral("bmsctl");
    if (bridgeStateTopic(options).toUtf8().size() > MostTopicBytes) {
        error(QStringLiteral("mqtt: --client-id is too long for a topic (MQTT allows %1 bytes)")
                  .arg(MostTopicBytes));
        return ExitUsage;
    }
    return -1;
}

QString mqttTopicId(const SerialPortEntry &port)
{
    if (!port.serialNumber.isEmpty())
        return QStringLiteral("bms_") + reduceName(port.serialNumber);
    return portIdOf(port);
}

MqttDevice mqttDevice(const SerialPortEntry &port)
{
    MqttDevice device;
    device.id = mqttTopicId(port);
    device.name = QStringLiteral("BMS %1").arg(port.serialNumber.isEmpty() ? port.portName
                                                                           : port.serialNumber);
    device.model = port.description.isEmpty() ? QStringLiteral("Lithium BMS, 1 to 4 cells")
                                              : port.description;
    device.manufacturer = port.manufacturer;
    return device;
}

QVector<QPair<QString, QByteArray>> discoveryConfigs(const MqttOptions &options,
                                                     const MqttDevice &device, int cellsCarried)
{
    QVector<QPair<QString, QByteArray>> configs;
    const QString base
        = options.discoveryPrefix + QStringLiteral("/sensor/") + device.id + QLatin1Char('/');
    for (const Sensor &s : sensors) {
        const QString field = QString::fromLatin1(s.field);
        configs.append(
            {base + field + QStringLiteral("/config"),
             sensorConfig(options, device, field, QString::fromUtf8(s.name),
                          QString::fromLatin1(s.value), QString::fromLatin1(s.deviceClass),
                          QString::fromUtf8(s.unit), QString::fromLatin1(s.stateClass))});
    }
    for (int i = 0; i < cellsCarried; ++i) {
        const QString field = QStringLiteral("cell_%1").arg(i + 1);
        configs.append(
            {base + field + QStringLiteral("/config"),
             sensorConfig(options, device, field, QStringLiteral("Cell %1 voltage").arg(i + 1),
                          QStringLiteral("cell_voltages_v[%1]").arg(i), QStringLiteral("voltage"),
                          QStringLiteral("V"), QStringLiteral("measurement"))});
    }
    return configs;
}

QStringList staleCellConfigTopics(const MqttOptions &options, const MqttDevice &device,
                                  int cellsCarried)
{
    QStringList topics;
    for (int cell = qMax(0, cellsCarried) + 1; cell <= bms::MaxCells; ++cell)
        topics << options.discoveryPrefix + QStringLiteral("/sensor/") + device.id
                + QStringLiteral("/cell_%1/config").arg(cell);
    return topics;
}

QString bridgeStateTopic(const MqttOptions &options)
{
    return options.prefix + QStringLiteral("/bridge/") + options.bridgeId
        + QStringLiteral("/state");
}

MqttBridge::MqttBridge(const MqttOptions &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    MqttClient::Settings settings;
    settings.host = options.host;
    settings.port = options.port;
    settings.clientId = options.clientId;
    settings.username = options.username;
    settings.password = options.password;
    settings.caFile = options.caFile;
    settings.willTopic = bridgeTopic();
    settings.willPayload = "offline";
    m_options.password.fill('\0');
    m_options.password.clear();
    m_mqtt = std::make_unique<MqttClient>(settings);
    connect(m_mqtt.get(), &MqttClient::connected, this, &MqttBridge::onConnected);
    connect(m_mqtt.get(), &MqttClient::disconnected, this, &MqttBridge::onDisconnected);
    connect(m_mqtt.get(), &MqttClient::refused, this, &MqttBridge::onRefused);
    connect(m_mqtt.get(), &MqttClient::messageReceived, this, &MqttBridge::onMessage);

    m_scanTimer.setInterval(ScanIntervalMs);
    connect(&m_scanTimer, &QTimer::timeout, this, &MqttBridge::scan);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &MqttBridge::connectNow);
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, &MqttBridge::finishStop);
    m_heldTimer.setSingleShot(true);
    connect(&m_heldTimer, &QTimer::timeout, this, &MqttBridge::onConnectionHeld);
}

MqttBridge::~MqttBridge() = default;

QString MqttBridge::topic(const QString &id, const char *leaf) const
{
    return m_options.prefix + QLatin1Char('/') + id + QLatin1Char('/') + QLatin1String(leaf);
}

QString MqttBridge::bridgeTopic() const
{
    return bridgeStateTopic(m_options);
}

void MqttBridge::start()
{
    connectNow();
    scan();
    m_scanTimer.start();
}

void MqttBridge::connectNow()
{
    if (m_stopping || m_done)
        return;
    m_mqtt->connectToBroker();
}

QList<SerialPortEntry> MqttBridge::wantedPorts(const QList<SerialPortEntry> &ports,
                                               QStringList &unmatched) const
{
    QList<SerialPortEntry> wanted;
    if (m_options.ports.isEmpty()) {
        for (const SerialPortEntry &port : ports) {
            if (bmslink::isBmsAdapter(port))
                wanted << port;
        }
        return wanted;
    }
    for (const QString &name : m_options.ports) {
        bool listed = false;
        for (const SerialPortEntry &port : ports) {
            if (portMatches(port, name)) {
                listed = true;
                wanted << port;
            }
        }
        // A device the system does not list as a serial port (a pseudo-terminal, a device
        // behind a link of its own) is used as named, for as long as it exists.
        const QFileInfo file(name);
        if (!listed && name.startsWith(QLatin1Char('/')) && file.exists() && !file.isDir()) {
            SerialPortEntry entry;
            entry.portName
                = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : file.fileName();
            entry.systemLocation = name;
            wanted << entry;
            listed = true;
        }
        if (!listed)
            unmatched << name;
    }
    return wanted;
}

void MqttBridge::warnUnmatched(const QStringList &unmatched, const QList<SerialPortEntry> &ports)
{
    for (const QString &name : unmatched) {
        // A port that was there once and went is reported as its pack going offline.
        if (m_matchedOnce.contains(name))
            continue;
        auto warned = m_unmatchedWarned.find(name);
        if (warned != m_unmatchedWarned.end() && !warned->hasExpired(UnmatchedWarningMs))
            continue;
        QStringList seen;
        for (const SerialPortEntry &port : ports) {
            seen
                << (port.serialNumber.isEmpty()
                        ? port.openName()
                        : QStringLiteral("%1 (serial %2)").arg(port.openName(), port.serialNumber));
        }
        error(QStringLiteral("mqtt: --port %1 matches no port; ports seen: %2 (see bmsctl ports)")
                  .arg(name,
                       seen.isEmpty() ? QStringLiteral("none") : seen.join(QStringLiteral(", "))));
        m_unmatchedWarned[name].start();
    }
    for (const QString &name : m_options.ports) {
        if (!unmatched.contains(name))
            m_matchedOnce.insert(name);
    }
}

void MqttBridge::scan()
{
    if (m_stopping || m_done)
        return;
    QStringList seen;
    const QList<SerialPortEntry> ports = availableSerialPorts();
    QStringList unmatched;
    const QList<SerialPortEntry> wanted = wantedPorts(ports, unmatched);
    warnUnmatched(unmatched, ports);
    for (const SerialPortEntry &port : wanted) {
        MqttDevice device = mqttDevice(port);
        if (seen.contains(device.id)) // two adapters with one serial number
            device.id = portIdOf(port);
        if (seen.contains(device.id))
            continue;
        seen << device.id;
        std::unique_ptr<Pack> &slot = m_packs[device.id];
        if (!slot) {
            slot = std::make_unique<Pack>();
            Pack *pack = slot.get();
            pack->client = std::make_unique<bmslink::BmsClient>();
            connect(pack->client.get(), &bmslink::BmsClient::finished, this,
                    [this, pack](const bmslink::BmsClient::Result &r) { readingDone(*pack, r); });
            connect(pack->client.get(), &bmslink::BmsClient::linkLost, this,
                    [this, pack](const QString &reason) {
                        detach(*pack, QStringLiteral("link lost: %1").arg(reason));
                    });
            connect(&pack->timer, &QTimer::timeout, this, [this, pack] { readPack(*pack); });
        }
        Pack &pack = *slot;
        const bool moved = pack.client->isOpen() && pack.port.openName() != port.openName();
        pack.port = port;
        pack.device = device;
        if (moved)
            pack.client->close();
        if (!pack.client->isOpen())
            attach(pack);
    }
    for (auto &[id, pack] : m_packs) {
        if (!seen.contains(id) && pack->client->isOpen())
            detach(*pack, QStringLiteral("adapter gone"));
    }
}

void MqttBridge::attach(Pack &pack)
{
    if (!pack.client->open(pack.port.openName())) {
        if (!pack.openFailureLogged) {
            const bmslink::PortDiagnosis diagnosis = bmslink::explainOpenFailure(
                pack.port, pack.client->openError(), pack.client->openErrorText());
            error(QStringLiteral("mqtt: cannot open %1: %2; trying again while it is there")
                      .arg(pack.port.openName(), diagnosis.summary()));
            pack.openFailureLogged = true;
        }
        return;
    }
    pack.openFailureLogged = false;
    pack.misses = 0;
    pack.timer.start(qMax(100, int(std::lround(m_options.intervalS * 1000))));
    readPack(pack);
}

void MqttBridge::detach(Pack &pack, const QString &why)
{
    pack.timer.stop();
    pack.client->close();
    setAvailability(pack, Availability::Offline, why);
}

void MqttBridge::readPack(Pack &pack)
{
    if (!pack.client->isOpen() || pack.client->busy())
        return;
    const int intervalMs = int(std::lround(m_options.intervalS * 1000));
    const int timeoutMs = qBound(100, intervalMs * 9 / 10, 1000);
    pack.client->start(bms::infoRequest(), bms::ReplyKind::InfoReply, timeoutMs);
}

void MqttBridge::readingDone(Pack &pack, const bmslink::BmsClient::Result &result)
{
    if (m_stopping || m_done)
        return;
    if (result.outcome == bmslink::BmsClient::Outcome::Timeout) {
        if (++pack.misses == MissesBeforeOffline)
            setAvailability(
                pack, Availability::Offline,
                QStringLiteral("no valid reply to %1 readings in a row").arg(MissesBeforeOffline));
        return;
    }
    if (!result.ok())
        return; // a lost link is handled where it is reported
    pack.misses = 0;
    StatusReading reading;
    reading.time = QDateTime::currentDateTime();
    reading.port = pack.port.openName();
    reading.record = result.reply.statusRecord();
    pack.cellsCarried = reading.record.cellsCarried;
    // Home Assistant learns of the sensors before it is told they are available.
    if (pack.cellsAnnounced != pack.cellsCarried)
        announce(pack);
    setAvailability(pack, Availability::Online, QString());
    if (!m_mqtt->isConnected() || m_mqtt->unacknowledged() >= MostUnacknowledged) {
        ++m_dropped;
        ++m_droppedThisOutage;
        return;
    }
    if (m_mqtt->publish(topic(pack.device.id, "state"), statusJson(reading).compact(), 1, false))
        ++m_published;
    else
        ++m_dropped;
}

void MqttBridge::setAvailability(Pack &pack, Availability availability, const QString &why)
{
    if (pack.availability == availability)
        return;
    pack.availability = availability;
    if (availability == Availability::Online)
        error(QStringLiteral("mqtt: %1 on %2: online").arg(pack.device.id, pack.port.openName()));
    else
        error(QStringLiteral("mqtt: %1: offline (%2)").arg(pack.device.id, why));
    publishAvailability(pack);
}

void MqttBridge::publishAvailability(const Pack &pack)
{
    if (pack.availability == Availability::Unknown || !m_mqtt->isConnected())
        return;
    m_mqtt->publish(topic(pack.device.id, "availability"),
                    pack.availability == Availability::Online ? "online" : "offline", 1, true);
}

void MqttBridge::announce(Pack &pack)
{
    if (!m_options.discovery || pack.cellsCarried < 0 || !m_mqtt->isConnected())
        return;
    const auto configs = discoveryConfigs(m_options, pack.device, pack.cellsCarried);
    for (const auto &[configTopic, payload] : configs)
        m_mqtt->publish(configTopic, payload, 1, true);
    // An empty retained message removes a config: the cells this pack no longer carries (it had
    // more before, on this run or an earlier one) leave no sensor indexing past the end.
    for (const QString &stale : staleCellConfigTopics(m_options, pack.device, pack.cellsCarried))
        m_mqtt->publish(stale, QByteArray(), 1, true);
    pack.cellsAnnounced = pack.cellsCarried;
}

void MqttBridge::onConnected()
{
    const QString broker = QStringLiteral("%1:%2").arg(m_options.host).arg(m_options.port);
    m_connectionClock.start();
    if (!m_everConnected) {
        if (m_inOutage)
            error(QStringLiteral("mqtt: connected to the broker %1 after %2 s; %3 readings "
                                 "dropped meanwhile")
                      .arg(broker)
                      .arg(m_outageClock.elapsed() / 1000)
                      .arg(m_droppedThisOutage));
        else
            error(QStringLiteral("mqtt: connected to the broker %1").arg(broker));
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
    m_mqtt->publish(bridgeTopic(), "online", 1, true);
    if (m_options.discovery)
        m_mqtt->subscribe(m_options.discoveryPrefix + QStringLiteral("/status"), 1);
    for (auto &[id, pack] : m_packs) {
        pack->cellsAnnounced = -1;
        announce(*pack);
        publishAvailability(*pack);
    }
}

void MqttBridge::onConnectionHeld()
{
    if (m_inOutage)
        error(QStringLiteral("mqtt: connected to the broker %1:%2 again after %3 s; %4 "
                             "readings dropped meanwhile")
                  .arg(m_options.host)
                  .arg(m_options.port)
                  .arg(m_returnAfterS)
                  .arg(m_droppedThisOutage));
    m_inOutage = false;
    m_takenOver = false;
    m_quickDrops = 0;
    m_backoffMs = FirstBackoffMs;
}

void MqttBridge::onDisconnected(const QString &reason)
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
        m_done = true;
        m_reconnectTimer.stop();
        m_mqtt->abort();
        error(QStringLiteral("mqtt: the broker %1:%2 failed TLS verification: %3; check "
                             "--broker and --tls-ca")
                  .arg(m_options.host)
                  .arg(m_options.port)
                  .arg(why));
        emit finished(ExitNoAdapter);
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
        error(QStringLiteral("mqtt: the broker %1:%2 closed the connection twice in a row "
                             "within %3 s of accepting it: most likely another client connected "
                             "with the same client id %4 (give each bridge its own "
                             "--client-id); trying again up to every %5 s, dropping readings "
                             "meanwhile")
                  .arg(m_options.host)
                  .arg(m_options.port)
                  .arg(QuickDropMs / 1000)
                  .arg(m_options.clientId)
                  .arg(LongestBackoffMs / 1000));
    } else if (!m_inOutage) {
        m_inOutage = true;
        m_outageClock.start();
        m_droppedThisOutage = 0;
        error(QStringLiteral("mqtt: %1 the broker %2:%3: %4; trying again after 1 s, then "
                             "up to every 30 s, dropping readings meanwhile")
                  .arg(m_everConnected ? QStringLiteral("lost") : QStringLiteral("cannot reach"),
                       m_options.host)
                  .arg(m_options.port)
                  .arg(reason.isEmpty() ? QStringLiteral("disconnected") : reason));
    }
    m_reconnectTimer.start(m_backoffMs);
    m_backoffMs = qMin(2 * m_backoffMs, int(LongestBackoffMs));
}

void MqttBridge::onRefused(int code, const QString &reason)
{
    // 4 and 5 in MQTT 3.1.1; 134 and 135 are a v5 broker's reason codes for the same.
    const bool credentials = code == 4 || code == 5 || code == 134 || code == 135;
    if (!credentials)
        return; // disconnected() follows and the back-off goes on
    m_done = true;
    m_reconnectTimer.stop();
    m_mqtt->abort();
    error(QStringLiteral("mqtt: the broker %1:%2 refused the credentials (%3); check "
                         "--username and --password-file or BMSCTL_MQTT_PASSWORD")
              .arg(m_options.host)
              .arg(m_options.port)
              .arg(reason.endsWith(QLatin1Char('.')) ? reason.chopped(1) : reason));
    emit finished(ExitNoAdapter);
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload)
{
    // Home Assistant announces its start here; it has forgotten every config not retained.
    if (topic == m_options.discoveryPrefix + QStringLiteral("/status") && payload == "online") {
        for (auto &[id, pack] : m_packs)
            announce(*pack);
    }
}

void MqttBridge::stop()
{
    if (m_done)
        return;
    // A second signal while the offline messages wait for the broker: leave at once.
    if (m_stopping) {
        finishStop();
        return;
    }
    m_stopping = true;
    m_scanTimer.stop();
    m_reconnectTimer.stop();
    m_heldTimer.stop();
    for (auto &[id, pack] : m_packs) {
        pack->timer.stop();
        pack->client->close();
    }
    if (!m_mqtt->isConnected()) {
        finishStop();
        return;
    }
    for (auto &[id, pack] : m_packs) {
        if (pack->availability != Availability::Unknown)
            m_mqtt->publish(topic(id, "availability"), "offline", 1, true);
    }
    m_mqtt->publish(bridgeTopic(), "offline", 1, true);
    connect(m_mqtt.get(), &MqttClient::allAcknowledged, this,
            [this] { m_mqtt->disconnectFromBroker(); });
    if (m_mqtt->unacknowledged() == 0)
        m_mqtt->disconnectFromBroker();
    m_stopTimer.start(StopGraceMs);
}

void MqttBridge::finishStop()
{
    if (m_done)
        return;
    m_done = true;
    m_stopTimer.stop();
    m_mqtt->abort();
    emit finished(ExitOk);
}

int runMqtt(const QStringList &arguments)
{
    MqttOptions options;
    if (const int status = parseMqttOptions(arguments, options); status >= 0)
        return status;

    // A broker that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    EndSignals endSignals({SIGINT, SIGTERM});
    if (!endSignals.isValid()) {
        error(QStringLiteral("mqtt: cannot set up signal handling: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }

    MqttBridge bridge(options);
    options.password.fill('\0');
    QEventLoop loop;
    QObject::connect(&bridge, &MqttBridge::finished, &loop, &QEventLoop::exit);
    QObject::connect(&endSignals, &EndSignals::received, &bridge, &MqttBridge::stop);
    bridge.start();
    const int status = loop.exec();
    return status;
}

} // namespace cli
