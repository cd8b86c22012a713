#include "link/portwatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <climits>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace bmslink {

namespace {

#ifdef Q_OS_LINUX
    constexpr uint32_t Events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
        | IN_DELETE_SELF | IN_MOVE_SELF;
#endif

} // namespace

PortWatch::PortWatch(const QStringList &paths, QObject *parent) : QObject(parent), m_paths(paths)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &PortWatch::changed);
#ifdef Q_OS_LINUX
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PortWatch::onEvents);
    rewatch();
#endif
}

PortWatch::~PortWatch()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

QStringList PortWatch::folders() const
{
    QStringList list;
    for (const Folder &folder : m_folders)
        list << folder.path;
    return list;
}

void PortWatch::rewatch()
{
#ifdef Q_OS_LINUX
    // Folder -> the names in it that matter; an empty list: every name does.
    QHash<QString, QStringList> wanted;
    // /dev changes with every terminal, disk and sound device: only its ttys and serial/ count.
    wanted[QStringLiteral("/dev")] << QStringLiteral("tty*") << QStringLiteral("serial");
    wanted[QStringLiteral("/dev/serial")] << QStringLiteral("by-id");
    wanted[QStringLiteral("/dev/serial/by-id")];
    wanted[QStringLiteral("/sys/class/tty")];
    for (const QString &path : std::as_const(m_paths)) {
        if (!path.contains(QLatin1Char('/')))
            continue; // a port name or a serial number: found through the system's folders
        // The path itself, and what it points to: a pty in /dev/pts, where others come and go
        // all the time, is followed by its own name only.
        const QFileInfo file(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
        wanted[file.absolutePath()] << file.fileName();
        const QString target = file.canonicalFilePath();
        if (!target.isEmpty() && target != file.absoluteFilePath())
            wanted[QFileInfo(target).absolutePath()] << QFileInfo(target).fileName();
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(it.key()).constData(), Events);
        if (wd < 0)
            continue; // not there (yet): looked for again at the next change
        Folder &folder = m_folders[wd];
        folder.path = it.key();
        folder.names = it.value();
    }
#endif
}

bool PortWatch::matters(const Folder &folder, const QString &name)
{
    if (folder.names.isEmpty() || name.isEmpty())
        return true;
    for (const QString &wanted : folder.names) {
        if (wanted.endsWith(QLatin1Char('*')) ? name.startsWith(wanted.chopped(1)) : name == wanted)
            return true;
    }
    return false;
}

void PortWatch::onEvents()
{
#ifdef Q_OS_LINUX
    bool relevant = false;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true; // events were lost: any of them may have mattered
                continue;
            }
            const auto folder = m_folders.constFind(event->wd);
            if (folder == m_folders.cend())
                continue;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                relevant = true;
                m_folders.remove(event->wd);
                continue;
            }
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            relevant = relevant || matters(*folder, name);
        }
    }
    if (!relevant)
        return;
    // A link replaced or a folder made may point somewhere new: follow it before the caller
    // looks, so that the next change there is seen too.
    rewatch();
    m_settle.start();
#endif
}

} // namespace bmslink
