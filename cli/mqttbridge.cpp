#include "cli/mqttbridge.h"

#include "cli/common.h"
#include "cli/endsignals.h"
#include "cli/serve.h"
#include "cli/statusformat.h"
#include "service/log.h"
#include "service/logsink.h"
#include "service/reader.h"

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

    // The broker options, named as mqtt has them or with `pre` ("mqtt-") in front, as serve
    // has them.
    void addBrokerOptions(QCommandLineParser &p, const QString &pre)
    {
        const auto name = [&pre](const char *option) { return pre + opt(option); };
        p.addOption({name(OptBroker),
                     QStringLiteral("The MQTT broker (port 1883 by default, 8883 with --%1).")
                         .arg(name(OptTlsCa)),
                     QStringLiteral("HOST[:PORT]")});
        p.addOption({name(OptPrefix), QStringLiteral("Topic prefix (default bmstool)."),
                     QStringLiteral("P")});
        p.addOption({name(OptDiscoveryPrefix),
                     QStringLiteral("Home Assistant discovery prefix (default homeassistant)."),
                     QStringLiteral("D")});
        p.addOption({name(OptNoDiscovery), QStringLiteral("Publish no discovery configs.")});
        p.addOption(
            {name(OptUsername), QStringLiteral("User name at the broker."), QStringLiteral("U")});
        p.addOption({name(OptPasswordFile),
                     QStringLiteral("Read the broker password from this file (one line)."),
                     QStringLiteral("FILE")});
        p.addOption({name(OptTlsCa),
                     QStringLiteral("Connect over TLS and verify the broker's certificate and "
                                    "host name against these CA certificates (PEM)."),
                     QStringLiteral("FILE")});
        p.addOption({name(OptClientId),
                     QStringLiteral("MQTT client id (default bmsctl-HOSTNAME-PID); also the "
                                    "bridge's name in its topic (default the host name)."),
                     QStringLiteral("ID")});
    }

    // Reads them (the broker must be set); `what` leads each message ("mqtt", "serve").
    int readBrokerOptions(const QCommandLineParser &p, const QString &pre, const QString &what,
                          service::MqttSettings &options)
    {
        const auto name = [&pre](const char *option) { return pre + opt(option); };
        options.optionPrefix = pre;
        options.caFile = p.value(name(OptTlsCa));
        options.port = options.caFile.isEmpty() ? DefaultPort : DefaultTlsPort;
        if (!splitBroker(p.value(name(OptBroker)), options.host, options.port)) {
            error(QStringLiteral("%1: --%2 %3: expected HOST or HOST:PORT")
                      .arg(what, name(OptBroker), p.value(name(OptBroker))));
            return ExitUsage;
        }
        if (p.isSet(name(OptPrefix)))
            options.prefix = p.value(name(OptPrefix));
        if (p.isSet(name(OptDiscoveryPrefix)))
            options.discoveryPrefix = p.value(name(OptDiscoveryPrefix));
        for (const auto &[option, value] :
             {qMakePair(OptPrefix, &options.prefix),
              qMakePair(OptDiscoveryPrefix, &options.discoveryPrefix)}) {
            if (const QString problem = prefixProblem(*value); !problem.isEmpty()) {
                QString shown = p.value(name(option));
                if (shown.size() > 40)
                    shown = shown.left(40) + QStringLiteral("...");
                shown.replace(QChar(0), QStringLiteral("\\0"));
                error(QStringLiteral("%1: --%2 %3: %4").arg(what, name(option), shown, problem));
                return ExitUsage;
            }
        }
        options.discovery = !p.isSet(name(OptNoDiscovery));
        options.username = p.value(name(OptUsername));
        if (p.isSet(name(OptPasswordFile))) {
            if (!readPassword(p.value(name(OptPasswordFile)), options.password))
                return ExitUsage;
        } else if (qEnvironmentVariableIsSet("BMSCTL_MQTT_PASSWORD")) {
            options.password = qgetenv("BMSCTL_MQTT_PASSWORD");
        }
        if (!options.password.isNull() && options.username.isEmpty()) {
            error(QStringLiteral("%1: a password needs a user name: add --%2")
                      .arg(what, name(OptUsername)));
            return ExitUsage;
        }
        if (!options.caFile.isEmpty()) {
            QString why;
            if (!readableCaFile(options.caFile, why)) {
                error(QStringLiteral("%1: --%2 %3: %4")
                          .arg(what, name(OptTlsCa), options.caFile, why));
                return ExitUsage;
            }
        }
        const bool namedId = p.isSet(name(OptClientId));
        options.clientId = namedId
            ? p.value(name(OptClientId))
            : QStringLiteral("bmsctl-%1-%2").arg(QSysInfo::machineHostName()).arg(::getpid());
        options.bridgeId = reduceName(namedId ? options.clientId : QSysInfo::machineHostName());
        if (options.bridgeId.isEmpty())
            options.bridgeId = QStringLiteral("bmsctl");
        if (service::bridgeStateTopic(options).toUtf8().size() > MostTopicBytes) {
            error(QStringLiteral("%1: --%2 is too long for a topic (MQTT allows %3 bytes)")
                      .arg(what, name(OptClientId))
                      .arg(MostTopicBytes));
            return ExitUsage;
        }
        return -1;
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
                       "when the broker refuses the credentials or its certificate does not "
                       "verify."));
    QCommandLineParser &p = cmd.parser();
    addBrokerOptions(p, QString());
    p.addOption({opt(OptInterval),
                 QStringLiteral("Read every pack this often, in seconds (default 10, at least "
                                "0.2 as for watch)."),
                 QStringLiteral("S")});
    QCommandLineOption ports(QStringLiteral("port"),
                             QStringLiteral("Publish only this adapter: a device path, a port "
                                            "name or a USB serial number (repeatable; default: "
                                            "every BMS adapter, as they come and go)."),
                             QStringLiteral("PORT"));
    p.addOption(ports);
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
    if (!cmd.number(opt(OptInterval), MinIntervalS, 86400, options.intervalS))
        return ExitUsage;
    options.ports = p.values(ports);
    return readBrokerOptions(p, QString(), QStringLiteral("mqtt"), options);
}

void addMqttOptions(QCommandLineParser &parser)
{
    addBrokerOptions(parser, QStringLiteral("mqtt-"));
}

int createMqttSink(const QCommandLineParser &parser, const ServeContext &context,
                   std::unique_ptr<service::Sink> &sink)
{
    const QString pre = QStringLiteral("mqtt-");
    if (!parser.isSet(pre + opt(OptBroker))) {
        for (const QString &option : parser.optionNames()) {
            if (option.startsWith(pre)) {
                error(QStringLiteral("serve: --%1 needs --mqtt-broker").arg(option));
                return ExitUsage;
            }
        }
        return -1;
    }
    service::MqttSettings settings;
    settings.intervalS = context.intervalS;
    if (const int status = readBrokerOptions(parser, pre, QStringLiteral("serve"), settings);
        status >= 0)
        return status;
    service::Reader *reader = context.reader;
    auto mqtt = std::make_unique<service::MqttSink>(settings, &mqttStateJson, reader,
                                                    [reader](int exitStatus) {
                                                        if (reader)
                                                            reader->stop(exitStatus);
                                                    });
    settings.password.fill('\0');
    mqtt->start();
    sink = std::move(mqtt);
    return -1;
}

QString mqttTopicId(const SerialPortEntry &port)
{
    return service::packId(port);
}

service::MqttDevice mqttDevice(const SerialPortEntry &port)
{
    return service::mqttDevice(port, mqttTopicId(port));
}

QByteArray mqttStateJson(const service::PackInfo &pack, const service::PackReading &reading,
                         const monitor::EnergyTotals &energy)
{
    StatusReading status;
    status.time = QDateTime::fromMSecsSinceEpoch(reading.timeMs);
    status.port = pack.port.openName();
    status.record = reading.record;
    OrderedJson json = statusJson(status);
    // Watt-hours to the milliwatt-hour, made by placing the point.
    json.add(QString::fromLatin1(service::EnergyChargedKey),
             decimalJson(std::llround(energy.chargedWh * 1000.0), 3))
        .add(QString::fromLatin1(service::EnergyDischargedKey),
             decimalJson(std::llround(energy.dischargedWh * 1000.0), 3));
    return json.compact();
}

MqttBridge::MqttBridge(const MqttOptions &options, QObject *parent) : QObject(parent)
{
    service::ReaderOptions readerOptions;
    readerOptions.intervalS = options.intervalS;
    readerOptions.ports = options.ports;
    m_reader = std::make_unique<service::Reader>(readerOptions);
    m_log = std::make_unique<service::LogSink>();
    service::Reader *reader = m_reader.get();
    m_sink = std::make_unique<service::MqttSink>(
        options, &mqttStateJson, reader, [reader](int exitStatus) { reader->stop(exitStatus); });
    m_reader->addSink(m_log.get());
    m_reader->addSink(m_sink.get());
    connect(m_reader.get(), &service::Reader::stopped, this, &MqttBridge::finished);
}

MqttBridge::~MqttBridge() = default;

void MqttBridge::start()
{
    m_sink->start();
    m_reader->start();
}

void MqttBridge::stop()
{
    m_reader->stop();
}

qint64 MqttBridge::droppedReadings() const
{
    return m_sink->droppedReadings();
}

qint64 MqttBridge::publishedStates() const
{
    return m_sink->publishedStates();
}

int runMqtt(const QStringList &arguments)
{
    MqttOptions options;
    if (const int status = parseMqttOptions(arguments, options); status >= 0)
        return status;
    service::setLogCommand(QStringLiteral("mqtt"));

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
    return loop.exec();
}

} // namespace cli
