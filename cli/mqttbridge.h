#pragma once

// bmsctl mqtt: every BMS adapter of the machine read at an interval and published to an MQTT
// broker, each pack as a device of its own, with Home Assistant discovery and availability.
//
// Everything runs on one thread: the packs are asynchronous BmsClients, the broker connection
// an MqttClient on the same event loop, and the adapters are found through the port-list seam,
// so a test can run the whole bridge in its own process against simulated packs.

#include "cli/mqttclient.h"
#include "cli/statusformat.h"
#include "link/bmsclient.h"
#include "link/portlist.h"

#include <map>
#include <memory>

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace cli {

struct MqttOptions
{
    QString host;
    int port = 1883;
    double intervalS = 10.0;
    QString prefix = QStringLiteral("bmstool");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool discovery = true;
    QStringList ports; // --port: only these; empty: every BMS adapter
    QString username;
    QByteArray password;
    QString caFile;
    QString clientId;
    // The bridge's own name in its topic: --client-id, else the host name, reduced as pack ids
    // are. Two bridges on one broker keep apart, and one stopping leaves the other's packs be.
    QString bridgeId;
};

// Parses the command's arguments and reads the password (--password-file, else
// BMSCTL_MQTT_PASSWORD). Returns -1 when the command should go on, an exit status otherwise.
int parseMqttOptions(const QStringList &arguments, MqttOptions &options);

// The pack's name in topics: "bms_" and the USB serial number, else the port name, lower-cased
// and reduced to [a-z0-9_].
QString mqttTopicId(const SerialPortEntry &port);

// What a discovery config says about the pack's device.
struct MqttDevice
{
    QString id; // mqttTopicId()
    QString name;
    QString model;
    QString manufacturer; // empty: unknown
};
MqttDevice mqttDevice(const SerialPortEntry &port);

// Home Assistant discovery: (topic, retained payload) of one sensor per value the pack reports.
QVector<QPair<QString, QByteArray>> discoveryConfigs(const MqttOptions &options,
                                                     const MqttDevice &device, int cellsCarried);
// The discovery topics of cells a pack of `cellsCarried` cells does not have: a pack that had
// more before must not leave their retained configs behind.
QStringList staleCellConfigTopics(const MqttOptions &options, const MqttDevice &device,
                                  int cellsCarried);
// P/bridge/BRIDGE_ID/state: online while the bridge is connected; its last will says offline.
QString bridgeStateTopic(const MqttOptions &options);

class MqttBridge : public QObject
{
    Q_OBJECT

public:
    // Three readings in a row without a valid reply make a pack unavailable.
    static constexpr int MissesBeforeOffline = 3;
    static constexpr int FirstBackoffMs = 1000;
    static constexpr int LongestBackoffMs = 30000;
    static constexpr int ScanIntervalMs = 1000;
    // A connection the broker closes sooner than this after accepting it was most likely
    // taken over by another client with the same id; it counts as back only once it held.
    static constexpr int QuickDropMs = 5000;
    // How long the handshake that explains a certificate that did not verify may take.
    static constexpr int VerificationProbeMs = 5000;
    // A --port that matches nothing is said again at most this often.
    static constexpr qint64 UnmatchedWarningMs = 3600 * 1000;

    explicit MqttBridge(const MqttOptions &options, QObject *parent = nullptr);
    ~MqttBridge() override;

    void start();
    // Publishes offline for every pack and the bridge, disconnects, then finished(ExitOk).
    void stop();

    qint64 droppedReadings() const { return m_dropped; }
    qint64 publishedStates() const { return m_published; }

signals:
    void finished(int exitStatus);

private:
    enum class Availability { Unknown, Online, Offline };

    struct Pack
    {
        MqttDevice device;
        SerialPortEntry port;
        std::unique_ptr<bmslink::BmsClient> client;
        QTimer timer;
        Availability availability = Availability::Unknown;
        int misses = 0;
        int cellsCarried = -1; // of the last reading; -1 before the first
        int cellsAnnounced = -1; // discovery configs published on this connection for this many
        bool openFailureLogged = false;
    };

    QString topic(const QString &id, const char *leaf) const;
    QString bridgeTopic() const;
    void scan();
    // The ports to publish; `unmatched` gets the --port names that matched none of `ports`.
    QList<SerialPortEntry> wantedPorts(const QList<SerialPortEntry> &ports,
                                       QStringList &unmatched) const;
    void warnUnmatched(const QStringList &unmatched, const QList<SerialPortEntry> &ports);
    void attach(Pack &pack);
    void detach(Pack &pack, const QString &why);
    void readPack(Pack &pack);
    void readingDone(Pack &pack, const bmslink::BmsClient::Result &result);
    void setAvailability(Pack &pack, Availability availability, const QString &why);
    void publishAvailability(const Pack &pack);
    void announce(Pack &pack);
    void connectNow();
    void onConnected();
    void onDisconnected(const QString &reason);
    void onConnectionHeld();
    void onRefused(int code, const QString &reason);
    void onMessage(const QString &topic, const QByteArray &payload);
    void finishStop();

    MqttOptions m_options;
    std::unique_ptr<MqttClient> m_mqtt;
    std::map<QString, std::unique_ptr<Pack>> m_packs;
    QHash<QString, QElapsedTimer> m_unmatchedWarned;
    QSet<QString> m_matchedOnce;
    QTimer m_scanTimer;
    QTimer m_reconnectTimer;
    QTimer m_stopTimer;
    QTimer m_heldTimer; // a connection that holds ends an outage
    QElapsedTimer m_connectionClock; // since the broker accepted this connection
    qint64 m_returnAfterS = 0;
    bool m_takenOver = false;
    int m_quickDrops = 0; // connections in a row the broker dropped soon after accepting them
    int m_backoffMs = FirstBackoffMs;
    bool m_everConnected = false;
    bool m_inOutage = false;
    bool m_stopping = false;
    bool m_done = false;
    QElapsedTimer m_outageClock;
    qint64 m_dropped = 0;
    qint64 m_droppedThisOutage = 0;
    qint64 m_published = 0;
};

int runMqtt(const QStringList &arguments);

} // namespace cli
