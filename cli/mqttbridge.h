#pragma once

// bmsctl mqtt: the reader over every BMS adapter of the machine with the MQTT sink (and the
// reader's log), each pack published as a device of its own with Home Assistant discovery and
// availability. serve --mqtt-broker adds the same sink to its own reader.
//
// Everything runs on one thread, and the adapters are found through the port-list seam, so a
// test can run the whole bridge in its own process against simulated packs.

#include "service/mqttsink.h"

#include <memory>

#include <QCommandLineParser>
#include <QObject>
#include <QString>
#include <QStringList>

namespace service {
class LogSink;
class Reader;
} // namespace service

namespace cli {

struct ServeContext;

struct MqttOptions : service::MqttSettings
{
    QStringList ports; // --port: only these; empty: every BMS adapter
};

// Parses the command's arguments and reads the password (--password-file, else
// BMSCTL_MQTT_PASSWORD). Returns -1 when the command should go on, an exit status otherwise.
int parseMqttOptions(const QStringList &arguments, MqttOptions &options);

// The pack's name in topics: the reader's pack id.
QString mqttTopicId(const SerialPortEntry &port);
service::MqttDevice mqttDevice(const SerialPortEntry &port);
using service::bridgeStateTopic;
using service::discoveryConfigs;
using service::staleCellConfigTopics;

// The state message: the status --json object of the reading and the pack's energy totals.
QByteArray mqttStateJson(const service::PackInfo &pack, const service::PackReading &reading,
                         const monitor::EnergyTotals &energy);

// serve's MQTT options (--mqtt-broker and the others of mqtt with an mqtt- in front) and its
// sink: none without --mqtt-broker.
void addMqttOptions(QCommandLineParser &parser);
int createMqttSink(const QCommandLineParser &parser, const ServeContext &context,
                   std::unique_ptr<service::Sink> &sink);

class MqttBridge : public QObject
{
    Q_OBJECT

public:
    explicit MqttBridge(const MqttOptions &options, QObject *parent = nullptr);
    ~MqttBridge() override;

    void start();
    // Publishes offline for every pack and the bridge, disconnects, then finished(ExitOk).
    void stop();

    qint64 droppedReadings() const;
    qint64 publishedStates() const;

signals:
    void finished(int exitStatus);

private:
    std::unique_ptr<service::Reader> m_reader;
    std::unique_ptr<service::LogSink> m_log;
    std::unique_ptr<service::MqttSink> m_sink;
};

int runMqtt(const QStringList &arguments);

} // namespace cli
