#include "service/http/webconfig.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <yaml-cpp/yaml.h>

namespace service::http {

namespace {

    // The headers exporter-toolkit lets a web config set.
    const char *const allowedHeaders[] = {
        "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options",
        "X-XSS-Protection", "Content-Security-Policy",
    };

    bool isBcrypt(const QByteArray &hash)
    {
        return hash.size() == 60
            && (hash.startsWith("$2a$") || hash.startsWith("$2b$") || hash.startsWith("$2y$"));
    }

    bool noControl(const std::string &text)
    {
        for (const char c : text) {
            if (uchar(c) < 0x20 || uchar(c) == 0x7f)
                return false;
        }
        return true;
    }

    QSsl::SslProtocol protocolOf(const std::string &min, const std::string &max, QString &error)
    {
        const auto known = [](const std::string &v) {
            return v == "TLS10" || v == "TLS11" || v == "TLS12" || v == "TLS13";
        };
        for (const std::string *v : {&min, &max}) {
            if (!v->empty() && !known(*v)) {
                error = QStringLiteral("tls_server_config: %1 is not a TLS version (TLS12 or "
                                       "TLS13)")
                            .arg(QString::fromStdString(*v));
                return QSsl::UnknownProtocol;
            }
        }
        if (min == "TLS10" || min == "TLS11") {
            error = QStringLiteral("tls_server_config: min_version %1: TLS 1.2 is the least "
                                   "served (TLS12 or TLS13)")
                        .arg(QString::fromStdString(min));
            return QSsl::UnknownProtocol;
        }
        const bool only13 = min == "TLS13";
        if (max == "TLS10" || max == "TLS11" || (only13 && max == "TLS12")) {
            error = QStringLiteral("tls_server_config: max_version %1 is below min_version "
                                   "(TLS 1.2 is the least served)")
                        .arg(QString::fromStdString(max));
            return QSsl::UnknownProtocol;
        }
        if (only13)
            return QSsl::TlsV1_3OrLater;
        return max == "TLS12" ? QSsl::TlsV1_2 : QSsl::TlsV1_2OrLater;
    }

    // tls_server_config; false with a reason in `error`.
    bool readTls(const YAML::Node &node, const QDir &base, TlsSettings &tls, QString &error)
    {
        std::string min;
        std::string max;
        const auto file = [&](const YAML::Node &value) {
            return base.filePath(QString::fromStdString(value.as<std::string>()));
        };
        for (const auto &entry : node) {
            const std::string key = entry.first.as<std::string>();
            const YAML::Node &value = entry.second;
            if (key == "cert_file") {
                tls.certFile = file(value);
            } else if (key == "key_file") {
                tls.keyFile = file(value);
            } else if (key == "client_ca_file") {
                tls.clientCaFile = file(value);
            } else if (key == "client_auth_type") {
                const QString name = QString::fromStdString(value.as<std::string>());
                if (!parseClientAuth(name, tls.clientAuth)) {
                    error = QStringLiteral("tls_server_config: client_auth_type %1: one of "
                                           "NoClientCert, RequestClientCert, "
                                           "RequireAnyClientCert, VerifyClientCertIfGiven, "
                                           "RequireAndVerifyClientCert")
                                .arg(name);
                    return false;
                }
            } else if (key == "cipher_suites") {
                if (!value.IsSequence()) {
                    error = QStringLiteral("tls_server_config: cipher_suites: expected a list "
                                           "of names such as "
                                           "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
                    return false;
                }
                for (const auto &item : value) {
                    const QString name = QString::fromStdString(item.as<std::string>());
                    QString openssl;
                    if (!cipherName(name, openssl)) {
                        error = QStringLiteral("tls_server_config: cipher_suites: %1 is not a "
                                               "cipher suite name of Go's crypto/tls")
                                    .arg(name);
                        return false;
                    }
                    if (!openssl.isEmpty())
                        tls.ciphers.append(openssl);
                }
            } else if (key == "min_version") {
                min = value.as<std::string>();
            } else if (key == "max_version") {
                max = value.as<std::string>();
            } else {
                error = QStringLiteral("tls_server_config: %1 is not served here (cert_file, "
                                       "key_file, client_auth_type, client_ca_file, "
                                       "min_version, max_version, cipher_suites are)")
                            .arg(QString::fromStdString(key));
                return false;
            }
        }
        tls.protocol = protocolOf(min, max, error);
        if (tls.protocol == QSsl::UnknownProtocol)
            return false;
        if (tls.certFile.isEmpty() || tls.keyFile.isEmpty()) {
            error = QStringLiteral("tls_server_config: cert_file and key_file are both needed");
            return false;
        }
        const bool verifies = tls.clientAuth == ClientAuth::VerifyIfGiven
            || tls.clientAuth == ClientAuth::RequireAndVerify;
        if (verifies && tls.clientCaFile.isEmpty()) {
            error = QStringLiteral("tls_server_config: client_auth_type %1 needs "
                                   "client_ca_file, the authority that signs the clients' "
                                   "certificates")
                        .arg(tls.clientAuth == ClientAuth::VerifyIfGiven
                                 ? QStringLiteral("VerifyClientCertIfGiven")
                                 : QStringLiteral("RequireAndVerifyClientCert"));
            return false;
        }
        return true;
    }

} // namespace

bool readWebConfig(const QString &path, WebConfig &config, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("--web-config %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = file.read(1024 * 1024);
    const auto fail = [&](const QString &why) {
        error = QStringLiteral("--web-config %1: %2").arg(path, why);
        return false;
    };
    YAML::Node root;
    try {
        root = YAML::Load(text.toStdString());
    } catch (const YAML::Exception &e) {
        return fail(QStringLiteral("not YAML (line %1: %2)")
                        .arg(e.mark.line + 1)
                        .arg(QString::fromStdString(e.msg)));
    }
    config = WebConfig();
    if (root.IsNull())
        return true; // all commented out: no login, as without the file
    if (!root.IsMap())
        return fail(QStringLiteral("expected keys such as basic_auth_users"));
    try {
        for (const auto &entry : root) {
            const std::string key = entry.first.as<std::string>();
            const YAML::Node &value = entry.second;
            if (key == "basic_auth_users") {
                if (value.IsNull())
                    continue;
                if (!value.IsMap())
                    return fail(QStringLiteral("basic_auth_users: expected USER: BCRYPT-HASH"));
                for (const auto &user : value) {
                    const QString name = QString::fromStdString(user.first.as<std::string>());
                    const QByteArray hash = QByteArray::fromStdString(user.second.as<std::string>());
                    if (name.isEmpty() || name.contains(QLatin1Char(':')))
                        return fail(QStringLiteral("basic_auth_users: a user name may not be "
                                                   "empty or hold a colon"));
                    if (!isBcrypt(hash))
                        return fail(QStringLiteral("basic_auth_users: %1: not a bcrypt hash "
                                                   "(make one with htpasswd -nBC 10 %1)")
                                        .arg(name));
                    config.users.insert(name, hash);
                }
            } else if (key == "http_server_config") {
                if (value.IsNull())
                    continue;
                for (const auto &item : value) {
                    const std::string name = item.first.as<std::string>();
                    if (name == "http2")
                        continue; // HTTP/1.1 only here; exporter-toolkit's default is harmless
                    if (name != "headers")
                        return fail(QStringLiteral("http_server_config: unknown key %1")
                                        .arg(QString::fromStdString(name)));
                    for (const auto &header : item.second) {
                        const std::string field = header.first.as<std::string>();
                        const std::string content = header.second.as<std::string>();
                        bool allowed = false;
                        for (const char *known : allowedHeaders)
                            allowed = allowed || strcasecmp(known, field.c_str()) == 0;
                        if (!allowed)
                            return fail(QStringLiteral("http_server_config.headers: %1 cannot "
                                                       "be set here")
                                            .arg(QString::fromStdString(field)));
                        if (!noControl(content))
                            return fail(QStringLiteral("http_server_config.headers: %1: a "
                                                       "control character in the value")
                                            .arg(QString::fromStdString(field)));
                        config.headers.append({QByteArray::fromStdString(field),
                                               QByteArray::fromStdString(content)});
                    }
                }
            } else if (key == "tls_server_config") {
                if (value.IsNull())
                    continue;
                if (!value.IsMap())
                    return fail(QStringLiteral("tls_server_config: expected cert_file, "
                                               "key_file and more keys"));
                QString why;
                if (!readTls(value, QFileInfo(path).absoluteDir(), config.tls, why))
                    return fail(why);
            } else {
                return fail(QStringLiteral("unknown key %1").arg(QString::fromStdString(key)));
            }
        }
    } catch (const YAML::Exception &e) {
        return fail(QStringLiteral("line %1: %2")
                        .arg(e.mark.line + 1)
                        .arg(QString::fromStdString(e.msg)));
    }
    return true;
}

bool bcryptMatches(const QByteArray &password, const QByteArray &hash)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *result = crypt_r(password.constData(), hash.constData(), data.get());
    if (!result || result[0] == '*')
        return false;
    const size_t length = std::strlen(result);
    if (length != size_t(hash.size()))
        return false;
    // Compared in constant time: how much of a guess is right must not show in the time taken.
    unsigned char differ = 0;
    for (size_t i = 0; i < length; ++i)
        differ |= uchar(result[i]) ^ uchar(hash[qsizetype(i)]);
    return differ == 0;
}

} // namespace service::http
