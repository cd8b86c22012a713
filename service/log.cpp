#include "service/log.h"

#include "bms/jsontext.h"

#include <cstdio>

namespace service {

namespace {

    QString &command()
    {
        static QString name = QStringLiteral("serve");
        return name;
    }

    LogHandler &handler()
    {
        static LogHandler installed;
        return installed;
    }

} // namespace

void setLogCommand(const QString &name)
{
    command() = name;
}

QString logCommand()
{
    return command();
}

void logLine(const QString &text)
{
    // One line in the journal whatever it quotes (a device's serial, a file's key).
    const QString line = command() + QStringLiteral(": ") + bms::printable(text);
    if (handler()) {
        handler()(line);
        return;
    }
    std::fprintf(stderr, "bmsctl: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void setLogHandler(LogHandler replacement)
{
    handler() = std::move(replacement);
}

} // namespace service
