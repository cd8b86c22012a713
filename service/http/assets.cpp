#include "service/http/encoding.h"
#include "service/httpsink.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

namespace service {

namespace {

    QByteArray resource(const QString &name)
    {
        QFile file(QStringLiteral(":/web/") + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The page's modules, in the order their top levels run (what each uses first). The browser
    // gets them joined into one script, app.js: as separate files they would come six at a time
    // (a browser's connections to one server), a round trip each wave, and on a slow link each
    // round trip is seconds. Every top-level name is unique across the modules, so joined they
    // share one scope; their import lines are left out and their exports are plain declarations.
    QByteArray joinedScript()
    {
        static const char *const modules[] = {"state", "i18n", "dom", "api", "pack",
                                              "alarms", "bank", "health", "energy",
                                              "charts", "cards", "stream", "main"};
        static const QRegularExpression importLine(QStringLiteral("^import [^\\n]*\\n"),
                                                   QRegularExpression::MultilineOption);
        static const QRegularExpression exportWord(QStringLiteral("^export "),
                                                   QRegularExpression::MultilineOption);
        QByteArray out = "\"use strict\";\n";
        for (const char *module : modules) {
            QString text = QString::fromUtf8(resource(QLatin1String(module) + QLatin1String(".js")));
            text.remove(importLine).remove(exportWord);
            out += "// ---- " + QByteArray(module) + ".js\n" + text.toUtf8() + "\n";
        }
        return out;
    }

    // The page with its style sheets in it: a style sheet holds the first paint back, and on a
    // slow link every file asked for is a round trip more.
    QByteArray page()
    {
        QByteArray html = resource(QStringLiteral("index.html"));
        for (const char *sheet : {"dygraph.css", "app.css"}) {
            const QByteArray link = "<link rel=\"stylesheet\" href=\"" + QByteArray(sheet) + "\">";
            html.replace(link, "<style>\n" + resource(QLatin1String(sheet)) + "</style>");
        }
        return html;
    }

    // The page's inline scripts as Content-Security-Policy sources: these may run, no other.
    QByteArray scriptHashes(const QByteArray &html)
    {
        static const QRegularExpression script(
            QStringLiteral("<script>(.*?)</script>"),
            QRegularExpression::DotMatchesEverythingOption);
        QByteArray sources;
        auto it = script.globalMatch(QString::fromUtf8(html));
        while (it.hasNext()) {
            const QByteArray text = it.next().captured(1).toUtf8();
            sources += (sources.isEmpty() ? "'sha256-" : " 'sha256-")
                + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
        }
        return sources;
    }

} // namespace

// The dashboard's files, compiled in under :/web. Each is read, tagged and gzipped once: a
// browser revalidates them on every load ("no-cache") and gets 304 while the program is the
// same. Only a plain file name of a known kind is looked up, so no other resource is reachable.
// The page itself carries the packs as they are now, so that the first cards need no round
// trip of their own: it is made, tagged and compressed for each request.
HttpSink::Response HttpSink::asset(const QString &path) const
{
    if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
        static const QByteArray html = page();
        static const QByteArray scripts = scriptHashes(html);
        QByteArray list = packs().body.trimmed();
        list.replace("</", "<\\/"); // JSON inside a script element cannot end it
        QByteArray body = html;
        body.replace("<script type=\"application/json\" id=\"initial-packs\"></script>",
                     "<script type=\"application/json\" id=\"initial-packs\">" + list
                         + "</script>");
        Response response(200, "text/html; charset=utf-8", body, {}, "no-cache");
        response.revalidate = true;
        response.inlineScripts = scripts;
        return response;
    }
    static const struct
    {
        const char *suffix;
        const char *type;
    } types[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
    };
    static QHash<QString, Response> ready;
    const auto found = ready.constFind(path);
    if (found != ready.constEnd())
        return *found;
    static const QRegularExpression name(QStringLiteral("^/[a-z0-9][a-z0-9.-]*\\z"));
    if (name.match(path).hasMatch()) {
        for (const auto &t : types) {
            if (!path.endsWith(QLatin1String(t.suffix)))
                continue;
            const QByteArray body
                = path == QLatin1String("/app.js") ? joinedScript() : resource(path.mid(1));
            if (body.isEmpty())
                break;
            Response response(200, t.type, body, {}, "no-cache");
            response.etag = http::entityTag(response.body);
            response.gzipped = std::make_shared<const QByteArray>(http::gzip(response.body));
            ready.insert(path, response);
            return response;
        }
    }
    return jsonError(404, QStringLiteral("not found: %1").arg(path));
}

} // namespace service
