#pragma once

// The writer's inside, shared by the files that make it up:
//   writer.cpp            the queue, the thread's loop and the public calls
//   writerbatch.cpp       one transaction per batch: readings, events, alarms, health, gaps
//   writeraggregates.cpp  minutes, hours and the quarter hours of energy
//   writerretention.cpp   pruning, and the clock that retention and the jump check trust
//   writerforget.cpp      packs removed at open

#include "store/aggregate.h"
#include "store/writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QStringList>

namespace store {

constexpr qint64 MinuteMs = 60000;
constexpr qint64 HourMs = 3600000;

inline qint64 floorTo(qint64 t, qint64 step)
{
    return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
}

enum class ItemKind { Reading, Event, Alarm, Health, BankHealth };

struct Item
{
    ItemKind kind = ItemKind::Reading;
    QString packId;
    qint64 timeMs = 0;
    qint64 steadyMs = 0; // when it was taken, by the steady clock
    bms::StatusRecord record;
    Energy energy;
    EventKind event = EventKind::Attached;
    QString detail;
    AlarmRecord alarm;
    HealthRecord health;
};

// Readings that were not kept, per pack, until the gap is written down.
struct Gap
{
    qint64 count = 0;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    void add(qint64 timeMs)
    {
        if (count == 0)
            firstMs = timeMs;
        lastMs = timeMs;
        ++count;
    }
};

using PackUnit = QPair<qint64, qint64>; // (pack key, start of a minute, an hour or a slot)

struct Writer::Private
{
    WriterOptions options;
    WriterLock lock;
    Database db;

    // Shared with the calling thread, under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Item> queue;
    int queuedReadings = 0;
    QHash<QString, Gap> droppedGaps;
    bool queueFullSaid = false;
    bool stopping = false;
    bool closed = false;
    bool finished = false; // the thread has closed the file
    qint64 enqueued = 0; // items taken in
    qint64 done = 0; // items written or given up
    QHash<QString, Energy> energies;
    QHash<QString, QVector<AlarmRecord>> active;
    QHash<QString, QByteArray> healthStates;
    QVector<KeptPack> kept; // as opened; written before the thread starts, then only read
    QVector<AlarmRecord> undelivered; // as opened, the same
    Counters counters;
    qint64 flushTarget = 0; // write at once up to this item
    QSet<QString> sessionPacks;

    // The writer thread's own.
    std::thread thread;
    QHash<QString, qint64> packKeys;
    struct PackBatch
    {
        qint64 readings = 0;
        qint64 firstMs = 0;
        qint64 lastMs = 0;
        qint64 gaps = 0;
        bool haveEnergy = false;
        Energy energy;
    };
    QHash<QString, qint64> openMissRun; // pack → rowid of its running 'missed' row
    QHash<QString, Gap> lostGaps;
    QVector<Item> retry; // events and alarms of a failed batch, tried again
    qint64 aggregatedUntil = 0; // minutes are built up to here
    qint64 hoursUntil = 0; // hours are built up to here
    qint64 latestMs = 0;
    bool pruneMore = true;
    std::chrono::steady_clock::time_point nextAttempt;
    std::chrono::steady_clock::time_point lastCommit;
    QHash<QString, Energy> lastEnergy; // the totals of each pack's last reading written
    QSet<QString> finishingPacks; // the writer thread's copy of sessionPacks for finish()

    // The time retention counts from: the newest reading whose stamp agreed with the clock,
    // carried on by the steady clock (see CatchUpDivisor), never past the wall clock.
    qint64 anchorMs = 0;
    qint64 anchorSteadyMs = 0;
    struct LastSeen
    {
        qint64 timeMs = 0;
        qint64 steadyMs = 0;
        bool thisRun = false;
    };
    QHash<QString, LastSeen> lastSeen; // per pack, its last reading

    Statement insertReading, insertEvent, extendRun, insertAlarm, setActive, clearActive,
        updatePack, insertPack, readRaw, writeMinute, readMinutes, writeHour, addEnergy, setMeta,
        setHealth, setBankHealth;

    // What one batch has gathered so far; applied to the members above only once it commits.
    struct Batch
    {
        QStringList created; // packs first written in it
        QHash<QString, PackBatch> packs;
        QHash<QString, qint64> runs; // openMissRun as it goes
        qint64 readings = 0;
        qint64 latest = 0;
        QHash<PackUnit, QPair<Energy, qint64>> energySlots; // energy, readings
        // Readings of minutes built before they came.
        QHash<PackUnit, Aggregate> lateMinutes;
        QStringList jumpLines;
    };

    const Clock &clock() const { return options.clock ? *options.clock : systemClock(); }
    void log(const QString &line)
    {
        if (options.log)
            options.log(line);
    }

    // writer.cpp
    bool prepare();
    bool loadState(QString &why);
    void run();
    bool canAttempt() const { return std::chrono::steady_clock::now() >= nextAttempt; }
    void noteCorruption(int code, const QString &why);
    bool insertEventRow(qint64 timeMs, qint64 pack, EventKind kind,
                        const std::optional<QString> &detail, qint64 count,
                        const std::optional<qint64> &endMs);
    void finish();
    void push(Item &&item);

    // writerforget.cpp: before the thread starts
    bool forget(const QStringList &ids, QString &why);

    // writerbatch.cpp
    qint64 packKey(const QString &id, QStringList &created);
    qint64 writeBatch(std::vector<Item> &batch, const QHash<QString, Gap> &dropped);
    qint64 failBatch(Batch &b, std::vector<Item> &batch, const QHash<QString, Gap> &dropped);
    bool writeItem(Batch &b, const Item &item);
    bool writeReading(Batch &b, PackBatch &pack, const Item &item, qint64 key);
    bool writeEvent(Batch &b, PackBatch &pack, const Item &item, qint64 key);
    bool writeAlarm(const AlarmRecord &a, qint64 key);

    // writeraggregates.cpp
    void addToEnergySlot(Batch &b, qint64 key, const Item &item);
    bool writeEnergySlots(const Batch &b);
    // The minutes and hours the batch closes, and those its late readings change.
    bool closeAggregates(Batch &b, qint64 &closeUntil, qint64 &hoursClose);
    bool closeOpenAggregates();
    bool aggregateRange(qint64 from, qint64 to, qint64 until);
    bool rollupRange(qint64 from, qint64 to, qint64 until);
    bool setWatermark(const QString &key, qint64 until);
    bool buildMinutes(qint64 pack, qint64 from, qint64 to);
    bool addToMinute(qint64 pack, qint64 minute, const Aggregate &late);
    bool buildHours(qint64 pack, qint64 from, qint64 to);

    // writerretention.cpp
    qint64 anchorProjection(qint64 steadyNow) const;
    qint64 retentionNow() const;
    bool checkClock(const Item &item, qint64 key, qint64 newestKept, QStringList &lines);
    void pruneStep();
};

} // namespace store
