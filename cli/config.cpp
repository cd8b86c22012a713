// bmsctl config: the pack's settings as a profile file — save them, compare them, and write them
// as a checked transaction (configset.cpp).

#include "cli/config.h"

#include "cli/commands.h"
#include "cli/statusformat.h"

#include <cstdio>

#include <QDateTime>
#include <QFileInfo>

namespace cli {

namespace config {

    QCommandLineOption timeoutOption()
    {
        return QCommandLineOption(
            QStringLiteral("timeout"),
            QStringLiteral("Wait this long for each reply (default %1).").arg(DefaultTimeoutMs),
            QStringLiteral("MS"));
    }

    int openLink(Link &link, const QString &wanted)
    {
        if (const int status = choosePort(wanted, link.port); status != ExitOk)
            return status;
        return openPort(link.client, link.port);
    }

    int readConfig(Link &link, const QString &command, bms::ConfigRecord &record)
    {
        for (int attempt = 0; attempt <= ReadRetries; ++attempt) {
            const bmslink::BmsClient::Result result = link.client.readConfig(link.timeoutMs);
            if (link.interrupted)
                return ExitFailed;
            if (result.ok()) {
                record = result.reply.configRecord();
                return ExitOk;
            }
            if (result.outcome != bmslink::BmsClient::Outcome::Timeout) {
                error(QStringLiteral("config %1: lost the link to %2")
                          .arg(command, link.port.openName()));
                return ExitNoAdapter;
            }
        }
        error(QStringLiteral("config %1: no valid reply to the configuration read from %2 "
                             "within %3 ms (%4 attempts)")
                  .arg(command, link.port.openName())
                  .arg(link.timeoutMs)
                  .arg(ReadRetries + 1));
        return ExitNoReply;
    }

    bms::Profile profileOf(const Link &link, const bms::ConfigRecord &record, bool backup)
    {
        bms::Profile profile;
        profile.backup = backup;
        profile.savedAt = isoTime(QDateTime::currentDateTime());
        profile.source.port = link.port.openName();
        profile.source.usbSerial = link.port.serialNumber;
        profile.config = record;
        return profile;
    }

    QStringList changeLines(const bms::ConfigRecord &from, const bms::ConfigRecord &to,
                            const QString &format)
    {
        QStringList lines;
        for (bms::ConfigField field : bms::differingFields(from, to))
            lines << format.arg(QLatin1String(bms::profileKey(field)),
                                bms::displayValue(from, field), bms::displayValue(to, field));
        return lines;
    }

    QByteArray linesText(const QStringList &lines)
    {
        return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
    }

    int parseTimeout(CommandLine &cmd, Link &link)
    {
        qint64 timeoutMs = DefaultTimeoutMs;
        if (!cmd.integer(QStringLiteral("timeout"), 1, 600000, timeoutMs))
            return ExitUsage;
        link.timeoutMs = int(timeoutMs);
        return ExitOk;
    }

    bool onePositional(CommandLine &cmd, QString &file)
    {
        const QStringList args = cmd.parser().positionalArguments();
        if (args.size() != 1) {
            error(QStringLiteral("%1: %2 (see bmsctl %1 --help)")
                      .arg(cmd.command(),
                           args.isEmpty() ? QStringLiteral("name the profile FILE")
                                          : QStringLiteral("expected one FILE, got %1")
                                                .arg(args.join(QLatin1Char(' ')))));
            return false;
        }
        file = args.first();
        return true;
    }

} // namespace config

namespace {

    using namespace config;

    int runGet(const QStringList &arguments)
    {
        CommandLine cmd(QStringLiteral("config get"),
                        QStringLiteral("Reads the pack's configuration and writes it as a profile "
                                       "(JSON) to\nstandard output or FILE."));
        QCommandLineParser &p = cmd.parser();
        p.addOption(portOption());
        p.addOption({QStringLiteral("output"),
                     QStringLiteral("Write the profile to FILE instead of standard output (- "
                                    "for standard output); it is there whole or not at all."),
                     QStringLiteral("FILE")});
        p.addOption({QStringLiteral("force"), QStringLiteral("Replace FILE if it exists.")});
        p.addOption(timeoutOption());
        if (const int status = cmd.parse(arguments); status >= 0)
            return status;
        if (!cmd.noArguments())
            return ExitUsage;
        Link link;
        if (const int status = parseTimeout(cmd, link); status != ExitOk)
            return status;
        QString output = p.value(QStringLiteral("output"));
        if (output == StandardStream)
            output.clear();
        const bool force = p.isSet(QStringLiteral("force"));
        // Refused before the pack is asked, so that nothing is read for nothing.
        if (!output.isEmpty() && !force && QFileInfo::exists(output)) {
            error(QStringLiteral("config get: %1 exists; use --force to replace it").arg(output));
            return ExitUsage;
        }

        if (const int status = openLink(link, p.value(QStringLiteral("port"))); status != ExitOk)
            return status;
        bms::ConfigRecord record;
        if (const int status = readConfig(link, QStringLiteral("get"), record); status != ExitOk)
            return status;
        const QByteArray json = bms::profileJson(profileOf(link, record));
        if (output.isEmpty())
            return writeOut(json) ? ExitOk : ExitFailed;

        QString why;
        if (!saveFile(output, json, force, why)) {
            error(QStringLiteral("config get: ") + writeFailure(output, why));
            return ExitFailed;
        }
        note(QStringLiteral("saved the configuration of %1 to %2")
                 .arg(link.port.openName(), output));
        return ExitOk;
    }

    int runDiff(const QStringList &arguments)
    {
        CommandLine cmd(QStringLiteral("config diff"),
                        QStringLiteral("Compares the pack's configuration with a profile, field "
                                       "by field, in the\nfile's units.\nExit status: 0 equal, 1 "
                                       "different, 2 a bad file, 3 no adapter, 4 no reply."));
        cmd.addPositional(QStringLiteral("FILE"),
                          QStringLiteral("The profile (- for standard input)."),
                          QStringLiteral("FILE"));
        QCommandLineParser &p = cmd.parser();
        p.addOption(portOption());
        p.addOption(timeoutOption());
        if (const int status = cmd.parse(arguments); status >= 0)
            return status;
        QString file;
        if (!onePositional(cmd, file))
            return ExitUsage;
        Link link;
        if (const int status = parseTimeout(cmd, link); status != ExitOk)
            return status;
        bms::ProfileRead read;
        if (!loadProfile(QStringLiteral("diff"), file, bms::ProfileUse::Compare, read))
            return ExitUsage;

        if (const int status = openLink(link, p.value(QStringLiteral("port"))); status != ExitOk)
            return status;
        bms::ConfigRecord device;
        if (const int status = readConfig(link, QStringLiteral("diff"), device); status != ExitOk)
            return status;
        const QStringList lines
            = changeLines(device, read.profile.config, QStringLiteral("%1: device %2, file %3"));
        if (lines.isEmpty()) {
            note(QStringLiteral("%1 holds the configuration of %2")
                     .arg(link.port.openName(), fileLabel(file)));
            return ExitOk;
        }
        writeOut(linesText(lines));
        return ExitFailed;
    }

    struct Subcommand
    {
        const char *name;
        const char *summary;
        int (*run)(const QStringList &arguments);
    };

    const Subcommand subcommands[] = {
        {"get", "read the pack's configuration and write it as a profile", runGet},
        {"diff", "compare the pack's configuration with a profile", runDiff},
        {"set", "write a profile to the pack: validated, confirmed, backed up, read back", runSet},
    };

    QByteArray configUsage()
    {
        QByteArray text
            = "Usage: bmsctl config get [--port PORT] [--output FILE [--force]] [--timeout MS]\n"
              "       bmsctl config diff FILE [--port PORT] [--timeout MS]\n"
              "       bmsctl config set FILE [--port PORT] [--dry-run] [--yes] [--timeout MS]\n"
              "       bmsctl config SUBCOMMAND --help\n\n"
              "The pack's settings as a profile file (JSON, values in mV, mA, mAh, °C).\n"
              "A FILE of - is standard output for get, standard input for diff and set\n"
              "(set needs --yes then).\n\n"
              "Subcommands:\n";
        for (const Subcommand &s : subcommands)
            text += QByteArray("  ") + QByteArray(s.name).leftJustified(5) + ' ' + s.summary + '\n';
        return text;
    }

} // namespace

int runConfig(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        std::fputs(configUsage().constData(), stderr);
        return ExitUsage;
    }
    const QString first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("help")) {
        return writeOut(configUsage()) ? ExitOk : ExitFailed;
    }
    for (const Subcommand &s : subcommands) {
        if (first == QLatin1String(s.name))
            return s.run(arguments.mid(1));
    }
    error(QStringLiteral("config: unknown subcommand %1 (see bmsctl config --help)").arg(first));
    return ExitUsage;
}

} // namespace cli
