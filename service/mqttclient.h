#pragma once

// One MQTT connection through libmosquitto, driven by the Qt event loop of the thread that owns
// it: the library's socket is watched with QSocketNotifier (read always, write while the library
// has bytes queued) and its housekeeping (keep-alive pings) runs from a timer. Nothing is
// threaded, so the callbacks arrive on the owner's thread and need no locking.
//
// The library's own reconnect loop is never used: a lost or failed connection is reported once
// through disconnected(), and the owner decides when to call connectToBroker() again.

#include <memory>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;

namespace service {

class MqttClient : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString host;
        int port = 1883;
        QString clientId;
        QString username;
        QByteArray password; // kept only as long as the client lives; never logged
        QString caFile; // set: TLS with the peer's certificate and host name verified
        int keepAliveS = 30;
        QString willTopic;
        QByteArray willPayload;
        bool willRetain = true;
    };

    explicit MqttClient(const Settings &settings, QObject *parent = nullptr);
    ~MqttClient() override;

    // Starts a connection without blocking on the network (the host name lookup aside); the
    // outcome arrives as connected(), refused() or disconnected(). False when the attempt
    // failed at once; disconnected() has then been emitted with the reason.
    bool connectToBroker();
    // Sends DISCONNECT once what is queued has gone out; disconnected() follows.
    void disconnectFromBroker();
    // Drops the connection, or the attempt, at once and without a word to the broker.
    void abort();
    bool isConnected() const { return m_connected; }

    // False (and nothing queued) while not connected.
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain);
    bool subscribe(const QString &topic, int qos);
    // Messages of QoS 1 or 2 handed to the library and not yet acknowledged by the broker.
    int unacknowledged() const { return m_unacknowledged; }
    // The last attempt ended because the broker's certificate did not verify (its signer or
    // its host name). Trying again cannot help.
    bool verificationFailed() const { return m_verificationFailed; }
    // Why the broker's certificate does not verify, in one sentence: a TLS handshake of its
    // own against the same CA file and host name, which names the check that failed (for a
    // name, the host asked for and the names the certificate carries). Blocks for up to
    // `timeoutMs`; empty when the handshake could not tell.
    QString explainVerificationFailure(int timeoutMs) const;

signals:
    void connected();
    // The broker answered CONNACK with a refusal; `code` is its return (or v5 reason) code.
    void refused(int code, const QString &reason);
    // A connection or an attempt ended; `reason` is empty after disconnectFromBroker().
    void disconnected(const QString &reason);
    void messageReceived(const QString &topic, const QByteArray &payload);
    // unacknowledged() came down to zero.
    void allAcknowledged();

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    bool createHandle(QString &why);
    void destroyHandle();
    void watchSocket();
    void dropNotifiers();
    void readReady();
    void writeReady();
    void housekeeping();
    void settle(int rc);
    void lost(int rc);
    QString describe(int rc) const;
    // Signals leave through the event queue: a callback runs inside a library call, where the
    // handle must not be destroyed, and one of an abandoned handle must not reach the owner.
    template<typename F> void later(F f);

    Settings m_settings;
    mosquitto *m_handle = nullptr;
    int m_watchedSocket = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_housekeeping;
    bool m_connected = false;
    bool m_attempting = false;
    QElapsedTimer m_attemptClock;
    bool m_closing = false;
    quint64 m_generation = 0; // of the handle; events of older ones are dropped
    int m_unacknowledged = 0;
    int m_lastErrno = 0;
    QString m_lastLibraryError;
    bool m_verificationFailed = false;
};

} // namespace service
