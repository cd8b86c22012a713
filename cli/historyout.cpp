#include "cli/historyout.h"

#include "cli/common.h"
#include "store/usertime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

namespace cli {

namespace {

    constexpr qsizetype BufferBytes = 256 * 1024;

} // namespace

void addHistoryStoreOption(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("store"),
                      QStringLiteral("Read this store (default %1).").arg(store::defaultPathText()),
                      QStringLiteral("FILE")});
}

bool historyRange(const QString &command, const QCommandLineParser &parser, store::Range &range)
{
    range = store::Range();
    range.packId = parser.value(QStringLiteral("pack"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const char *name : {"since", "until"}) {
        const QString option = QLatin1String(name);
        if (!parser.isSet(option))
            continue;
        qint64 ms = 0;
        QString why;
        if (!store::parseTime(parser.value(option), now, ms, &why)) {
            error(why.isEmpty() ? QStringLiteral("%1: --%2 %3: expected a time such as 24h, 7d, "
                                                 "2026-12-01 or 2026-12-01T08:00")
                                      .arg(command, option, parser.value(option))
                                : QStringLiteral("%1: --%2 %3").arg(command, option, why));
            return false;
        }
        (option == QLatin1String("since") ? range.sinceMs : range.untilMs) = ms;
    }
    if (range.sinceMs >= range.untilMs) {
        error(QStringLiteral("%1: --since is not before --until").arg(command));
        return false;
    }
    return true;
}

QString serviceStorePath()
{
    const QString set = QString::fromLocal8Bit(qgetenv("BMSCTL_SERVICE_STORE"));
    return set.isEmpty() ? QStringLiteral("/var/lib/bmstool/history.sqlite") : set;
}

int historyStorePath(const QString &command, const QCommandLineParser &parser, QString &path)
{
    path = parser.isSet(QStringLiteral("store")) ? parser.value(QStringLiteral("store"))
                                                 : store::defaultPath();
    if (!parser.isSet(QStringLiteral("store")) && !QFileInfo::exists(path)
        && QFileInfo::exists(serviceStorePath())) {
        // The packaged service's store, for a user who keeps none of their own; read-only, as
        // every read of a store is.
        note(QStringLiteral("%1: reading the service's store %2 (read-only; %3 does not exist)")
                 .arg(command, serviceStorePath(),
                      path.isEmpty() ? QStringLiteral("your own store") : path));
        path = serviceStorePath();
        return ExitOk;
    }
    if (path.isEmpty() && !parser.isSet(QStringLiteral("store"))) {
        error(QStringLiteral("%1: neither XDG_STATE_HOME nor HOME names a folder, so there is no "
                             "default store; name one with --store FILE")
                  .arg(command));
        return ExitUsage;
    }
    if (path.isEmpty()) {
        error(QStringLiteral("%1: --store needs a file name").arg(command));
        return ExitUsage;
    }
    return ExitOk;
}

int openHistoryStore(const QString &command, const QCommandLineParser &parser,
                     const QString &packId, std::unique_ptr<store::Reader> &reader)
{
    QString path;
    if (const int status = historyStorePath(command, parser, path); status != ExitOk)
        return status;
    store::OpenProblem problem;
    QString why;
    reader = store::Reader::open(path, problem, why);
    if (!reader) {
        if (problem == store::OpenProblem::Missing)
            why += QStringLiteral(" (bmsctl serve keeps one; --store FILE reads another)");
        else if (problem == store::OpenProblem::Permission && path == serviceStorePath())
            why += QStringLiteral("; members of the group bmstool may read it: sudo usermod -aG "
                                  "bmstool $USER, then log out and back in");
        error(QStringLiteral("%1: %2").arg(command, why));
        return ExitUsage;
    }
    if (!packId.isEmpty() && !reader->hasPack(packId)) {
        error(QStringLiteral("%1: the store %2 holds no pack %3 (bmsctl history --packs lists "
                             "those it holds)")
                  .arg(command, path, packId));
        return ExitUsage;
    }
    return ExitOk;
}

QString alarmCommandText(const QString &kind)
{
    if (kind == store::eventKindName(store::EventKind::AlarmUndelivered))
        return QStringLiteral("not delivered");
    if (kind == store::eventKindName(store::EventKind::AlarmDelivered))
        return QStringLiteral("delivered");
    if (kind == store::eventKindName(store::EventKind::AlarmFailed))
        return QStringLiteral("failed");
    if (kind == store::eventKindName(store::EventKind::AlarmExpired))
        return QStringLiteral("not delivered, too old to run");
    return QString();
}

OrderedJson alarmJson(const store::AlarmRecord &a)
{
    OrderedJson json;
    json.add(QStringLiteral("time"), isoTime(QDateTime::fromMSecsSinceEpoch(a.timeMs)))
        .add(QStringLiteral("pack"), a.packId)
        .add(QStringLiteral("rule"), a.rule)
        .add(QStringLiteral("state"), a.raised ? QStringLiteral("raised") : QStringLiteral("cleared"))
        .add(QStringLiteral("severity"), a.severity)
        .add(QStringLiteral("quantity"), a.quantity)
        .add(QStringLiteral("value"), a.value)
        .add(QStringLiteral("limit"), a.limit)
        .add(QStringLiteral("cell"), a.cell > 0 ? QJsonValue(a.cell) : QJsonValue());
    if (!a.command.isEmpty())
        json.add(QStringLiteral("command"), alarmCommandText(a.command));
    return json;
}

OutputStream::~OutputStream()
{
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
}

bool OutputStream::open(const QString &command, const QString &path, bool force)
{
    m_command = command;
    m_buffer.reserve(BufferBytes + 4096);
    if (path.isEmpty() || path == QLatin1String("-")) {
        m_fd = STDOUT_FILENO;
        m_name = QStringLiteral("standard output");
        return true;
    }
    m_name = path;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
    m_fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
    if (m_fd < 0) {
        const int e = errno;
        error(e == EEXIST ? QStringLiteral("%1: %2 exists; --force replaces it").arg(command, path)
                          : QStringLiteral("%1: cannot create %2: %3")
                                .arg(command, path, QString::fromLocal8Bit(std::strerror(e))));
        return false;
    }
    m_ownFd = true;
    return true;
}

bool OutputStream::write(const QByteArray &bytes)
{
    if (m_failed || m_readerGone)
        return false;
    m_buffer += bytes;
    return m_buffer.size() < BufferBytes || drain();
}

bool OutputStream::drain()
{
    if (m_buffer.isEmpty())
        return true;
    if (m_fd == STDOUT_FILENO)
        std::fflush(stdout);
    const WriteOutcome outcome = writeAll(m_fd, m_buffer, m_reason);
    m_buffer.clear();
    m_readerGone = outcome == WriteOutcome::ReaderGone;
    m_failed = outcome == WriteOutcome::Failed;
    return outcome == WriteOutcome::Written;
}

int OutputStream::finish()
{
    drain();
    if (m_failed) {
        error(QStringLiteral("%1: %2").arg(m_command, writeFailure(m_name, m_reason)));
        return ExitFailed;
    }
    return ExitOk;
}

} // namespace cli
