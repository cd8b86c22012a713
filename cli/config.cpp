// bmsctl config: the pack's settings as a profile file — save them, compare them, and write them
// as a checked transaction (validate, read, show, confirm, back up, write, read back, log).

#include "bms/profile.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/statusformat.h"

#include <cstdio>
#include <optional>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSaveFile>

namespace cli {

namespace {

    constexpr int DefaultTimeoutMs = 1000;
    // Reads are safe to repeat; a write is sent once.
    constexpr int ReadRetries = 1;

    QCommandLineOption timeoutOption()
    {
        return QCommandLineOption(
            QStringLiteral("timeout"),
            QStringLiteral("Wait this long for each reply (default %1).").arg(DefaultTimeoutMs),
            QStringLiteral("MS"));
    }

    // Files the user did not name live here; Qt 6.4 has no state location of its own.
    QString stateDir()
    {
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString base = env.value(QStringLiteral("XDG_STATE_HOME"));
        // XDG base directories must be absolute: a relative one is ignored.
        if (base.isEmpty() || QDir::isRelativePath(base))
            base = QDir::homePath() + QStringLiteral("/.local/state");
        return base + QStringLiteral("/bmstool");
    }

    // Creates every missing folder of `path` readable by its owner alone: backups show how a
    // pack is protected.
    bool makePrivateDir(const QString &path, QString &why)
    {
        const QString clean = QDir::cleanPath(QDir(path).absolutePath());
        const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString current;
        for (const QString &part : parts) {
            current += QLatin1Char('/') + part;
            const QFileInfo info(current);
            if (info.isDir())
                continue;
            if (info.exists()
                || !QDir().mkdir(current, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
                why = QStringLiteral("cannot create the folder %1").arg(current);
                return false;
            }
        }
        return true;
    }

    QByteArray hexBytes(const QByteArray &bytes)
    {
        return bytes.toHex(' ').toUpper();
    }

    // For a command line a user can paste into a POSIX shell.
    QString shellQuoted(const QString &text)
    {
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
        if (plain.match(text).hasMatch())
            return text;
        QString quoted = text;
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }

    bool readFile(const QString &path, QByteArray &text)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
            return false;
        }
        text = file.readAll();
        return true;
    }

    // The profile in `path`; prints its problems, one line each, when there are any.
    bool loadProfile(const QString &command, const QString &path, bms::ProfileUse use,
                     bms::Profile &profile, QStringList *problems = nullptr)
    {
        QByteArray text;
        if (!readFile(path, text)) {
            if (problems)
                *problems << QStringLiteral("cannot read the file");
            return false;
        }
        const bms::ProfileRead read = bms::readProfile(text, use);
        if (read.ok()) {
            profile = read.profile;
            return true;
        }
        for (const QString &problem : read.problems)
            error(QStringLiteral("%1: %2").arg(path, problem));
        error(QStringLiteral("config %1: %2 is not a profile bmsctl can use (%3 %4); nothing "
                             "was sent")
                  .arg(command, path)
                  .arg(read.problems.size())
                  .arg(read.problems.size() == 1 ? QStringLiteral("problem")
                                                 : QStringLiteral("problems")));
        if (problems)
            *problems = read.problems;
        return false;
    }

    struct Link
    {
        SerialPortEntry port;
        bmslink::BmsClient client;
        int timeoutMs = DefaultTimeoutMs;
    };

    int openLink(Link &link, const QString &wanted)
    {
        if (const int status = choosePort(wanted, link.port); status != ExitOk)
            return status;
        return openPort(link.client, link.port);
    }

    // Reads the configuration, asking again once when no valid reply comes.
    int readConfig(Link &link, const QString &command, bms::ConfigRecord &record)
    {
        for (int attempt = 0; attempt <= ReadRetries; ++attempt) {
            const bmslink::BmsClient::Result result = link.client.readConfig(link.timeoutMs);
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

    bms::Profile profileOf(const Link &link, const bms::ConfigRecord &record)
    {
        bms::Profile profile;
        profile.savedAt = isoTime(QDateTime::currentDateTime());
        profile.source.port = link.port.openName();
        profile.source.usbSerial = link.port.serialNumber;
        profile.config = record;
        return profile;
    }

    // "overvoltage_mv: 4200 mV -> 4150 mV", one line per field that differs.
    QStringList changeLines(const bms::ConfigRecord &from, const bms::ConfigRecord &to,
                            const QString &format)
    {
        QStringList lines;
        for (bms::ConfigField field : bms::differingFields(from, to))
            lines << format.arg(QLatin1String(bms::profileKey(field)),
                                bms::displayValue(from, field), bms::displayValue(to, field));
        return lines;
    }

    void printLines(const QStringList &lines)
    {
        writeOut(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    int parseTimeout(CommandLine &cmd, Link &link)
    {
        qint64 timeoutMs = DefaultTimeoutMs;
        if (!cmd.integer(QStringLiteral("timeout"), 1, 600000, timeoutMs))
            return ExitUsage;
        link.timeoutMs = int(timeoutMs);
        return ExitOk;
    }

    // The single FILE argument of diff and set.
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

    int runGet(const QStringList &arguments)
    {
        CommandLine cmd(QStringLiteral("config get"),
                        QStringLiteral("Reads the pack's configuration and writes it as a profile "
                                       "(JSON) to standard output or FILE."));
        QCommandLineParser &p = cmd.parser();
        p.addOption(portOption());
        p.addOption({QStringLiteral("output"),
                     QStringLiteral("Write the profile to FILE instead of standard output."),
                     QStringLiteral("FILE")});
        p.addOption({QStringLiteral("force"), QStringLiteral("Replace FILE if it exists.")});
        p.addOption(timeoutOption());
        if (const int status = cmd.parse(arguments); status >= 0)
            return status;
        if (!p.positionalArguments().isEmpty()) {
            error(QStringLiteral("config get: unexpected argument %1")
                      .arg(p.positionalArguments().first()));
            return ExitUsage;
        }
        Link link;
        if (const int status = parseTimeout(cmd, link); status != ExitOk)
            return status;
        const QString output = p.value(QStringLiteral("output"));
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
        if (output.isEmpty()) {
            writeOut(json);
            return ExitOk;
        }

        bool written = false;
        QString why;
        if (force) {
            QSaveFile file(output);
            written = file.open(QIODevice::WriteOnly) && file.write(json) == json.size()
                && file.commit();
            why = file.errorString();
        } else {
            // NewOnly: a file that appeared since the check above is still not overwritten.
            QFile file(output);
            written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
                && file.write(json) == json.size() && file.flush();
            why = file.errorString();
        }
        if (!written) {
            error(QStringLiteral("config get: cannot write %1: %2").arg(output, why));
            return ExitUsage;
        }
        note(QStringLiteral("saved the configuration of %1 to %2")
                 .arg(link.port.openName(), output));
        return ExitOk;
    }

    int runDiff(const QStringList &arguments)
    {
        CommandLine cmd(QStringLiteral("config diff"),
                        QStringLiteral("Compares the pack's configuration with a profile, field "
                                       "by field, in the file's units.\nExit status: 0 equal, 1 "
                                       "different, 2 a bad file, 3 no adapter, 4 no reply."));
        cmd.addPositional(QStringLiteral("FILE"), QStringLiteral("The profile."),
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
        bms::Profile profile;
        if (!loadProfile(QStringLiteral("diff"), file, bms::ProfileUse::Compare, profile))
            return ExitUsage;

        if (const int status = openLink(link, p.value(QStringLiteral("port"))); status != ExitOk)
            return status;
        bms::ConfigRecord device;
        if (const int status = readConfig(link, QStringLiteral("diff"), device); status != ExitOk)
            return status;
        const QStringList lines
            = changeLines(device, profile.config, QStringLiteral("%1: device %2, file %3"));
        if (lines.isEmpty()) {
            note(
                QStringLiteral("%1 holds the configuration of %2").arg(link.port.openName(), file));
            return ExitOk;
        }
        printLines(lines);
        return ExitFailed;
    }

    // One config set from the file's reading to its outcome; whatever happens, finish() logs it.
    class Transaction
    {
    public:
        QString file;
        QString portSpec;
        const SerialPortEntry *port = nullptr;
        std::optional<bms::ConfigRecord> before, requested, after;
        QString backup;
        QStringList problems;

        int finish(const char *outcome, int status)
        {
            appendAudit(QLatin1String(outcome));
            return status;
        }

    private:
        static QByteArray record(const std::optional<bms::ConfigRecord> &r)
        {
            return r ? bms::configJson(*r) : QByteArray("null");
        }

        static QJsonValue text(const QString &s)
        {
            return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
        }

        void appendAudit(const QString &outcome)
        {
            OrderedJson line;
            line.add(QStringLiteral("time"), isoTime(QDateTime::currentDateTime()))
                .add(QStringLiteral("port"), text(port ? port->openName() : portSpec))
                .add(QStringLiteral("usb_serial"), text(port ? port->serialNumber : QString()))
                .add(QStringLiteral("file"), QFileInfo(file).absoluteFilePath())
                .addRaw(QStringLiteral("before"), record(before))
                .addRaw(QStringLiteral("requested"), record(requested))
                .addRaw(QStringLiteral("after"), record(after))
                .add(QStringLiteral("outcome"), outcome)
                .add(QStringLiteral("backup"), text(backup));
            if (!problems.isEmpty())
                line.add(QStringLiteral("problems"), QJsonValue::fromVariant(problems));

            const QString dir = stateDir();
            const QString path = dir + QStringLiteral("/audit.jsonl");
            QString why;
            QFile log(path);
            if (!makePrivateDir(dir, why)) {
                error(QStringLiteral("config set: cannot log this attempt: %1").arg(why));
                return;
            }
            const QByteArray bytes = line.compact() + '\n';
            if (!log.open(QIODevice::WriteOnly | QIODevice::Append)
                || log.write(bytes) != bytes.size() || !log.flush())
                error(QStringLiteral("config set: cannot log this attempt in %1: %2")
                          .arg(path, log.errorString()));
        }
    };

    // The pack in a file name: its USB serial number, else its port name, in safe characters.
    QString packName(const SerialPortEntry &port)
    {
        QString name = port.serialNumber;
        if (name.isEmpty()) {
            name = port.openName();
            if (name.startsWith(QLatin1String("/dev/")))
                name.remove(0, 5);
        }
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
        while (name.startsWith(QLatin1Char('.')))
            name[0] = QLatin1Char('_');
        return name.isEmpty() ? QStringLiteral("pack") : name;
    }

    // Saves `profile` under the backups folder in a file of its own; never replaces one.
    bool writeBackup(const bms::Profile &profile, const SerialPortEntry &port, QString &path,
                     QString &why)
    {
        const QString dir = stateDir() + QStringLiteral("/backups");
        if (!makePrivateDir(dir, why))
            return false;
        const QString stem = dir + QLatin1Char('/')
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
            + QLatin1Char('-') + packName(port);
        const QByteArray json = bms::profileJson(profile);
        for (int n = 1; n < 1000; ++n) {
            path = stem + (n > 1 ? QStringLiteral("-%1").arg(n) : QString())
                + QStringLiteral(".json");
            if (QFileInfo::exists(path))
                continue;
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                if (QFileInfo::exists(path))
                    continue; // taken since the look
                why = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
                return false;
            }
            if (file.write(json) != json.size() || !file.flush()) {
                why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
                file.close();
                file.remove();
                return false;
            }
            return true;
        }
        why = QStringLiteral("no free backup name at %1").arg(stem);
        return false;
    }

    bool confirmed(const QString &question)
    {
        std::fprintf(stderr, "bmsctl: %s [y/N] ", question.toLocal8Bit().constData());
        std::fflush(stderr);
        char answer[64] = {};
        if (!std::fgets(answer, sizeof answer, stdin))
            return false;
        const QString text = QString::fromLocal8Bit(answer).trimmed().toLower();
        return text == QLatin1String("y") || text == QLatin1String("yes");
    }

    int runSet(const QStringList &arguments)
    {
        CommandLine cmd(
            QStringLiteral("config set"),
            QStringLiteral(
                "Writes a profile to the pack as a checked transaction: the whole file is "
                "validated first, the pack's configuration is read and the differences shown, "
                "a write is confirmed on the terminal (or by --yes), the current configuration "
                "is saved under $XDG_STATE_HOME/bmstool/backups/, and after the write the "
                "configuration is read back and compared. Every attempt is logged in "
                "$XDG_STATE_HOME/bmstool/audit.jsonl.\nExit status: 0 confirmed or nothing to "
                "change, 1 refused, not applied, applied otherwise or not confirmed, 2 a bad "
                "file or no confirmation possible, 3 no adapter, 4 no reply (after a write: "
                "unknown whether it was applied)."));
        cmd.addPositional(QStringLiteral("FILE"), QStringLiteral("The profile to write."),
                          QStringLiteral("FILE"));
        QCommandLineParser &p = cmd.parser();
        p.addOption(portOption());
        p.addOption({QStringLiteral("dry-run"),
                     QStringLiteral("Validate, read and show the differences and the write "
                                    "frame in hex; send nothing.")});
        p.addOption({QStringLiteral("yes"),
                     QStringLiteral("Write without asking (required without a terminal).")});
        p.addOption(timeoutOption());
        if (const int status = cmd.parse(arguments); status >= 0)
            return status;
        Transaction tx;
        if (!onePositional(cmd, tx.file))
            return ExitUsage;
        Link link;
        if (const int status = parseTimeout(cmd, link); status != ExitOk)
            return status;
        tx.portSpec = p.value(QStringLiteral("port"));
        const bool dryRun = p.isSet(QStringLiteral("dry-run"));
        // A dry run is no attempt: it is not logged.
        const auto done = [&](const char *outcome, int status) {
            return dryRun ? status : tx.finish(outcome, status);
        };

        bms::Profile profile;
        if (!loadProfile(QStringLiteral("set"), tx.file, bms::ProfileUse::Write, profile,
                         &tx.problems))
            return done("invalid-profile", ExitUsage);
        tx.requested = profile.config;

        if (const int status = openLink(link, tx.portSpec); status != ExitOk)
            return done("no-adapter", status);
        tx.port = &link.port;
        const QString where = link.port.openName();
        bms::ConfigRecord current;
        if (const int status = readConfig(link, QStringLiteral("set"), current); status != ExitOk) {
            error(QStringLiteral("config set: nothing was written"));
            return done(status == ExitNoReply ? "no-reply" : "link-lost", status);
        }
        tx.before = current;

        const QStringList changes
            = changeLines(current, profile.config, QStringLiteral("%1: %2 -> %3"));
        if (changes.isEmpty()) {
            note(QStringLiteral("nothing to change: %1 already holds the configuration of %2")
                     .arg(where, tx.file));
            tx.after = current;
            return done("unchanged", ExitOk);
        }
        printLines(changes);
        const QByteArray frame
            = bms::buildConfigFrame(profile.config, bms::FunctionWrite, bms::RegisterWrite);
        if (dryRun) {
            writeOut("write frame: " + hexBytes(frame) + '\n');
            note(QStringLiteral("dry run: nothing was sent"));
            return ExitOk;
        }
        const QString question
            = QStringLiteral("write %1 %2 to %3?")
                  .arg(changes.size())
                  .arg(changes.size() == 1 ? QStringLiteral("change") : QStringLiteral("changes"))
                  .arg(where);
        if (!p.isSet(QStringLiteral("yes"))) {
            if (!stdinIsTerminal()) {
                error(QStringLiteral("config set: no terminal to confirm the write; run again "
                                     "with --yes to write without asking (nothing was "
                                     "written)"));
                return done("not-confirmed", ExitUsage);
            }
            if (!confirmed(question)) {
                error(QStringLiteral("config set: not confirmed; nothing was written"));
                return done("not-confirmed", ExitFailed);
            }
        }

        QString why;
        if (!writeBackup(profileOf(link, current), link.port, tx.backup, why)) {
            tx.backup.clear();
            error(QStringLiteral("config set: no backup, so no write: %1").arg(why));
            return done("backup-failed", ExitFailed);
        }
        note(QStringLiteral("backup of the current configuration: %1").arg(tx.backup));
        const QString restore = QStringLiteral("bmsctl config set %1 --port %2")
                                    .arg(shellQuoted(tx.backup), shellQuoted(where));
        const auto unknown = [&](const char *outcome, int status) {
            error(QStringLiteral("config set: unknown — the write may or may not have been "
                                 "applied; the configuration before it is in %1; to restore "
                                 "it: %2")
                      .arg(tx.backup, restore));
            return done(outcome, status);
        };

        const bmslink::BmsClient::Result ack = link.client.writeConfig(frame, link.timeoutMs);
        if (ack.outcome == bmslink::BmsClient::Outcome::Reply && ack.reply.status != 0) {
            error(QStringLiteral("config set: the BMS refused the configuration (status %1); "
                                 "it keeps its settings")
                      .arg(ack.reply.status));
            return done("refused", ExitFailed);
        }
        if (ack.outcome == bmslink::BmsClient::Outcome::Timeout) {
            note(QStringLiteral("no acknowledgement within %1 ms; reading the configuration "
                                "back to see what the BMS holds")
                     .arg(link.timeoutMs));
        } else if (!ack.ok()) {
            error(QStringLiteral("config set: lost the link to %1 during the write").arg(where));
            return unknown("link-lost", ExitNoAdapter);
        }

        bms::ConfigRecord readBack;
        for (int attempt = 0; attempt <= ReadRetries; ++attempt) {
            const bmslink::BmsClient::Result result = link.client.readConfig(link.timeoutMs);
            if (result.ok()) {
                readBack = result.reply.configRecord();
                tx.after = readBack;
                break;
            }
            if (result.outcome != bmslink::BmsClient::Outcome::Timeout) {
                error(QStringLiteral("config set: lost the link to %1 before the read-back")
                          .arg(where));
                return unknown("link-lost", ExitNoAdapter);
            }
        }
        if (!tx.after) {
            error(QStringLiteral("config set: no reply to the read-back from %1").arg(where));
            return unknown("unknown", ExitNoReply);
        }
        if (readBack == profile.config) {
            note(QStringLiteral("confirmed: %1 holds the configuration of %2").arg(where, tx.file));
            return done("confirmed", ExitOk);
        }
        if (readBack == current) {
            error(QStringLiteral("config set: not applied: %1 still holds its previous "
                                 "configuration")
                      .arg(where));
            return done("not-applied", ExitFailed);
        }
        const QStringList wrong
            = changeLines(profile.config, readBack, QStringLiteral("%1: requested %2, holds %3"));
        error(QStringLiteral("config set: %1 holds other values than requested in %2 %3:")
                  .arg(where)
                  .arg(wrong.size())
                  .arg(wrong.size() == 1 ? QStringLiteral("field") : QStringLiteral("fields")));
        for (const QString &line : wrong)
            error(QStringLiteral("  ") + line);
        error(QStringLiteral("config set: the configuration before the write is in %1; to "
                             "restore it: %2")
                  .arg(tx.backup, restore));
        return done("mismatch", ExitFailed);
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

    void printConfigUsage(FILE *to)
    {
        std::fprintf(to,
                     "Usage: bmsctl config get [--port PORT] [--output FILE [--force]]\n"
                     "       bmsctl config diff FILE [--port PORT]\n"
                     "       bmsctl config set FILE [--port PORT] [--dry-run] [--yes]\n"
                     "       bmsctl config SUBCOMMAND --help\n\n"
                     "The pack's settings as a profile file (JSON, values in mV, mA, mAh, °C).\n\n"
                     "Subcommands:\n");
        for (const Subcommand &s : subcommands)
            std::fprintf(to, "  %-5s %s\n", s.name, s.summary);
        std::fflush(to);
    }

} // namespace

int runConfig(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        printConfigUsage(stderr);
        return ExitUsage;
    }
    const QString first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("help")) {
        printConfigUsage(stdout);
        return ExitOk;
    }
    for (const Subcommand &s : subcommands) {
        if (first == QLatin1String(s.name))
            return s.run(arguments.mid(1));
    }
    error(QStringLiteral("config: unknown subcommand %1 (see bmsctl config --help)").arg(first));
    return ExitUsage;
}

} // namespace cli
