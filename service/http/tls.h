#pragma once

// TLS for the HTTP side, as the web configuration's tls_server_config describes it: a
// certificate and key from files, read again when they change on disk (a renewal must not need
// a restart), a least protocol version, and what a client certificate must be.

#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QSslSocket;

namespace service::http {

// exporter-toolkit's client_auth_type values, in order of strictness.
enum class ClientAuth {
    None, // NoClientCert
    Request, // RequestClientCert: asked for, not checked
    RequireAny, // RequireAnyClientCert: one must come, not checked
    VerifyIfGiven, // VerifyClientCertIfGiven: none, or one signed by client_ca_file
    RequireAndVerify, // RequireAndVerifyClientCert: one signed by client_ca_file
};

struct TlsSettings
{
    QString certFile; // PEM, the server's certificate first, then its chain; empty: no TLS
    QString keyFile; // PEM, unencrypted
    QString clientCaFile; // PEM, the authorities a client certificate must be signed by
    ClientAuth clientAuth = ClientAuth::None;
    QSsl::SslProtocol protocol = QSsl::TlsV1_2OrLater;
    // OpenSSL's names of the TLS 1.2 cipher suites allowed, in order; empty: OpenSSL's
    // defaults. TLS 1.3 keeps its own, as exporter-toolkit (Go) does.
    QStringList ciphers;
    bool enabled() const { return !certFile.isEmpty(); }
};

// Reads a client_auth_type value; false for a name exporter-toolkit does not know.
bool parseClientAuth(const QString &name, ClientAuth &auth);
// OpenSSL's name of a cipher suite of Go's (exporter-toolkit's cipher_suites), empty for a
// TLS 1.3 suite (not configurable there either); false for a name Go does not know.
bool cipherName(const QString &goName, QString &openssl);

class TlsContext
{
public:
    explicit TlsContext(TlsSettings settings);

    // Reads the files; false with a one-line reason (missing, unreadable, not PEM, a key that
    // is not the certificate's) that names the file.
    bool load(QString &error);

    // The configuration for a connection that has just come. Files changed since the last
    // look are read first; a set that cannot be used keeps the one before, and says so once.
    QSslConfiguration configuration();

    // Whether an encrypted connection's client certificate is what client_auth_type asks for
    // beyond what the handshake itself enforces.
    bool admits(const QSslSocket &socket) const;

private:
    struct Stamp
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        qint64 modifiedNs = -1;
        qint64 changedNs = -1;
        bool operator==(const Stamp &o) const
        {
            return device == o.device && inode == o.inode && size == o.size
                && modifiedNs == o.modifiedNs && changedNs == o.changedNs;
        }
        bool operator!=(const Stamp &o) const { return !(*this == o); }
    };
    struct Stamps
    {
        Stamp cert, key, ca;
        bool operator==(const Stamps &o) const
        {
            return cert == o.cert && key == o.key && ca == o.ca;
        }
    };
    Stamps stamps() const;
    bool read(QSslConfiguration &configuration, QString &error) const;

    TlsSettings m_settings;
    QSslConfiguration m_configuration;
    Stamps m_loaded; // of the files in m_configuration
    Stamps m_refused; // of a set that could not be used, said once
    bool m_hasRefused = false;
};

} // namespace service::http
