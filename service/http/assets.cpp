#include "service/httpsink.h"

#include <QFile>

namespace service {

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
    for (const auto &a : assets) {
        if (path != QLatin1String(a.path))
            continue;
        QFile file(QString::fromLatin1(a.resource));
        if (!file.open(QIODevice::ReadOnly))
            break;
        return {200, a.type, file.readAll(), {}, "no-cache"};
    }
    return jsonError(404, QStringLiteral("not found: %1").arg(path));
}

} // namespace service
