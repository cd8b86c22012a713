#pragma once

// The state of serve's store as its health shows it (metrics, API): what the store sink says of
// itself, for whatever shows it, with nothing of the store's own headers.

#include <QString>

namespace service {

// The store as serve's health shows it.
struct StoreState
{
    enum class Status {
        Writing, // open, the last write went through
        Failing, // open, the last write failed (it is retried)
        Waiting, // not open yet: a problem that passes, retried every retryMs
        Deleted, // open, but its file was deleted or replaced since
    };
    Status status = Status::Writing;
    QString problem; // store::problemName() of what keeps it from Writing; empty when none
    QString message; // the one line said about it; empty when Writing
    bool corrupt = false; // a write met a damaged file
    qint64 lastWriteMs = 0; // wall time of the last batch with readings written; 0: none yet
    qint64 written = 0; // readings in the file, since serve started
    qint64 dropped = 0; // readings the queue had no room for
    qint64 lost = 0; // readings whose write failed, or that came while Waiting
};
// "writing", "failing", "waiting", "deleted"
inline QString storeStatusName(StoreState::Status status)
{
    switch (status) {
    case StoreState::Status::Writing:
        return QStringLiteral("writing");
    case StoreState::Status::Failing:
        return QStringLiteral("failing");
    case StoreState::Status::Waiting:
        return QStringLiteral("waiting");
    case StoreState::Status::Deleted:
        return QStringLiteral("deleted");
    }
    return QString();
}

} // namespace service
