#include "service/http/encoding.h"
#include "service/httpsink.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

namespace service {

// The dashboard's files, compiled in under :/web. Each is read, tagged and gzipped once: a
// browser revalidates them on every load ("no-cache") and gets 304 while the program is the
// same. Only a plain file name of a known kind is looked up, so no other resource is reachable.
HttpSink::Response HttpSink::asset(const QString &path) const
{
    static const struct
    {
        const char *suffix;
        const char *type;
    } types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
    };
    static QHash<QString, Response> ready;
    const auto found = ready.constFind(path);
    if (found != ready.constEnd())
        return *found;
    static const QRegularExpression name(QStringLiteral("^/[a-z0-9][a-z0-9.-]*\\z"));
    const QString file = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
    if (name.match(file).hasMatch()) {
        for (const auto &t : types) {
            if (!file.endsWith(QLatin1String(t.suffix)))
                continue;
            QFile resource(QStringLiteral(":/web") + file);
            if (!resource.open(QIODevice::ReadOnly))
                break;
            Response response(200, t.type, resource.readAll(), {}, "no-cache");
            response.etag = http::entityTag(response.body);
            response.gzipped = std::make_shared<const QByteArray>(http::gzip(response.body));
            ready.insert(path, response);
            return response;
        }
    }
    return jsonError(404, QStringLiteral("not found: %1").arg(path));
}

} // namespace service
