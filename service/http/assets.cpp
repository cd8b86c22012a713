#include "service/http/encoding.h"
#include "service/httpsink.h"

#include <QFile>
#include <QHash>

namespace service {

// The dashboard's files, compiled in. Each is read, tagged and gzipped once: a browser
// revalidates them on every load ("no-cache") and gets 304 while the program is the same.
HttpSink::Response HttpSink::asset(const QString &path) const
{
    static const struct
    {
        const char *path;
        const char *resource;
        const char *type;
    } assets[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", ":/web/app.css", "text/css; charset=utf-8"},
        {"/dygraph.min.js", ":/web/dygraph.min.js", "text/javascript; charset=utf-8"},
        {"/dygraph.css", ":/web/dygraph.css", "text/css; charset=utf-8"},
    };
    static QHash<QString, Response> ready;
    const auto found = ready.constFind(path);
    if (found != ready.constEnd())
        return *found;
    for (const auto &a : assets) {
        if (path != QLatin1String(a.path))
            continue;
        QFile file(QString::fromLatin1(a.resource));
        if (!file.open(QIODevice::ReadOnly))
            break;
        Response response(200, a.type, file.readAll(), {}, "no-cache");
        response.etag = http::entityTag(response.body);
        response.gzipped = std::make_shared<const QByteArray>(http::gzip(response.body));
        ready.insert(path, response);
        return response;
    }
    return jsonError(404, QStringLiteral("not found: %1").arg(path));
}

} // namespace service
