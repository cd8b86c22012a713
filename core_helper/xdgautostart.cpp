/*
 * Switches a program's start at login on and off by writing or removing a desktop entry. entryPath
 * turns the name into the file path for both setEnabled and clear, so an entry can be removed only
 * under the name it was written with; a rejected name stops either before the disk is touched.
 * Program paths pass through quoteExec and then escapeValue, names through escapeValue alone.
 */
#include "xdgautostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

// Escapes for the string value type of desktop entries.
QString escapeValue(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The program as one quoted argument of the Exec key, so that no blank or
// reserved character of the path splits it or gets expanded.
QString quoteExec(const QString &program)
{
    // Two layers whose order matters, since a reader undoes the string escapes first and the
    // quoting second. /opt/a$b becomes "/opt/a\$b" here, then "/opt/a\\$b" once escapeValue
    // doubles the backslash. A percent sign is doubled because it would start a field code.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        if (c == QLatin1Char('%')) {
            quoted += QLatin1Char('%');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return escapeValue(quoted);
}

} // namespace

namespace XdgAutostart {

QString directory()
{
    // A relative value is invalid and ignored, as the base directory rules say.
    const QString configHome = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    const QString base = QDir::isAbsolutePath(configHome)
        ? configHome
        : QDir::homePath() + QLatin1String("/.config");
    return QDir::cleanPath(base + QLatin1String("/autostart"));
}

QString entryPath(const QString &name)
{
    // A slash or a dot name could lead out of the autostart folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QChar())) {
        return QString();
    }
    return directory() + QLatin1Char('/') + name + QLatin1String(".desktop");
}

bool setEnabled(const QString &name, const QString &program)
{
    const QString path = entryPath(name);
    if (path.isEmpty() || !QDir().mkpath(directory())) {
        return false;
    }

    // The text goes to a temporary file that replaces the entry only in commit(), so a failed
    // write leaves the old entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    const QString entry = QLatin1String("[Desktop Entry]\n"
                                        "Type=Application\n")
        + QLatin1String("Name=") + escapeValue(name) + QLatin1Char('\n') + QLatin1String("Exec=")
        + quoteExec(program) + QLatin1Char('\n')
        + QLatin1String("X-GNOME-Autostart-enabled=true\n");
    file.write(entry.toUtf8());
    return file.commit();
}

bool clear(const QString &name)
{
    const QString path = entryPath(name);
    if (path.isEmpty()) {
        return false;
    }
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace XdgAutostart
