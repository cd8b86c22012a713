#pragma once

// What bmsctl history and bmsctl alarms share to read serve's store: its option, the range a
// user names, the store opened read-only with one line for every way that fails, and a buffered
// output that stops quietly when the reader of a pipe leaves.

#include "cli/statusformat.h"
#include "store/reader.h"

#include <memory>

#include <QCommandLineParser>
#include <QString>

namespace cli {

void addHistoryStoreOption(QCommandLineParser &parser);
// --pack, --since, --until; false after printing a usage error.
bool historyRange(const QString &command, const QCommandLineParser &parser, store::Range &range);
// Where the packaged service keeps its store: /var/lib/bmstool/history.sqlite, or what
// BMSCTL_SERVICE_STORE names.
QString serviceStorePath();
// The store --store names, or the default one, or, when the user has none of their own, the
// service's (said in one line); ExitUsage after one line when there is none.
int historyStorePath(const QString &command, const QCommandLineParser &parser, QString &path);
// ExitOk with the reader; else ExitUsage after one line (no store, not a store, a newer or older
// schema, a pack it does not hold).
int openHistoryStore(const QString &command, const QCommandLineParser &parser,
                     const QString &packId, std::unique_ptr<store::Reader> &reader);

// One alarm event as JSON (bmsctl alarms --format jsonl, history --packs).
// What serve's alarm command did with an alarm event, from its kind in the store: "not
// delivered", "delivered", "failed", …; empty when no command ran for it.
QString alarmCommandText(const QString &kind);
OrderedJson alarmJson(const store::AlarmRecord &alarm);

class OutputStream
{
public:
    ~OutputStream();
    // Standard output when `path` is empty or "-"; a file is created, or replaced only with
    // `force`. False after printing why.
    bool open(const QString &command, const QString &path, bool force);
    // False once the output cannot take more (a full disk, a reader that left).
    bool write(const QByteArray &bytes);
    // Writes what is buffered; ExitOk, or ExitFailed after the one line of a failed write.
    int finish();

private:
    bool drain();
    QString m_command;
    QString m_name;
    int m_fd = -1;
    bool m_ownFd = false;
    bool m_failed = false;
    bool m_readerGone = false;
    QString m_reason;
    QByteArray m_buffer;
};

} // namespace cli
