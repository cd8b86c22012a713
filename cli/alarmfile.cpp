#include "cli/alarmfile.h"

#include "cli/common.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QScopeGuard>

namespace cli {

bool isStandardInput(const QString &path)
{
    return path == QLatin1String("-") || path == QLatin1String("/dev/stdin");
}

QString readSmallFile(const QString &path, qint64 maxBytes, QByteArray &text)
{
    const auto systemReason = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    const QString tooLarge
        = QStringLiteral("larger than %1 KiB; not a file bmsctl reads").arg(maxBytes / 1024);
    // Standard input is what the user handed over, a pipe as well: read to its end, bounded.
    const bool standardInput = isStandardInput(path);
    // Not blocking: opening a FIFO would wait for a writer before it could be refused.
    const int fd = standardInput
        ? STDIN_FILENO
        : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return systemReason();
    const auto closeFile = qScopeGuard([fd, standardInput] {
        if (!standardInput)
            ::close(fd);
    });
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return systemReason();
    if (!S_ISREG(info.st_mode)
        && !(standardInput && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))))
        return QStringLiteral("not a regular file");
    if (S_ISREG(info.st_mode) && info.st_size > maxBytes)
        return tooLarge;
    text.clear();
    char buffer[65536];
    // The size may change while we read: stop one buffer past the limit at the latest.
    while (text.size() <= maxBytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemReason();
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    if (text.size() > maxBytes)
        return tooLarge;
    return QString();
}

bool loadRuleFile(const QString &command, const QString &path, const QString &consequence,
                  monitor::RuleChanges &changes)
{
    QByteArray text;
    if (const QString why = readSmallFile(path, MaxRuleFileBytes, text); !why.isEmpty()) {
        error(QStringLiteral("%1: cannot read the rule file %2: %3; %4")
                  .arg(command, path, why, consequence));
        return false;
    }
    QStringList problems;
    if (monitor::parseRuleFile(text, changes, problems))
        return true;
    for (const QString &problem : problems)
        error(QStringLiteral("%1: %2").arg(path, problem));
    error(QStringLiteral("%1: %2 is not a rule file bmsctl can use (%3 %4); %5")
              .arg(command, path)
              .arg(problems.size())
              .arg(problems.size() == 1 ? QStringLiteral("problem") : QStringLiteral("problems"),
                   consequence));
    return false;
}

} // namespace cli
