#include "cli/servehttp.h"

#include "cli/common.h"
#include "cli/statusformat.h"
#include "service/http/webconfig.h"
#include "service/httpsink.h"
#include "service/reader.h"
#include "service/storehistory.h"

#include <QDateTime>

namespace cli {

void addHttpOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("listen"),
                      QStringLiteral("Answer HTTP (dashboard, /metrics, /api/v1) on ADDRESS:PORT "
                                     "(default 127.0.0.1:9732; [::1]:PORT for IPv6, :PORT for "
                                     "every address)."),
                      QStringLiteral("ADDRESS:PORT"), QStringLiteral("127.0.0.1:9732")});
    parser.addOption({QStringLiteral("allow-host"),
                      QStringLiteral("Answer requests for the host NAME too (repeatable), e.g. the "
                                     "box's name on the LAN or a reverse proxy's; loopback names "
                                     "and addresses and the box's own addresses always are, any "
                                     "other name gets 421."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("web-config"),
                      QStringLiteral("Read TLS (tls_server_config), the login (basic_auth_users, "
                                     "bcrypt hashes) and the extra answer headers from FILE, a "
                                     "Prometheus exporter web configuration (YAML)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("no-http"), QStringLiteral("Answer no HTTP at all.")});
}

int createHttpSink(const QCommandLineParser &parser, double intervalS,
                   const monitor::RuleChanges &alarmChanges, const QString &storePath,
                   const service::Reader *reader, std::unique_ptr<service::Sink> &sink)
{
    if (parser.isSet(QStringLiteral("no-http"))) {
        if (parser.isSet(QStringLiteral("listen"))) {
            error(QStringLiteral("serve: --listen and --no-http exclude each other"));
            return ExitUsage;
        }
        return -1;
    }
    service::HttpOptions options;
    QString reason;
    if (!service::parseListenAddress(parser.value(QStringLiteral("listen")), options.address,
                                     options.port, reason)) {
        error(QStringLiteral("serve: ") + reason);
        return ExitUsage;
    }
    for (const QString &host : parser.values(QStringLiteral("allow-host"))) {
        if (host.isEmpty() || host.contains(QLatin1Char(':')) || host.contains(QLatin1Char('/'))) {
            error(QStringLiteral("serve: --allow-host %1: a host name without port or scheme, "
                                 "e.g. --allow-host bms.lan")
                      .arg(host));
            return ExitUsage;
        }
        options.allowedHosts.append(host);
    }
    if (parser.isSet(QStringLiteral("web-config"))) {
        service::http::WebConfig web;
        if (!service::http::readWebConfig(parser.value(QStringLiteral("web-config")), web,
                                          reason)) {
            error(QStringLiteral("serve: ") + reason);
            return ExitUsage;
        }
        options.users = web.users;
        options.headers = web.headers;
        options.tls = web.tls;
    }
    options.intervalS = intervalS;
    options.alarmChanges = alarmChanges;
    if (reader) {
        options.activeAlarms = [reader](const QString &packId) {
            return reader->activeAlarms(packId);
        };
        options.health = [reader](const QString &packId) { return reader->health(packId); };
        options.rulesOff = [reader](const QString &packId) { return reader->rulesOff(packId); };
        options.ruleStatus = [reader](const QString &packId) {
            return reader->ruleStatus(packId);
        };
        options.banks = [reader] { return reader->banks(); };
    }
    if (!storePath.isEmpty()) {
        QString why;
        options.history = service::StoreHistory::open(storePath, why);
        // The queries run beside the reader, never on its thread: two at a time, 16 waiting,
        // each step of one at most 5 s.
        if (options.history)
            options.queries = service::StoreQueryPool::open(storePath, 2, 16, 5000, why);
        if (!options.history || !options.queries) {
            options.history.reset();
            note(QStringLiteral("serve: http: cannot read the store (%1): the charts show the "
                                "readings since the start only")
                     .arg(why));
        }
    }
    options.readingJson = [](const service::PackInfo &pack, const service::PackReading &r) {
        const StatusReading reading{QDateTime::fromMSecsSinceEpoch(r.timeMs),
                                    pack.port.openName(), r.record};
        return statusJson(reading).compact();
    };
    auto http = std::make_unique<service::HttpSink>(options);
    if (!http->listen(reason)) {
        error(QStringLiteral("serve: http: %1").arg(reason));
        return ExitUsage;
    }
    // The unspecified address of --listen :PORT takes IPv4 and IPv6 alike.
    const QString host = options.address == QHostAddress(QHostAddress::Any)
        ? QStringLiteral("every address (IPv4 and IPv6)")
        : options.address == QHostAddress(QHostAddress::AnyIPv4)
        ? QStringLiteral("every IPv4 address")
        : options.address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + options.address.toString() + QLatin1Char(']')
        : options.address.toString();
    // A client certificate signed by client_ca_file is a login of its own.
    const bool loginNeeded = !options.users.isEmpty()
        || options.tls.clientAuth == service::http::ClientAuth::RequireAndVerify;
    const bool beyond = service::listensBeyondLoopback(options.address);
    if (beyond && !options.users.isEmpty() && !options.tls.enabled())
        note(QStringLiteral("serve: http: warning: listening on %1, beyond this machine, with a "
                            "login but without TLS: passwords cross the network in the clear "
                            "unless a TLS proxy is in front")
                 .arg(host));
    else if (beyond && !loginNeeded)
        note(QStringLiteral("serve: http: warning: listening on %1, beyond this machine; the "
                            "dashboard and the API have no login, so anyone who reaches it "
                            "reads every pack")
                 .arg(host));
    const QString shown = options.address == QHostAddress(QHostAddress::Any)
            || options.address == QHostAddress(QHostAddress::AnyIPv4)
        ? QStringLiteral("127.0.0.1")
        : options.address == QHostAddress(QHostAddress::AnyIPv6) ? QStringLiteral("[::1]")
                                                                  : host;
    note(QStringLiteral("serve: http: dashboard at %1://%2:%3/")
             .arg(options.tls.enabled() ? QStringLiteral("https") : QStringLiteral("http"), shown)
             .arg(http->serverPort()));
    sink = std::move(http);
    return -1;
}

} // namespace cli
