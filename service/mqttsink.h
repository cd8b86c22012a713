#pragma once

// The MQTT sink: every pack the reader reads, published to a broker as a device of its own,
// with Home Assistant discovery (a sensor per value, energy counters for the Energy dashboard,
// a problem binary sensor per alarm rule) and availability: P/ID/state per reading,
// P/ID/availability, P/ID/alarm per alarm event, P/bridge/BRIDGE/state for the process.
//
// A broker that is down or lost is tried again with a back-off; readings meanwhile are dropped
// and counted, never queued. Settings that cannot work (refused credentials, a certificate
// that does not verify) end the process through the `fatal` callback with exit status 3.

#include "service/mqttclient.h"
#include "service/sink.h"

#include <functional>
#include <map>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace service {

class Reader;

struct MqttSettings
{
    QString host;
    int port = 1883;
    double intervalS = 10.0; // the reader's, for expire_after
    QString prefix = QStringLiteral("bmstool");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool discovery = true;
    QString username;
    QByteArray password;
    QString caFile;
    QString clientId;
    // The bridge's own name in its topic: the client id the user gave, else the host name,
    // reduced as pack ids are. Two bridges on one broker keep apart, and one stopping leaves
    // the other's packs be.
    QString bridgeId;
    // What the command's MQTT options start with, for the messages that name them: "" for
    // mqtt, "mqtt-" for serve.
    QString optionPrefix;
};

// What a discovery config says about the pack's device.
struct MqttDevice
{
    QString id; // the reader's pack id
    QString name;
    QString model;
    QString manufacturer; // empty: unknown
};
// Named `name` when the user gave one, else "BMS " and the serial number (or the port).
MqttDevice mqttDevice(const SerialPortEntry &port, const QString &id, const QString &name = {});

// The state message's members for the energy totals (Wh, three decimals).
extern const char *const EnergyChargedKey; // "energy_charged_wh"
extern const char *const EnergyDischargedKey; // "energy_discharged_wh"

// Home Assistant discovery: (topic, retained payload) of one sensor per value the pack reports.
// serve's health estimates as Home Assistant diagnostic entities, read from the retained
// PREFIX/ID/health (healthJson()): state of health, learned capacity, our state of charge, the
// BMS's drift, time to empty, the weak cell and each cell's resistance.
QVector<QPair<QString, QByteArray>> healthDiscoveryConfigs(const MqttSettings &settings,
                                                           const MqttDevice &device,
                                                           int cellsCarried);
QByteArray healthJson(const monitor::HealthReport &report);
QVector<QPair<QString, QByteArray>> discoveryConfigs(const MqttSettings &settings,
                                                     const MqttDevice &device, int cellsCarried);
// The discovery topics of cells a pack of `cellsCarried` cells does not have: a pack that had
// more before must not leave their retained configs behind.
QStringList staleCellConfigTopics(const MqttSettings &settings, const MqttDevice &device,
                                  int cellsCarried);
// The binary sensor of one alarm rule: (topic, retained payload).
QPair<QString, QByteArray> alarmConfig(const MqttSettings &settings, const MqttDevice &device,
                                       const monitor::AlarmRule &rule);
// P/bridge/BRIDGE_ID/state: online while the bridge is connected; its last will says offline.
QString bridgeStateTopic(const MqttSettings &settings);

// The status object of one reading with the energy totals, as the state message carries it.
// The command that creates the sink gives it (the JSON is bmsctl's status --json).
using StateFormatter = std::function<QByteArray(const PackInfo &, const PackReading &,
                                                const monitor::EnergyTotals &)>;

class MqttSink : public QObject, public Sink
{
    Q_OBJECT

public:
    static constexpr int FirstBackoffMs = 1000;
    static constexpr int LongestBackoffMs = 30000;
    // A connection the broker closes sooner than this after accepting it may have been taken
    // over by another client with the same id; it counts as back only once it held.
    static constexpr int QuickDropMs = 5000;
    // How long the handshake that explains a certificate that did not verify may take.
    static constexpr int VerificationProbeMs = 5000;
    // How long a clean stop waits for the broker to acknowledge the offline messages.
    static constexpr int StopGraceMs = 3000;

    // `reader` (may be null) tells the alarm rules of each pack; `fatal` ends the process.
    MqttSink(const MqttSettings &settings, StateFormatter state, const Reader *reader,
             std::function<void(int exitStatus)> fatal, QObject *parent = nullptr);
    ~MqttSink() override;

    // Connects; the reader may start before or after.
    void start();

    QString name() const override { return QStringLiteral("mqtt"); }
    void attached(const PackInfo &pack, qint64 timeMs) override;
    void settingsRead(const PackInfo &pack, const bms::ConfigRecord &settings) override;
    void reading(const PackInfo &pack, const PackReading &reading,
                 const monitor::EnergyTotals &energy) override;
    void availability(const PackInfo &pack, bool online, qint64 timeMs,
                      const QString &why) override;
    void alarm(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void alarmUpdated(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void health(const PackInfo &pack, const monitor::HealthReport &report,
                const QJsonObject &state) override;
    void stop(std::function<void()> done) override;

    qint64 droppedReadings() const { return m_dropped; }
    bool connected() const { return m_mqtt && m_mqtt->isConnected(); }
    qint64 publishedStates() const { return m_published; }

private:
    enum class Availability { Unknown, Online, Offline };

    struct Pack
    {
        MqttDevice device;
        Availability availability = Availability::Unknown;
        int cellsCarried = -1; // of the last reading; -1 before the first
        int cellsAnnounced = -1; // discovery configs published on this connection for this many
        bool rulesChanged = false;
        QStringList rulesAnnounced; // alarm rules with a binary sensor on this connection
    };

    QString topic(const QString &id, const QString &leaf) const;
    void log(const QString &text) const;
    Pack &packFor(const PackInfo &info);
    void publishAvailability(const QString &id, const Pack &pack);
    void announce(const QString &id, Pack &pack);
    void announceAlarms(const QString &id, Pack &pack);
    void publishAlarmState(const QString &id, const monitor::AlarmEvent &event, bool active);
    void connectNow();
    void onConnected();
    void onConnectionHeld();
    void onDisconnected(const QString &reason);
    void onRefused(int code, const QString &reason);
    void onMessage(const QString &topic, const QByteArray &payload);
    void end(int exitStatus, const QString &line);
    void finishStop();

    MqttSettings m_settings;
    StateFormatter m_state;
    const Reader *m_reader;
    std::function<void(int)> m_fatal;
    std::unique_ptr<MqttClient> m_mqtt;
    std::map<QString, Pack> m_packs;
    QTimer m_reconnectTimer;
    QTimer m_stopTimer;
    QTimer m_heldTimer; // a connection that holds ends an outage
    QElapsedTimer m_connectionClock; // since the broker accepted this connection
    QElapsedTimer m_outageClock;
    std::function<void()> m_stopDone;
    int m_backoffMs = FirstBackoffMs;
    qint64 m_returnAfterS = 0;
    int m_quickDrops = 0; // connections in a row the broker dropped soon after accepting them
    bool m_takenOver = false;
    bool m_everConnected = false;
    bool m_inOutage = false;
    bool m_stopping = false;
    bool m_done = false;
    qint64 m_dropped = 0;
    qint64 m_droppedThisOutage = 0;
    qint64 m_published = 0;
};

} // namespace service
