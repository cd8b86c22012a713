#include "service/http/tls.h"

#include "service/log.h"

#include <memory>

#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace service::http {

namespace {

    struct BioFree
    {
        void operator()(BIO *bio) const { BIO_free(bio); }
    };
    struct X509Free
    {
        void operator()(X509 *x) const { X509_free(x); }
    };
    struct KeyFree
    {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };

    // A passphrase is never asked for: serve runs without a terminal.
    int noPassphrase(char *, int, int, void *)
    {
        return -1;
    }

    bool readFile(const char *key, const QString &path, QByteArray &data, QString &error)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("tls_server_config: %1 %2: %3")
                        .arg(QLatin1String(key), path, file.errorString());
            return false;
        }
        data = file.read(4 * 1024 * 1024);
        return true;
    }

} // namespace

bool parseClientAuth(const QString &name, ClientAuth &auth)
{
    static const struct
    {
        const char *name;
        ClientAuth auth;
    } names[] = {
        {"NoClientCert", ClientAuth::None},
        {"RequestClientCert", ClientAuth::Request},
        {"RequireAnyClientCert", ClientAuth::RequireAny},
        {"VerifyClientCertIfGiven", ClientAuth::VerifyIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerify},
    };
    for (const auto &known : names) {
        if (name == QLatin1String(known.name)) {
            auth = known.auth;
            return true;
        }
    }
    return false;
}

bool cipherName(const QString &goName, QString &openssl)
{
    static const char *const names[][2] = {
        {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
        {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
        {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
        {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
        {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
        {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS_AES_128_GCM_SHA256", ""},
        {"TLS_AES_256_GCM_SHA384", ""},
        {"TLS_CHACHA20_POLY1305_SHA256", ""},
    };
    for (const auto &name : names) {
        if (goName == QLatin1String(name[0])) {
            openssl = QLatin1String(name[1]);
            return true;
        }
    }
    return false;
}

TlsContext::TlsContext(TlsSettings settings) : m_settings(std::move(settings)) { }

bool TlsContext::load(QString &error)
{
    if (!QSslSocket::supportsSsl()) {
        error = QStringLiteral("tls_server_config: Qt's TLS backend is missing (Debian: the "
                               "openssl plugin of libqt6network6, and libssl3)");
        return false;
    }
    const Stamps before = stamps();
    QSslConfiguration configuration;
    if (!read(configuration, error))
        return false;
    m_configuration = configuration;
    m_loaded = before;
    return true;
}

TlsContext::Stamps TlsContext::stamps() const
{
    const auto of = [](const QString &path) {
        Stamp stamp;
        struct stat info;
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
            return stamp;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        return stamp;
    };
    return {of(m_settings.certFile), of(m_settings.keyFile), of(m_settings.clientCaFile)};
}

QSslConfiguration TlsContext::configuration()
{
    // Three stat calls per connection: cheap beside a handshake, and a renewed certificate is
    // served from the next connection on, whoever replaced it and however.
    const Stamps now = stamps();
    if (now == m_loaded || (m_hasRefused && now == m_refused))
        return m_configuration;
    QSslConfiguration configuration;
    QString error;
    if (read(configuration, error)) {
        m_configuration = configuration;
        m_loaded = now;
        m_hasRefused = false;
        const QSslCertificate certificate = configuration.localCertificate();
        logLine(QStringLiteral("http: tls: certificate read again from %1 (valid until %2)")
                    .arg(m_settings.certFile,
                         certificate.expiryDate().toUTC().toString(Qt::ISODate)));
    } else {
        m_refused = now;
        m_hasRefused = true;
        logLine(QStringLiteral("http: %1; still serving the certificate read before").arg(error));
    }
    return m_configuration;
}

bool TlsContext::read(QSslConfiguration &configuration, QString &error) const
{
    QByteArray certPem;
    QByteArray keyPem;
    if (!readFile("cert_file", m_settings.certFile, certPem, error)
        || !readFile("key_file", m_settings.keyFile, keyPem, error))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())));
    std::unique_ptr<X509, X509Free> leaf(
        PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (chain.isEmpty() || !leaf) {
        error = QStringLiteral("tls_server_config: cert_file %1: no PEM certificate in it")
                    .arg(m_settings.certFile);
        return false;
    }
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        error = QStringLiteral("tls_server_config: key_file %1: no unencrypted PEM private key "
                               "in it")
                    .arg(m_settings.keyFile);
        return false;
    }
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        error = QStringLiteral("tls_server_config: key_file %1 is not the key of cert_file %2")
                    .arg(m_settings.keyFile, m_settings.certFile);
        return false;
    }
    QSslKey privateKey;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
        privateKey = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!privateKey.isNull())
            break;
    }
    if (privateKey.isNull()) // Ed25519 and others Qt does not parse: handed over as OpenSSL's
        privateKey = QSslKey(Qt::HANDLE(key.release()), QSsl::PrivateKey);

    QList<QSslCertificate> authorities;
    if (!m_settings.clientCaFile.isEmpty()) {
        QByteArray caPem;
        if (!readFile("client_ca_file", m_settings.clientCaFile, caPem, error))
            return false;
        authorities = QSslCertificate::fromData(caPem, QSsl::Pem);
        if (authorities.isEmpty()) {
            error = QStringLiteral("tls_server_config: client_ca_file %1: no PEM certificate "
                                   "in it")
                        .arg(m_settings.clientCaFile);
            return false;
        }
    }

    QList<QSslCipher> ciphers;
    for (const QString &name : m_settings.ciphers) {
        const QSslCipher cipher(name);
        if (cipher.isNull()) {
            error = QStringLiteral("tls_server_config: cipher_suites: %1 is not one this "
                                   "machine's OpenSSL offers")
                        .arg(name);
            return false;
        }
        ciphers.append(cipher);
    }

    configuration = QSslConfiguration::defaultConfiguration();
    if (!ciphers.isEmpty())
        configuration.setCiphers(ciphers);
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(privateKey);
    configuration.setProtocol(m_settings.protocol);
    // Only client_ca_file vouches for a client, never the system's authorities.
    configuration.setCaCertificates(authorities);
    switch (m_settings.clientAuth) {
    case ClientAuth::None:
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        break;
    case ClientAuth::Request:
    case ClientAuth::RequireAny:
    case ClientAuth::VerifyIfGiven:
        // Asked for, and whatever comes is judged after the handshake (admits()).
        configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
        break;
    case ClientAuth::RequireAndVerify:
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        break;
    }
    return true;
}

bool TlsContext::admits(const QSslSocket &socket) const
{
    const bool given = !socket.peerCertificate().isNull();
    switch (m_settings.clientAuth) {
    case ClientAuth::None:
    case ClientAuth::Request:
        return true;
    case ClientAuth::RequireAny:
        return given;
    case ClientAuth::VerifyIfGiven:
        return !given || socket.sslHandshakeErrors().isEmpty();
    case ClientAuth::RequireAndVerify:
        return given && socket.sslHandshakeErrors().isEmpty();
    }
    return false;
}

} // namespace service::http
