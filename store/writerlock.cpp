#include "store/schema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

namespace store {

WriterLock::~WriterLock()
{
    release();
}

bool WriterLock::acquire(const QString &storePath, QString &why, bool &heldByOther)
{
    heldByOther = false;
    const QByteArray path = QFile::encodeName(storePath + QStringLiteral(".lock"));
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        why = QStringLiteral("cannot open %1: %2")
                  .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[32] = {};
        const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
        ::close(m_fd);
        m_fd = -1;
        if (error != EWOULDBLOCK) {
            why = QStringLiteral("cannot lock %1: %2")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        heldByOther = true;
        const qint64 pid = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
        why = pid > 0 ? QStringLiteral("the store %1 is in use by %2; stop it first or name "
                                       "another file with --store")
                            .arg(storePath, describeProcess(pid))
                      : QStringLiteral("the store %1 is in use by another process; stop it "
                                       "first or name another file with --store")
                            .arg(storePath);
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The lock holds without the pid; only the refusal of a second writer is less precise.
    }
    return true;
}

void WriterLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QString describeProcess(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QString program;
    if (cmdline.open(QIODevice::ReadOnly)) {
        QList<QByteArray> parts = cmdline.readAll().split('\0');
        while (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        if (!parts.isEmpty()) {
            parts.first() = QFileInfo(QFile::decodeName(parts.first())).fileName().toLocal8Bit();
            program = QString::fromLocal8Bit(parts.mid(0, 2).join(' '));
        }
    }
    if (program.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            program = QString::fromLocal8Bit(comm.readAll().trimmed());
    }
    return program.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                             : QStringLiteral("pid %1 (%2)").arg(pid).arg(program);
}

} // namespace store
