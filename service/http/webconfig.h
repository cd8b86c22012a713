#pragma once

// The web configuration file of the Prometheus exporters (exporter-toolkit's YAML), so that a
// user reuses the file and the htpasswd habits they have: tls_server_config, basic_auth_users
// with bcrypt hashes, http_server_config.headers.

#include "service/http/tls.h"

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVector>

namespace service::http {

struct WebConfig
{
    // User name -> bcrypt hash ($2a$, $2b$ or $2y$). Empty: no login.
    QMap<QString, QByteArray> users;
    // Fields added to every answer.
    QVector<QPair<QByteArray, QByteArray>> headers;
    // Files named relative to the web configuration's folder, as exporter-toolkit reads them.
    TlsSettings tls;
};

// Reads the file; false with a one-line reason naming the key at fault.
bool readWebConfig(const QString &path, WebConfig &config, QString &error);

// Whether `password` matches the bcrypt `hash` (libcrypt's crypt_r); slow by design: never call
// it on the reader's thread.
bool bcryptMatches(const QByteArray &password, const QByteArray &hash);

} // namespace service::http
