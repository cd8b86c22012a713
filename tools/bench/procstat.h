#pragma once

// What a process costs, read from /proc: for the benchmarks that run bmsctl as a child.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

// Resident memory in KiB, from /proc/PID/status.
inline qint64 residentKib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User plus system CPU time in clock ticks, from /proc/PID/stat.
inline qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name may hold spaces; the fields after it are plain.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// CPU time in nanoseconds of the process's threads alive now, from each one's
// /proc/PID/task/TID/schedstat: the scheduler's own count, where /proc/PID/stat has clock ticks
// (10 ms), too coarse for an idle process over a few minutes. A thread that ended is left out.
inline qint64 cpuNs(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return -1;
    qint64 sum = 0;
    for (const QString &id : ids) {
        QFile stat(tasks.filePath(id + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            sum += stat.readAll().split(' ').first().toLongLong();
    }
    return sum;
}
