// bmsctl config's files: profiles read whole and bounded, files saved whole or not at all,
// and the backups a write leaves behind.

#include "cli/config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>

namespace cli::config {

namespace {

    // Far more than any profile: a larger file, or one that never ends, is not one.
    constexpr qint64 MaxProfileBytes = 1024 * 1024;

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

} // namespace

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

QString fileLabel(const QString &path)
{
    return path == StandardStream ? QStringLiteral("standard input") : path;
}

bool loadProfile(const QString &command, const QString &path, bms::ProfileUse use,
                 bms::ProfileRead &result, QStringList *problems)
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
        path = stem + (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + QStringLiteral(".json");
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

} // namespace cli::config
