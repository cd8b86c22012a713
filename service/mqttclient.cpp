#include "service/mqttclient.h"

#include <cerrno>
#include <cstring>
#include <mosquitto.h>

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace service {

namespace {

    // Peer verification on: libmosquitto's SSL_VERIFY_PEER, without pulling in OpenSSL's headers.
    constexpr int VerifyPeer = 1;
    // The housekeeping timer must run well inside the keep-alive for pings to go out in time.
    constexpr int HousekeepingMs = 1000;
    // A broker that takes the connection but never answers CONNACK (or a host that drops the
    // packets) would otherwise hold the attempt until TCP gives up, minutes later.
    constexpr int ConnectTimeoutMs = 15000;

    struct LibraryInit
    {
        LibraryInit() { mosquitto_lib_init(); }
        ~LibraryInit() { mosquitto_lib_cleanup(); }
    };

    void ensureLibrary()
    {
        static LibraryInit init;
    }

} // namespace

template<typename F> void MqttClient::later(F f)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, f] {
            if (generation == m_generation)
                f();
        },
        Qt::QueuedConnection);
}

MqttClient::MqttClient(const Settings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    ensureLibrary();
    m_housekeeping.setInterval(HousekeepingMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &MqttClient::housekeeping);
}

MqttClient::~MqttClient()
{
    destroyHandle();
    // The password lived here only for the library's copy; leave nothing behind.
    m_settings.password.fill('\0');
}

bool MqttClient::createHandle(QString &why)
{
    const QByteArray id = m_settings.clientId.toUtf8();
    m_handle = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!m_handle) {
        why = QStringLiteral("cannot create the MQTT client: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ++m_generation;
    mosquitto_int_option(m_handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_handle, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_handle, &MqttClient::onDisconnect);
    mosquitto_publish_callback_set(m_handle, &MqttClient::onPublish);
    mosquitto_message_callback_set(m_handle, &MqttClient::onMessage);
    mosquitto_log_callback_set(m_handle, &MqttClient::onLog);

    int rc = MOSQ_ERR_SUCCESS;
    if (!m_settings.willTopic.isEmpty()) {
        const QByteArray topic = m_settings.willTopic.toUtf8();
        rc = mosquitto_will_set(m_handle, topic.constData(), int(m_settings.willPayload.size()),
                                m_settings.willPayload.constData(), 1, m_settings.willRetain);
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.username.isEmpty()) {
        const QByteArray user = m_settings.username.toUtf8();
        QByteArray password = m_settings.password;
        rc = mosquitto_username_pw_set(m_handle, user.constData(),
                                       password.isNull() ? nullptr : password.constData());
        password.fill('\0');
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.caFile.isEmpty()) {
        const QByteArray ca = QFile::encodeName(m_settings.caFile);
        rc = mosquitto_tls_set(m_handle, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_handle, VerifyPeer, nullptr, nullptr);
        // The host name is checked against the certificate unless this is set to true; it never is.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(m_handle, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = describe(rc);
        destroyHandle();
        return false;
    }
    return true;
}

void MqttClient::destroyHandle()
{
    dropNotifiers();
    m_housekeeping.stop();
    if (m_handle) {
        mosquitto_destroy(m_handle);
        m_handle = nullptr;
    }
    ++m_generation;
    m_connected = false;
    m_attempting = false;
    m_closing = false;
    m_unacknowledged = 0;
}

bool MqttClient::connectToBroker()
{
    destroyHandle();
    m_lastLibraryError.clear();
    m_verificationFailed = false;
    QString why;
    if (!createHandle(why)) {
        later([this, why] { emit disconnected(why); });
        return false;
    }
    const QByteArray host = m_settings.host.toUtf8();
    errno = 0;
    const int rc = mosquitto_connect_async(m_handle, host.constData(), m_settings.port,
                                           m_settings.keepAliveS);
    m_lastErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_handle) < 0) {
        why = describe(rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST);
        destroyHandle();
        later([this, why] { emit disconnected(why); });
        return false;
    }
    m_attempting = true;
    m_attemptClock.start();
    m_housekeeping.start();
    watchSocket();
    return true;
}

void MqttClient::disconnectFromBroker()
{
    if (!m_handle)
        return;
    if (!m_connected) {
        abort();
        later([this] { emit disconnected(QString()); });
        return;
    }
    m_closing = true;
    mosquitto_disconnect(m_handle);
    watchSocket();
}

void MqttClient::abort()
{
    destroyHandle();
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_connected || m_closing)
        return false;
    const QByteArray name = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish(m_handle, &mid, name.constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    if (qos > 0)
        ++m_unacknowledged;
    watchSocket();
    return true;
}

bool MqttClient::subscribe(const QString &topic, int qos)
{
    if (!m_connected)
        return false;
    const QByteArray name = topic.toUtf8();
    const bool ok
        = mosquitto_subscribe(m_handle, nullptr, name.constData(), qos) == MOSQ_ERR_SUCCESS;
    watchSocket();
    return ok;
}

void MqttClient::watchSocket()
{
    const int socket = m_handle ? mosquitto_socket(m_handle) : -1;
    if (socket != m_watchedSocket)
        dropNotifiers();
    if (socket < 0)
        return;
    if (!m_readNotifier) {
        m_watchedSocket = socket;
        m_readNotifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
        connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::readReady);
        m_writeNotifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
        connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &MqttClient::writeReady);
    }
    m_writeNotifier->setEnabled(mosquitto_want_write(m_handle));
}

void MqttClient::dropNotifiers()
{
    // A notifier may be dropped from inside its own signal: let the event loop delete it.
    for (std::unique_ptr<QSocketNotifier> *notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->disconnect(this);
            notifier->release()->deleteLater();
        }
    }
    m_watchedSocket = -1;
}

void MqttClient::readReady()
{
    if (!m_handle)
        return;
    errno = 0;
    settle(mosquitto_loop_read(m_handle, 1000));
}

void MqttClient::writeReady()
{
    if (!m_handle)
        return;
    errno = 0;
    settle(mosquitto_loop_write(m_handle, 1000));
}

void MqttClient::housekeeping()
{
    if (!m_handle)
        return;
    if (m_attempting && m_attemptClock.hasExpired(ConnectTimeoutMs)) {
        abort();
        later([this] {
            emit disconnected(QStringLiteral("no answer within %1 s").arg(ConnectTimeoutMs / 1000));
        });
        return;
    }
    settle(mosquitto_loop_misc(m_handle));
}

void MqttClient::settle(int rc)
{
    // A TLS handshake that fails closes the socket without the disconnect callback.
    if (rc != MOSQ_ERR_SUCCESS && (m_attempting || m_connected) && m_handle
        && mosquitto_socket(m_handle) < 0) {
        m_lastErrno = errno;
        lost(rc);
        return;
    }
    watchSocket();
}

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_attempting = false;
    if (rc == 0) {
        client->m_connected = true;
        client->later([client] { emit client->connected(); });
        return;
    }
    // MQTT 3.1.1 answers 1..5; a v5 broker's reason codes are 128 and up.
    const QString reason = rc < 128 ? QString::fromUtf8(mosquitto_connack_string(rc))
                                    : QString::fromUtf8(mosquitto_reason_string(rc));
    client->later([client, rc, reason] { emit client->refused(rc, reason); });
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_lastErrno = errno;
    client->lost(rc);
}

void MqttClient::lost(int rc)
{
    // OpenSSL's words for a peer that did not verify; libmosquitto passes them on only as text.
    m_verificationFailed = (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
        && m_lastLibraryError.contains(QLatin1String("certificate verify failed"));
    const bool asked = m_closing && rc == MOSQ_ERR_SUCCESS;
    const QString reason
        = asked ? QString() : describe(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc);
    // The library has closed the socket; its number may come back for another one.
    dropNotifiers();
    m_housekeeping.stop();
    m_connected = false;
    m_attempting = false;
    m_closing = false;
    m_unacknowledged = 0;
    later([this, reason] { emit disconnected(reason); });
}

void MqttClient::onPublish(mosquitto *, void *self, int)
{
    auto *client = static_cast<MqttClient *>(self);
    if (client->m_unacknowledged > 0 && --client->m_unacknowledged == 0)
        client->later([client] { emit client->allAcknowledged(); });
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    const QString topic = QString::fromUtf8(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    client->later([client, topic, payload] { emit client->messageReceived(topic, payload); });
}

void MqttClient::onLog(mosquitto *, void *self, int level, const char *text)
{
    // The library explains TLS failures (a certificate that does not verify) only here.
    if ((level & MOSQ_LOG_ERR) && text)
        static_cast<MqttClient *>(self)->m_lastLibraryError = QString::fromUtf8(text);
}

QString MqttClient::explainVerificationFailure(int timeoutMs) const
{
    const QList<QSslCertificate> authorities = QSslCertificate::fromPath(m_settings.caFile);
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(configuration);
    socket.setPeerVerifyName(m_settings.host);
    socket.connectToHostEncrypted(m_settings.host, quint16(m_settings.port));
    if (socket.waitForEncrypted(timeoutMs)) {
        socket.abort();
        return QString(); // it verifies now: nothing to say beyond the library's words
    }
    const QList<QSslError> errors = socket.sslHandshakeErrors();
    const QList<QSslCertificate> chain = socket.peerCertificateChain();
    socket.abort();
    if (errors.isEmpty())
        return QString();
    // The broker's own certificate: the errors may be about another one of its chain.
    const QSslCertificate certificate
        = chain.isEmpty() ? errors.first().certificate() : chain.first();
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names << (it.key() == QSsl::IpAddressEntry ? QStringLiteral("IP:") : QStringLiteral("DNS:"))
                + it.value();
    for (const QString &cn : certificate.subjectInfo(QSslCertificate::CommonName))
        names << QStringLiteral("CN=") + cn;
    const QString carried
        = names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", "));
    for (const QSslError &e : errors) {
        if (e.error() == QSslError::HostNameMismatch)
            return QStringLiteral("the broker's certificate does not name the host %1: it "
                                  "carries %2")
                .arg(m_settings.host, carried);
    }
    QString text = errors.first().errorString();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    const QStringList issuer = certificate.issuerInfo(QSslCertificate::CommonName);
    return QStringLiteral("the broker's certificate (%1, issued by %2) is not signed by a CA "
                          "in %3: %4")
        .arg(carried,
             issuer.isEmpty() ? QStringLiteral("an unnamed issuer")
                              : QStringLiteral("CN=") + issuer.join(QLatin1Char(',')),
             m_settings.caFile, text);
}

QString MqttClient::describe(int rc) const
{
    QString text;
    if (rc == MOSQ_ERR_ERRNO)
        text = QString::fromLocal8Bit(std::strerror(m_lastErrno ? m_lastErrno : EIO));
    else
        text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && !m_lastLibraryError.isEmpty())
        text += QStringLiteral(" (%1)").arg(m_lastLibraryError);
    return text;
}

} // namespace service
