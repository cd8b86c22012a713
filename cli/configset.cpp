// bmsctl config set: a profile written to the pack as a checked transaction (validate, read,
// show, confirm, back up, write, read back), every attempt logged.

#include "cli/config.h"
#include "cli/endsignals.h"
#include "cli/statusformat.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSocketNotifier>

namespace cli::config {

namespace {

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

    // One config set from the file's reading to its outcome; whatever happens, finish() logs it.
    class Transaction
    {
    public:
        QString stateDir;
        QString file;
        QString portSpec;
        const SerialPortEntry *port = nullptr;
        std::optional<bms::ConfigRecord> before, requested, after;
        // What the pack answered to the write: empty while no write went out, "none" when no
        // answer came, else "accepted (status 0)" or "refused (status N)".
        QString acknowledgement;
        QString backup;
        QStringList problems;
        QStringList outsideWriteRanges;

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
                .add(QStringLiteral("file"),
                     file == StandardStream ? file : QFileInfo(file).absoluteFilePath())
                .addRaw(QStringLiteral("before"), record(before))
                .addRaw(QStringLiteral("requested"), record(requested))
                .addRaw(QStringLiteral("after"), record(after))
                .add(QStringLiteral("acknowledgement"), text(acknowledgement))
                .add(QStringLiteral("outcome"), outcome)
                .add(QStringLiteral("backup"), text(backup));
            if (!problems.isEmpty())
                line.add(QStringLiteral("problems"), QJsonValue::fromVariant(problems));
            if (!outsideWriteRanges.isEmpty())
                line.add(QStringLiteral("outside_write_ranges"),
                         QJsonValue::fromVariant(outsideWriteRanges));

            const QString path = stateDir + QStringLiteral("/audit.jsonl");
            QString why;
            QFile log(path);
            if (!makePrivateDir(stateDir, why)) {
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

    enum class Answer { Yes, No, Interrupted };

    // Asks on the terminal and waits for a line typed after the question; a signal or the end
    // of the input is no answer, so no write.
    Answer ask(const QString &question, EndSignals &endSignals)
    {
        // Keys pressed before the differences could be read confirm nothing.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        std::fprintf(stderr, "bmsctl: %s [y/N] ", question.toLocal8Bit().constData());
        std::fflush(stderr);

        QEventLoop loop;
        QByteArray line;
        bool ended = false;
        bool interrupted = false;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
            char bytes[256];
            const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            if (got <= 0)
                ended = true;
            else
                line.append(bytes, got);
            if (ended || line.contains('\n'))
                loop.quit();
        });
        QObject::connect(&endSignals, &EndSignals::received, &loop, [&] {
            interrupted = true;
            loop.quit();
        });
        loop.exec();
        if (interrupted || ended) {
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        if (interrupted)
            return Answer::Interrupted;
        const QString text
            = QString::fromLocal8Bit(line.left(int(line.indexOf('\n')))).trimmed().toLower();
        return text == QLatin1String("y") || text == QLatin1String("yes") ? Answer::Yes
                                                                          : Answer::No;
    }

    // "cycle_count" from "config.cycle_count: 6000 is outside ...".
    QString problemKey(const QString &line)
    {
        return line.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('.'), 1);
    }

} // namespace

int runSet(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("config set"),
        QStringLiteral(
            "Writes a profile to the pack as a checked transaction: the whole file is\n"
            "validated first, the pack's configuration is read and the differences shown, a\n"
            "write is confirmed on the terminal (or by --yes), the current configuration is\n"
            "saved under $XDG_STATE_HOME/bmstool/backups/, and after the write the\n"
            "configuration is read back and compared. A backup restores what the pack held,\n"
            "values outside the write ranges included. Once the write is sent, a first\n"
            "SIGINT, SIGTERM or SIGHUP waits for the read-back; a second one ends at once.\n"
            "Every "
            "attempt is logged in $XDG_STATE_HOME/bmstool/audit.jsonl.\n"
            "Exit status: 0 confirmed or nothing to change; 1 refused, not applied, applied\n"
            "otherwise, declined or interrupted before the write; 2 a bad file or no\n"
            "confirmation possible; 3 no adapter, or the link lost before the write went\n"
            "out; 4 no reply, or after the write went out: unknown whether it was applied."));
    cmd.addPositional(QStringLiteral("FILE"),
                      QStringLiteral("The profile to write (- for standard input, with "
                                     "--yes)."),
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
    const bool yes = p.isSet(QStringLiteral("yes"));
    if (tx.file == StandardStream && !yes && !dryRun) {
        error(QStringLiteral("config set: a profile on standard input needs --yes, since "
                             "the answer cannot come from there too (nothing was sent)"));
        return ExitUsage;
    }
    tx.stateDir = stateDir();
    if (tx.stateDir.isEmpty() && !dryRun) {
        error(QStringLiteral("config set: neither XDG_STATE_HOME nor HOME names a folder, so "
                             "there is no place for the backup and the log; set one of them "
                             "(nothing was sent)"));
        return ExitUsage;
    }
    // A dry run is no attempt: it is not logged.
    const auto done = [&](const char *outcome, int status) {
        return dryRun ? status : tx.finish(outcome, status);
    };

    bms::ProfileRead read;
    if (!loadProfile(QStringLiteral("set"), tx.file, bms::ProfileUse::Write, read, &tx.problems))
        return done("invalid-profile", ExitUsage);
    const bms::Profile &profile = read.profile;
    tx.requested = profile.config;
    tx.outsideWriteRanges = read.outsideWriteRanges;

    // Until the write goes out a signal ends the attempt; from then on the first one waits
    // for the read-back, so that the outcome is known and logged, and a second ends it.
    // SIGHUP too: a terminal closed at the wrong moment is no reason to lose the outcome.
    EndSignals endSignals({SIGINT, SIGTERM, SIGHUP});
    if (!endSignals.isValid()) {
        error(QStringLiteral("config set: cannot set up signal handling; nothing was sent"));
        return done("no-signal-handling", ExitFailed);
    }
    bool writeGoing = false;
    int signalCount = 0;
    QObject::connect(&endSignals, &EndSignals::received, &endSignals, [&] {
        ++signalCount;
        if (writeGoing && signalCount == 1) {
            note(QStringLiteral("the write has gone out: reading the configuration back "
                                "first, so that the outcome is known (a second signal ends "
                                "at once, the outcome unknown)"));
            return;
        }
        link.interrupted = true;
        link.client.close(); // ends the exchange in flight, if any
    });

    if (const int status = openLink(link, tx.portSpec); status != ExitOk)
        return done("no-adapter", status);
    tx.port = &link.port;
    const QString where = link.port.openName();
    const QString shown = fileLabel(tx.file);
    bms::ConfigRecord current;
    if (const int status = readConfig(link, QStringLiteral("set"), current); status != ExitOk) {
        if (link.interrupted) {
            error(QStringLiteral("config set: interrupted; nothing was written"));
            return done("interrupted", ExitFailed);
        }
        error(QStringLiteral("config set: nothing was written"));
        return done(status == ExitNoReply ? "no-reply" : "link-lost", status);
    }
    tx.before = current;

    const QStringList changes
        = changeLines(current, profile.config, QStringLiteral("%1: %2 -> %3"));
    if (changes.isEmpty()) {
        note(QStringLiteral("nothing to change: %1 already holds the configuration of %2")
                 .arg(where, shown));
        tx.after = current;
        return done("unchanged", ExitOk);
    }
    writeOut(linesText(changes));
    QStringList outsideKeys;
    if (!read.outsideWriteRanges.isEmpty()) {
        note(QStringLiteral("%1 is a backup; it restores %2 outside the write ranges as the "
                            "pack held them:")
                 .arg(shown)
                 .arg(read.outsideWriteRanges.size() == 1
                          ? QStringLiteral("a value")
                          : QStringLiteral("%1 values").arg(read.outsideWriteRanges.size())));
        for (const QString &line : read.outsideWriteRanges) {
            note(QStringLiteral("  ") + line);
            outsideKeys << problemKey(line);
        }
    }
    const QByteArray frame
        = bms::buildConfigFrame(profile.config, bms::FunctionWrite, bms::RegisterWrite);
    if (dryRun) {
        writeOut("write frame: " + hexBytes(frame) + '\n');
        note(QStringLiteral("dry run: nothing was sent"));
        return ExitOk;
    }

    QString question
        = QStringLiteral("write %1 %2 to %3")
              .arg(changes.size())
              .arg(changes.size() == 1 ? QStringLiteral("change") : QStringLiteral("changes"))
              .arg(where);
    if (!outsideKeys.isEmpty())
        question += QStringLiteral(", outside the write ranges: %1")
                        .arg(outsideKeys.join(QStringLiteral(", ")));
    question += QLatin1Char('?');
    if (!yes && !stdinIsTerminal()) {
        error(QStringLiteral("config set: no terminal to confirm the write; run again with "
                             "--yes to write without asking (nothing was written)"));
        return done("not-confirmed", ExitUsage);
    }
    // Before anyone is asked: a yes that ends in "no backup" is worth nothing.
    const QString backups = tx.stateDir + QStringLiteral("/backups");
    QString why;
    if (!backupFolderUsable(backups, bms::profileJson(profileOf(link, current, true)), why)) {
        error(QStringLiteral("config set: no backup, so no write: %1").arg(why));
        return done("backup-failed", ExitFailed);
    }
    if (!yes) {
        const Answer answer = ask(question, endSignals);
        if (answer != Answer::Yes) {
            error(answer == Answer::Interrupted
                      ? QStringLiteral("config set: interrupted at the question; nothing was "
                                       "written")
                      : QStringLiteral("config set: not confirmed; nothing was written"));
            return done("declined", ExitFailed);
        }
    }

    if (!writeBackup(profileOf(link, current, true), link.port, backups, tx.backup, why)) {
        tx.backup.clear();
        error(QStringLiteral("config set: no backup, so no write: %1").arg(why));
        return done("backup-failed", ExitFailed);
    }
    note(QStringLiteral("backup of the current configuration: %1").arg(tx.backup));
    const QString restore = QStringLiteral("bmsctl config set %1 --port %2")
                                .arg(shellQuoted(tx.backup), shellQuoted(where));
    const auto unknown = [&](const char *outcome) {
        error(QStringLiteral("config set: unknown — the write may or may not have been "
                             "applied; the configuration before it is in %1; to restore "
                             "it: %2")
                  .arg(tx.backup, restore));
        return done(outcome, ExitNoReply);
    };
    const auto acknowledgementSaid = [&] {
        return tx.acknowledgement == QLatin1String("none")
            ? QStringLiteral("no acknowledgement of the write had come")
            : QStringLiteral("the write had been acknowledged: %1").arg(tx.acknowledgement);
    };
    const auto interrupted = [&] {
        error(QStringLiteral("config set: interrupted by a second signal before the "
                             "configuration was read back; %1")
                  .arg(acknowledgementSaid()));
        return unknown("interrupted");
    };

    // A signal or a lost link since the question is seen before anything goes out.
    QCoreApplication::processEvents();
    if (link.interrupted) {
        error(QStringLiteral("config set: interrupted; nothing was written"));
        return done("interrupted", ExitFailed);
    }
    writeGoing = true;
    const bmslink::BmsClient::Result ack = link.client.writeConfig(frame, link.timeoutMs);
    const bool lost = ack.outcome == bmslink::BmsClient::Outcome::LinkLost
        || ack.outcome == bmslink::BmsClient::Outcome::NotOpen;
    if (lost && ack.bytesSent == 0) {
        // The pack cannot have a frame that never reached the line.
        if (link.interrupted) {
            error(QStringLiteral("config set: interrupted; nothing was written"));
            return done("interrupted", ExitFailed);
        }
        error(QStringLiteral("config set: lost the link to %1 before the write went out; "
                             "nothing was written")
                  .arg(where));
        return done("not-sent", ExitNoAdapter);
    }
    if (ack.ok())
        tx.acknowledgement = QStringLiteral("%1 (status %2)")
                                 .arg(ack.reply.status == 0 ? QStringLiteral("accepted")
                                                            : QStringLiteral("refused"))
                                 .arg(ack.reply.status);
    else
        tx.acknowledgement = QStringLiteral("none");
    if (link.interrupted)
        return interrupted();
    if (lost) {
        error(QStringLiteral("config set: lost the link to %1 after the write went out, "
                             "before any acknowledgement came")
                  .arg(where));
        return unknown("link-lost");
    }
    if (!ack.ok())
        note(QStringLiteral("no acknowledgement within %1 ms; reading the configuration "
                            "back to see what the BMS holds")
                 .arg(link.timeoutMs));
    else if (ack.reply.status != 0)
        note(QStringLiteral("the BMS answered the write with a refusal (status %1); reading "
                            "the configuration back to see what it holds")
                 .arg(ack.reply.status));

    bms::ConfigRecord readBack;
    for (int attempt = 0; attempt <= ReadRetries; ++attempt) {
        const bmslink::BmsClient::Result result = link.client.readConfig(link.timeoutMs);
        if (link.interrupted)
            return interrupted();
        if (result.ok()) {
            readBack = result.reply.configRecord();
            tx.after = readBack;
            break;
        }
        if (result.outcome != bmslink::BmsClient::Outcome::Timeout) {
            error(QStringLiteral("config set: lost the link to %1 before the read-back; %2")
                      .arg(where, acknowledgementSaid()));
            return unknown("link-lost");
        }
    }
    if (!tx.after) {
        error(QStringLiteral("config set: no reply to the read-back from %1; %2")
                  .arg(where, acknowledgementSaid()));
        return unknown("unknown");
    }
    const bool refused = ack.ok() && ack.reply.status != 0;
    if (readBack == profile.config) {
        if (refused)
            note(QStringLiteral("the BMS refused the write, yet holds what was requested"));
        note(QStringLiteral("confirmed: %1 holds the configuration of %2").arg(where, shown));
        return done("confirmed", ExitOk);
    }
    if (readBack == current) {
        if (refused) {
            error(QStringLiteral("config set: the BMS refused the write; it keeps its "
                                 "settings (status %1, read back unchanged)")
                      .arg(ack.reply.status));
            return done("refused", ExitFailed);
        }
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

} // namespace cli::config
