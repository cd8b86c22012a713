#pragma once

// The one writer of a store. Calls come from the reading loop and return at once: they go into a
// bounded queue that a thread of the writer's own drains, a transaction per batch. So a slow or
// full disk delays nothing but the store itself: readings beyond the queue are counted and
// recorded as a gap once writing works again.
//
// Readings wait in the queue for up to commitInterval and are then written together: one
// transaction, a few pages, where one per reading wore an SD card.
//
// As each minute closes (a reading ten seconds past its end has arrived) its aggregates are
// built from the raw rows. Raw rows older than keepRaw and everything else older than keep are
// pruned a few minutes' worth at a time, between batches, counting back from the clock's now,
// but never from beyond the newest reading whose stamp agreed with the clock. A reading stamped
// far from where the clock should be (an hour ahead, or behind what is kept) is kept and marked
// with a clock_jump event, with one line; minutes it lands in that were already built are built
// again.

#include "store/clock.h"
#include "store/records.h"
#include "store/schema.h"

#include <functional>
#include <memory>

#include <QHash>
#include <QString>
#include <QVector>

namespace store {

struct WriterOptions
{
    QString path;
    qint64 keepRawMs = 30LL * 86400 * 1000;
    qint64 keepMs = 730LL * 86400 * 1000;
    int queueLimit = 4096; // readings waiting; events and alarms get as many again
    qint64 checkLimitMs = 20000; // the quick_check at open runs at most this long
    // Readings are committed together once this long (a kill -9 loses at most this much);
    // sooner when flush() or close() asks, or when the queue is half full.
    qint64 commitIntervalMs = 10000;
    const Clock *clock = nullptr; // the system's when null
    // One line per outage and per recovery, from the writer's thread ("cannot write …").
    std::function<void(const QString &)> log;
    // Packs whose readings, aggregates, events, alarms and health are removed at open, with a
    // line each saying what went. An id the store does not hold fails the open (Failed) and
    // removes nothing.
    QStringList forgetPacks;
};

// A pack the store holds, as it was when the store was opened.
struct KeptPack
{
    QString id;
    qint64 lastMs = 0; // its last reading; 0: none
};

class Writer
{
public:
    // Opens (creating or migrating) the store and starts the writer's thread. nullptr with
    // `problem` and a one-line `why` when it cannot be used.
    static std::unique_ptr<Writer> open(const WriterOptions &options, OpenProblem &problem,
                                        QString &why);
    ~Writer(); // close()

    // From any one thread; never blocks on the disk.
    void reading(const QString &packId, qint64 timeMs, const bms::StatusRecord &record,
                 const Energy &energy);
    void event(const QString &packId, qint64 timeMs, EventKind kind,
               const QString &detail = QString());
    void alarm(const AlarmRecord &alarm);
    // What the alarm command did with an alarm event (EventKind::Alarm…): AlarmUndelivered
    // when it is queued, then one of the others.
    void alarmCommand(const AlarmRecord &alarm, EventKind kind);
    // Replaces the pack's (or the bank's: no state) health estimates kept.
    void health(const HealthRecord &health);
    void bankHealth(const HealthRecord &health);

    // Waits until everything queued so far was written or given up; false after timeoutMs.
    bool flush(int timeoutMs);
    // Writes what is queued (within timeoutMs), closes the minutes and the file, stops the
    // thread. Called again it does nothing.
    void close(int timeoutMs = 5000);

    // As kept in the store when it was opened, then as given since.
    Energy energy(const QString &packId) const;
    QVector<AlarmRecord> activeAlarms(const QString &packId) const;
    QByteArray healthState(const QString &packId) const; // empty: none kept
    // Every pack the store held when it was opened (those forgotten excepted), by id.
    QVector<KeptPack> packsKept() const;
    // The alarm events the alarm command had not run when the store was last closed, oldest
    // first, as kept when it was opened.
    QVector<AlarmRecord> undeliveredAlarms() const;

    struct Counters
    {
        qint64 written = 0; // readings in the file
        qint64 dropped = 0; // readings the queue had no room for
        qint64 lost = 0; // readings whose write failed
        bool failing = false; // the last write failed
        bool corrupt = false; // a write or a pruning step met a damaged file
        qint64 lastWriteMs = 0; // wall time of the last batch that wrote readings
        qint64 commits = 0; // transactions that wrote readings, events or alarms
    };
    Counters counters() const;
    QString path() const;

    struct Private;

private:
    explicit Writer(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace store
