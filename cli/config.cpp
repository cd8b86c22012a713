// bmsctl config: the pack's settings as a profile file — save them, compare them, and write them
// as a checked transaction (validate, read, show, confirm, back up, write, read back, log).

#include "bms/profile.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/endsignals.h"
#include "cli/statusformat.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSocketNotifier>

namespace cli {

namespace {

    constexpr int DefaultTimeoutMs = 1000;
    // Reads are safe to repeat; a write is sent once.
    constexpr int ReadRetries = 1;
    // Far more than any profile: a larger file, or one that never ends, is not one.
    constexpr qint64 MaxProfileBytes = 1024 * 1024;
    // The file name that stands for standard input or output.
    const QLatin1String StandardStream("-");

    QCommandLineOption timeoutOption()
    {
        return QCommandLineOption(
            QStringLiteral("timeout"),
            QStringLiteral("Wait this long for each reply (default %1).").arg(DefaultTimeoutMs),
            QStringLiteral("MS"));
    }

    // Files the user did not name live here; Qt 6.4 has no state location of its own. Empty
    // when the environment names no place at all.
    QString stateDir()
    {
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString base = env.value(QStringLiteral("XDG_STATE_HOME"));
        // XDG base directories must be absolute: a relative one is ignored.
        if (base.isEmpty() || QDir::isRelativePath(base)) {
            const QString home = env.value(QStringLiteral("HOME"));
            if (home.isEmpty() || QDir::isRelativePath(home))
                return QString();
            base = home + QStringLiteral("/.local/state");
        }
        return base + QStringLiteral("/bmstool");
    }

    QString systemReason(int errorNumber)
    {
        return QString::fromLocal8Bit(std::strerror(errorNumber));
    }

    // A new name in `dir` is on disk only once the folder is.
    bool syncFolder(const QString &dir, int &errorNumber)
    {
        const int fd
            = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            errorNumber = errno;
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }

    // Writes `bytes` to `path` whole or not at all: a temporary file beside it, synced, then
    // given the name. Without `replace` a file that has the name by then is kept.
    bool saveFile(const QString &path, const QByteArray &bytes, bool replace, QString &why)
    {
        struct stat status = {};
        if (::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
            // A device or a pipe (/dev/stdout) is written as it is: there is no file to replace.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                why = systemReason(errno);
                return false;
            }
            bool written = writeAll(fd, bytes, why) == WriteOutcome::Written;
            if (::close(fd) != 0 && written) {
                written = false;
                why = systemReason(errno);
            }
            return written;
        }
        // Through a link, the file it names is the one replaced.
        QFileInfo info(path);
        if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
            info = QFileInfo(info.canonicalFilePath());
        const QString dir = info.absolutePath();
        const QByteArray target = QFile::encodeName(info.absoluteFilePath());
        QByteArray temporary = QFile::encodeName(dir + QStringLiteral("/.") + info.fileName()
                                                 + QStringLiteral(".XXXXXX"));
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            why = systemReason(errno);
            return false;
        }
        // mkstemp's mode is for secrets; a profile gets the one any new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        bool saved = writeAll(fd, bytes, why) == WriteOutcome::Written;
        if (saved && ::fsync(fd) != 0) {
            saved = false;
            why = systemReason(errno);
        }
        if (::close(fd) != 0 && saved) {
            saved = false;
            why = systemReason(errno);
        }
        if (saved) {
            int code = 0;
            if (replace) {
                if (::rename(temporary.constData(), target.constData()) != 0)
                    code = errno;
            } else if (::link(temporary.constData(), target.constData()) != 0) {
                // Unlike a rename, a link keeps a file that took the name since the check; on
                // a file system without links, a rename after a look has to do.
                code = errno;
                if (code != EEXIST && !QFileInfo::exists(path))
                    code = ::rename(temporary.constData(), target.constData()) == 0 ? 0 : errno;
            }
            saved = code == 0;
            if (!saved)
                why = code == EEXIST ? QStringLiteral("it exists by now; use --force to replace it")
                                     : systemReason(code);
        }
        ::unlink(temporary.constData()); // gone already after a rename
        int errorNumber = 0;
        if (saved && !syncFolder(dir, errorNumber)) {
            saved = false;
            why = systemReason(errorNumber);
        }
        return saved;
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

    QString fileLabel(const QString &path)
    {
        return path == StandardStream ? QStringLiteral("standard input") : path;
    }

    // A profile's text: a regular file, or standard input for "-", of at most MaxProfileBytes.
    // Prints why not and returns the reason otherwise.
    QString readProfileText(const QString &path, QByteArray &text)
    {
        const QString label = fileLabel(path);
        const auto refuse = [&](const QString &why) {
            error(QStringLiteral("cannot read %1: %2").arg(label, why));
            return why;
        };
        const auto tooLarge = [&] {
            return refuse(QStringLiteral("larger than %1 MiB, which no profile is")
                              .arg(MaxProfileBytes / (1024 * 1024)));
        };
        int fd = STDIN_FILENO;
        if (path != StandardStream) {
            // Not blocking: a pipe's open would wait for a writer before it can be refused.
            fd = ::open(QFile::encodeName(path).constData(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                return refuse(systemReason(errno));
        }
        const auto closeFile = qScopeGuard([&] {
            if (fd != STDIN_FILENO)
                ::close(fd);
        });
        struct stat info = {};
        if (fd != STDIN_FILENO) {
            if (::fstat(fd, &info) != 0)
                return refuse(systemReason(errno));
            if (!S_ISREG(info.st_mode))
                return refuse(QStringLiteral("not a regular file; a profile is a file such as "
                                             "bmsctl config get --output writes"));
            if (info.st_size > MaxProfileBytes)
                return tooLarge();
        }
        text.clear();
        char buffer[65536];
        while (text.size() <= MaxProfileBytes) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return refuse(systemReason(errno));
            if (got == 0)
                break;
            text.append(buffer, got);
        }
        if (text.size() > MaxProfileBytes)
            return tooLarge();
        return QString();
    }

    // The profile in `path`; prints its problems, one line each, when there are any.
    bool loadProfile(const QString &command, const QString &path, bms::ProfileUse use,
                     bms::ProfileRead &result, QStringList *problems = nullptr)
    {
        QByteArray text;
        if (const QString why = readProfileText(path, text); !why.isEmpty()) {
            if (problems)
                *problems << QStringLiteral("cannot read the file: %1").arg(why);
            return false;
        }
        const bms::ProfileRead read = bms::readProfile(text, use);
        if (read.ok()) {
            result = read;
            return true;
        }
        for (const QString &problem : read.problems)
            error(QStringLiteral("%1: %2").arg(fileLabel(path), problem));
        error(QStringLiteral("config %1: %2 is not a profile bmsctl can use (%3 %4); nothing "
                             "was sent")
                  .arg(command, fileLabel(path))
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
        // Set when a signal ended the exchange: its outcome says nothing about the link.
        bool interrupted = false;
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

    bms::Profile profileOf(const Link &link, const bms::ConfigRecord &record, bool backup = false)
    {
        bms::Profile profile;
        profile.backup = backup;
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

    // Whether a backup of `content` can go into `dir`, found out before anyone is asked: the
    // folder is made and a file of that size written to disk in it and removed. An empty file
    // is not enough: a full file system still has room for a name.
    bool backupFolderUsable(const QString &dir, const QByteArray &content, QString &why)
    {
        if (!makePrivateDir(dir, why))
            return false;
        QByteArray probe = QFile::encodeName(dir + QStringLiteral("/.probe-XXXXXX"));
        const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
        if (fd < 0) {
            why = QStringLiteral("cannot create a file in %1: %2").arg(dir, systemReason(errno));
            return false;
        }
        QString reason;
        bool written = writeAll(fd, content, reason) == WriteOutcome::Written;
        if (written && ::fsync(fd) != 0) {
            written = false;
            reason = systemReason(errno);
        }
        ::close(fd);
        ::unlink(probe.constData());
        if (!written)
            why = QStringLiteral("cannot write to %1: %2").arg(dir, reason);
        return written;
    }

    // Saves `profile` under `dir` in a file of its own, never replacing one, and makes sure it
    // is on disk, name included, before the write goes out: a pack that powers this machine may
    // cut the power at the write.
    bool writeBackup(const bms::Profile &profile, const SerialPortEntry &port, const QString &dir,
                     QString &path, QString &why)
    {
        if (!makePrivateDir(dir, why))
            return false;
        const QString stem = dir + QLatin1Char('/')
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
            + QLatin1Char('-') + packName(port);
        const QByteArray json = bms::profileJson(profile);
        for (int n = 1; n < 1000; ++n) {
            path = stem + (n > 1 ? QStringLiteral("-%1").arg(n) : QString())
                + QStringLiteral(".json");
            const QByteArray name = QFile::encodeName(path);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                why = QStringLiteral("cannot create %1: %2").arg(path, systemReason(errno));
                return false;
            }
            QString reason;
            bool saved = writeAll(fd, json, reason) == WriteOutcome::Written;
            if (saved && ::fsync(fd) != 0) {
                saved = false;
                reason = systemReason(errno);
            }
            if (::close(fd) != 0 && saved) {
                saved = false;
                reason = systemReason(errno);
            }
            int errorNumber = 0;
            if (saved && !syncFolder(dir, errorNumber)) {
                saved = false;
                reason = systemReason(errorNumber);
            }
            if (!saved) {
                ::unlink(name.constData());
                why = writeFailure(path, reason);
                return false;
            }
            return true;
        }
        why = QStringLiteral("no free backup name at %1").arg(stem);
        return false;
    }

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
        if (!loadProfile(QStringLiteral("set"), tx.file, bms::ProfileUse::Write, read,
                         &tx.problems))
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
