#include "store/writer.h"

#include "store/aggregate.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace store {

QString eventKindName(EventKind kind)
{
    switch (kind) {
    case EventKind::Attached:
        return QStringLiteral("attached");
    case EventKind::Detached:
        return QStringLiteral("detached");
    case EventKind::Missed:
        return QStringLiteral("missed");
    case EventKind::Online:
        return QStringLiteral("online");
    case EventKind::Offline:
        return QStringLiteral("offline");
    case EventKind::Dropped:
        return QStringLiteral("dropped");
    case EventKind::Stopped:
        return QStringLiteral("stopped");
    case EventKind::ClockJump:
        return QStringLiteral("clock_jump");
    }
    return QString();
}

namespace {

    constexpr qint64 MinuteMs = 60000;
    constexpr qint64 HourMs = 3600000;
    // A minute is closed once a reading this far past its end has come: readings of several
    // packs taken at the same tick may reach the queue a little out of order.
    constexpr qint64 CloseGraceMs = 10000;
    constexpr int MaxBatch = 2000;
    // While writes fail, one attempt this often.
    constexpr auto RetryEvery = std::chrono::seconds(2);
    // One pruning step deletes at most this much of the oldest raw data, and of the rest.
    constexpr qint64 RawPruneStepMs = 10 * MinuteMs;
    constexpr qint64 MinutePruneStepMs = 6 * 60 * MinuteMs;
    constexpr int EventPruneStep = 1000;
    // Energy and charge are kept per quarter hour: every zone's offset is a multiple of it, so
    // local days and hours are sums of whole slots.
    constexpr qint64 EnergySlotMs = 15 * MinuteMs;
    // A reading this far ahead of where the clock should be, or this far behind the newest
    // reading kept, says the wall clock jumped.
    constexpr qint64 JumpAheadMs = HourMs;
    constexpr qint64 JumpBackMs = MinuteMs;
    // After a jump ahead, the time retention counts from catches up with the readings' stamps
    // at most this much faster than time really passes (an hour a day): a clock three years
    // ahead prunes nothing, one a day ahead is believed after 24 days.
    constexpr qint64 CatchUpDivisor = 24;

    qint64 floorTo(qint64 t, qint64 step)
    {
        return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
    }

    Energy minus(const Energy &a, const Energy &b)
    {
        // The totals only grow; one that went down (a store replaced under a running pack)
        // gives nothing rather than a negative day.
        return Energy{qMax(0.0, a.chargedWh - b.chargedWh), qMax(0.0, a.dischargedWh - b.dischargedWh),
                      qMax(0.0, a.chargedAh - b.chargedAh), qMax(0.0, a.dischargedAh - b.dischargedAh),
                      0};
    }

    QString isoUtc(qint64 ms)
    {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
    }

    // "3 y 12 d", "2 h 5 min": a jump's size for its line.
    QString span(qint64 ms)
    {
        ms = qAbs(ms);
        const qint64 days = ms / 86400000;
        if (days >= 365)
            return QStringLiteral("%1 y %2 d").arg(days / 365).arg(days % 365);
        if (days > 0)
            return QStringLiteral("%1 d %2 h").arg(days).arg(ms / HourMs % 24);
        if (ms >= HourMs)
            return QStringLiteral("%1 h %2 min").arg(ms / HourMs).arg(ms / MinuteMs % 60);
        return QStringLiteral("%1 min %2 s").arg(ms / MinuteMs).arg(ms / 1000 % 60);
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

} // namespace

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
    Counters counters;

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
    qint64 flushTarget = 0; // under `mutex`: write at once up to this item
    QHash<QString, Energy> lastEnergy; // the totals of each pack's last reading written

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

    const Clock &clock() const { return options.clock ? *options.clock : systemClock(); }

    qint64 anchorProjection(qint64 steadyNow) const
    {
        const qint64 elapsed = qMax<qint64>(0, steadyNow - anchorSteadyMs);
        return anchorMs + elapsed + elapsed / CatchUpDivisor;
    }

    // Retention's now.
    qint64 retentionNow() const
    {
        const qint64 wall = clock().wallMs();
        return anchorMs == 0 ? wall : qMin(wall, anchorProjection(clock().steadyMs()));
    }

    Statement insertReading, insertEvent, extendRun, insertAlarm, setActive, clearActive,
        updatePack, insertPack, readRaw, writeMinute, readMinutes, writeHour, addEnergy, setMeta,
        setHealth, setBankHealth;

    bool prepare()
    {
        return insertReading.prepare(db,
                   "INSERT OR REPLACE INTO readings VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                   "?10, ?11, ?12, ?13, ?14, ?15)")
            && insertEvent.prepare(db,
                   "INSERT INTO events(time_ms, pack, kind, detail, count, end_ms) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
            && extendRun.prepare(db,
                   "UPDATE events SET count = count + 1, end_ms = ?2 WHERE rowid = ?1")
            && insertAlarm.prepare(db,
                   "INSERT INTO alarms(time_ms, pack, rule, state, severity, quantity, value, "
                   "limit_value, cell) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            && setActive.prepare(db,
                   "INSERT OR REPLACE INTO active_alarms(pack, rule, time_ms, severity, "
                   "quantity, value, limit_value, cell) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            && clearActive.prepare(db, "DELETE FROM active_alarms WHERE pack = ?1 AND rule = ?2")
            && updatePack.prepare(db,
                   "UPDATE packs SET first_ms = coalesce(first_ms, ?2), "
                   "last_ms = coalesce(max(last_ms, ?3), last_ms, ?3), readings = readings + ?4, "
                   "gaps = gaps + ?5, "
                   "charged_wh = CASE WHEN ?6 THEN ?7 ELSE charged_wh END, "
                   "discharged_wh = CASE WHEN ?6 THEN ?8 ELSE discharged_wh END, "
                   "charged_ah = CASE WHEN ?6 THEN ?9 ELSE charged_ah END, "
                   "discharged_ah = CASE WHEN ?6 THEN ?10 ELSE discharged_ah END, "
                   "energy_gaps = CASE WHEN ?6 THEN ?11 ELSE energy_gaps END WHERE pack = ?1")
            && insertPack.prepare(db, "INSERT INTO packs(id) VALUES(?1)")
            && readRaw.prepare(db,
                   "SELECT time_ms, cell_count, cell1_mv, cell2_mv, cell3_mv, cell4_mv, "
                   "total_mv, pack_mv, current_ma, actual_mah, remaining_mah, cycles, "
                   "soc_percent, temperature_dc FROM readings "
                   "WHERE pack = ?1 AND time_ms >= ?2 AND time_ms < ?3")
            && writeMinute.prepare(db, "INSERT OR REPLACE INTO minutes VALUES(?1, ?2, ?3, ?4)")
            && readMinutes.prepare(db,
                   "SELECT time_ms, count, stats FROM minutes "
                   "WHERE pack = ?1 AND time_ms >= ?2 AND time_ms < ?3")
            && writeHour.prepare(db, "INSERT OR REPLACE INTO hours VALUES(?1, ?2, ?3, ?4)")
            && addEnergy.prepare(db,
                   "INSERT INTO energy VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(pack, time_ms) DO UPDATE SET "
                   "charged_wh = charged_wh + excluded.charged_wh, "
                   "discharged_wh = discharged_wh + excluded.discharged_wh, "
                   "charged_ah = charged_ah + excluded.charged_ah, "
                   "discharged_ah = discharged_ah + excluded.discharged_ah, "
                   "readings = readings + excluded.readings")
            && setMeta.prepare(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")
            && setHealth.prepare(db,
                   "INSERT OR REPLACE INTO health(pack, time_ms, report, state) "
                   "VALUES(?1, ?2, ?3, ?4)")
            && setBankHealth.prepare(db,
                   "INSERT OR REPLACE INTO bank_health(name, time_ms, report) VALUES(?1, ?2, ?3)");
    }

    void log(const QString &line)
    {
        if (options.log)
            options.log(line);
    }

    bool loadState(QString &why)
    {
        Statement packs(db,
                        "SELECT pack, id, charged_wh, discharged_wh, charged_ah, discharged_ah, "
                        "energy_gaps, coalesce(last_ms, 0) FROM packs");
        if (!packs.isValid()) {
            why = db.lastError();
            return false;
        }
        while (packs.step() == SQLITE_ROW) {
            const QString id = packs.text(1);
            packKeys.insert(id, packs.integer(0));
            energies.insert(id, packEnergy(packs, 2));
            lastEnergy.insert(id, energies.value(id));
            lastSeen[id].timeMs = packs.integer(7);
            latestMs = qMax(latestMs, packs.integer(7));
        }
        Statement alarms(db,
                         "SELECT p.id, a.rule, a.time_ms, a.severity, a.quantity, a.value, "
                         "a.limit_value, a.cell FROM active_alarms a JOIN packs p USING(pack) "
                         "ORDER BY a.time_ms");
        if (!alarms.isValid()) {
            why = db.lastError();
            return false;
        }
        while (alarms.step() == SQLITE_ROW) {
            AlarmRecord a;
            a.packId = alarms.text(0);
            a.rule = alarms.text(1);
            a.timeMs = alarms.integer(2);
            a.severity = alarms.text(3);
            a.quantity = alarms.text(4);
            a.value = alarms.real(5);
            a.limit = alarms.real(6);
            a.cell = int(alarms.integer(7));
            active[a.packId].append(a);
        }
        Statement health(db, "SELECT p.id, h.state FROM health h JOIN packs p USING(pack)");
        if (!health.isValid()) {
            why = db.lastError();
            return false;
        }
        while (health.step() == SQLITE_ROW)
            healthStates.insert(health.text(0), health.text(1).toUtf8());
        aggregatedUntil = db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'",
                                    0);
        hoursUntil = db.scalar("SELECT value FROM meta WHERE key = 'hours_until_ms'", 0);
        // Kept at each commit, so that a restart while the clock is still wrong does not take
        // the wrong stamps for the time.
        anchorMs = db.scalar("SELECT value FROM meta WHERE key = 'retention_from_ms'", latestMs);
        anchorSteadyMs = clock().steadyMs();
        return true;
    }

    // ---- the writer's thread ----------------------------------------------------------------

    void run()
    {
        std::unique_lock<std::mutex> guard(mutex);
        lastCommit = std::chrono::steady_clock::now();
        for (;;) {
            if (!stopping) {
                if (queue.empty() && retry.isEmpty() && !counters.failing) {
                    if (pruneMore) {
                        guard.unlock();
                        pruneStep();
                        guard.lock();
                        continue;
                    }
                    // Nothing to do until something comes: no wake-up of its own.
                    wake.wait(guard, [&] { return stopping || !queue.empty() || pruneMore; });
                    continue;
                }
                if (counters.failing && !canAttempt()) {
                    // Room for the queue to fill meanwhile; what does not fit is dropped, counted.
                    wake.wait_until(guard, nextAttempt);
                    continue;
                }
                // Readings wait for the commit interval (an SD card wears by the write), unless
                // someone waits for them or the queue is filling.
                const auto due = lastCommit + std::chrono::milliseconds(options.commitIntervalMs);
                if (!counters.failing && done >= flushTarget
                    && queuedReadings < options.queueLimit / 2
                    && std::chrono::steady_clock::now() < due) {
                    wake.wait_until(guard, due);
                    continue;
                }
            }
            std::vector<Item> batch;
            while (!queue.empty() && int(batch.size()) < MaxBatch) {
                if (queue.front().kind == ItemKind::Reading)
                    --queuedReadings;
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            QHash<QString, Gap> dropped;
            dropped.swap(droppedGaps);
            queueFullSaid = queueFullSaid && !queue.empty();
            const bool finishing = stopping && queue.empty();
            if (finishing)
                finishingPacks = sessionPacks;
            guard.unlock();

            const qint64 written = writeBatch(batch, dropped);
            lastCommit = std::chrono::steady_clock::now();
            if (pruneMore && !counters.failing && !finishing)
                pruneStep();
            if (finishing)
                finish();

            guard.lock();
            if (written >= 0) {
                counters.written += written;
                if (written > 0)
                    counters.lastWriteMs = clock().wallMs();
                ++counters.commits;
            }
            done += qint64(batch.size());
            finished = finishing;
            idle.notify_all();
            if (finishing)
                return;
        }
    }

    bool canAttempt() const { return std::chrono::steady_clock::now() >= nextAttempt; }

    qint64 packKey(const QString &id, QStringList &created)
    {
        const auto it = packKeys.constFind(id);
        if (it != packKeys.constEnd())
            return it.value();
        insertPack.bind(1, id);
        if (!insertPack.run())
            return -1;
        const qint64 key = sqlite3_last_insert_rowid(db.handle());
        packKeys.insert(id, key);
        created << id;
        return key;
    }

    // One transaction for the batch, the gaps it carries and the minutes it closes. The number
    // of readings written; -1 when the write failed (and was rolled back).
    qint64 writeBatch(std::vector<Item> &batch, const QHash<QString, Gap> &dropped)
    {
        if (batch.empty() && dropped.isEmpty() && retry.isEmpty() && lostGaps.isEmpty())
            return 0;
        QStringList created;
        QHash<QString, PackBatch> packs;
        QHash<QString, qint64> runs = openMissRun;
        qint64 readings = 0;
        qint64 latest = latestMs;
        const QHash<QString, Energy> energyBefore = lastEnergy;
        const QHash<QString, LastSeen> seenBefore = lastSeen;
        const qint64 anchorBefore = anchorMs, anchorSteadyBefore = anchorSteadyMs;
        QHash<QPair<qint64, qint64>, QPair<Energy, qint64>> energySlots; // (pack, slot) → energy, readings
        // Readings of minutes built before they came, by (pack, minute).
        QHash<QPair<qint64, qint64>, Aggregate> lateMinutes;
        QStringList jumpLines;
        bool ok = db.exec("BEGIN IMMEDIATE");
        const auto fail = [&]() {
            const QString why = db.lastError();
            const int code = db.lastCode();
            if (!sqlite3_get_autocommit(db.handle()))
                db.exec("ROLLBACK");
            lastEnergy = energyBefore;
            lastSeen = seenBefore;
            anchorMs = anchorBefore;
            anchorSteadyMs = anchorSteadyBefore;
            for (const QString &id : std::as_const(created))
                packKeys.remove(id);
            openMissRun.clear();
            int lost = 0;
            QVector<Item> keep = retry;
            for (Item &item : batch) {
                if (item.kind == ItemKind::Reading) {
                    lostGaps[item.packId].add(item.timeMs);
                    ++lost;
                } else if (keep.size() < options.queueLimit) {
                    keep.append(std::move(item));
                }
            }
            retry = keep;
            for (auto it = dropped.begin(); it != dropped.end(); ++it) {
                Gap &gap = lostGaps[it.key()];
                if (gap.count == 0)
                    gap.firstMs = it->firstMs;
                gap.lastMs = qMax(gap.lastMs, it->lastMs);
                gap.count += it->count;
            }
            nextAttempt = std::chrono::steady_clock::now() + RetryEvery;
            noteCorruption(code, why);
            std::lock_guard<std::mutex> guard(mutex);
            counters.lost += lost;
            if (!counters.failing)
                log(QStringLiteral("cannot write %1: %2; readings are not kept until it can "
                                   "(the other sinks go on)")
                        .arg(options.path, why));
            counters.failing = true;
            return qint64(-1);
        };
        if (!ok)
            return fail();

        // Gaps first: they precede the readings that end them.
        QHash<QString, Gap> gaps = lostGaps;
        for (auto it = dropped.begin(); it != dropped.end(); ++it) {
            Gap &gap = gaps[it.key()];
            if (gap.count == 0)
                gap.firstMs = it->firstMs;
            else
                gap.firstMs = qMin(gap.firstMs, it->firstMs);
            gap.lastMs = qMax(gap.lastMs, it->lastMs);
            gap.count += it->count;
        }
        qint64 gapReadings = 0;
        for (auto it = gaps.begin(); it != gaps.end() && ok; ++it) {
            const qint64 key = packKey(it.key(), created);
            ok = key >= 0;
            if (!ok)
                break;
            insertEvent.bind(1, it->firstMs);
            insertEvent.bind(2, key);
            insertEvent.bind(3, eventKindName(EventKind::Dropped));
            insertEvent.bindNull(4);
            insertEvent.bind(5, it->count);
            insertEvent.bind(6, it->lastMs);
            ok = insertEvent.run();
            packs[it.key()].gaps += 1;
            gapReadings += it->count;
            runs.remove(it.key());
        }

        const auto writeItem = [&](const Item &item) {
            if (item.kind == ItemKind::BankHealth) {
                setBankHealth.bind(1, item.health.id);
                setBankHealth.bind(2, item.health.timeMs);
                setBankHealth.bind(3, QString::fromUtf8(item.health.report));
                return setBankHealth.run();
            }
            const qint64 key = packKey(item.packId, created);
            if (key < 0)
                return false;
            PackBatch &pack = packs[item.packId];
            switch (item.kind) {
            case ItemKind::Reading: {
                if (!checkClock(item, key, latest, jumpLines))
                    return false;
                const bms::StatusRecord &r = item.record;
                Statement &s = insertReading;
                s.bind(1, item.timeMs);
                s.bind(2, key);
                s.bind(3, qint64(r.cellCount));
                for (int i = 0; i < bms::MaxCells; ++i) {
                    if (i < r.cellsCarried)
                        s.bind(4 + i, qint64(r.cellMillivolts[i]));
                    else
                        s.bindNull(4 + i);
                }
                s.bind(8, qint64(r.totalMillivolts));
                s.bind(9, qint64(r.packMillivolts));
                s.bind(10, qint64(r.currentMilliamps));
                s.bind(11, qint64(r.actualCapacityMah));
                s.bind(12, qint64(r.remainingCapacityMah));
                s.bind(13, qint64(r.cycleCount));
                s.bind(14, qint64(r.stateOfCharge));
                s.bind(15, qint64(r.temperatureDeci));
                if (!s.run())
                    return false;
                if (pack.readings == 0)
                    pack.firstMs = item.timeMs;
                pack.lastMs = qMax(pack.lastMs, item.timeMs);
                ++pack.readings;
                pack.haveEnergy = true;
                pack.energy = item.energy;
                {
                    auto &slot = energySlots[{key, floorTo(item.timeMs, EnergySlotMs)}];
                    const Energy d = minus(item.energy, lastEnergy.value(item.packId));
                    slot.first.chargedWh += d.chargedWh;
                    slot.first.dischargedWh += d.dischargedWh;
                    slot.first.chargedAh += d.chargedAh;
                    slot.first.dischargedAh += d.dischargedAh;
                    ++slot.second;
                    lastEnergy.insert(item.packId, item.energy);
                }
                if (item.timeMs < aggregatedUntil)
                    lateMinutes[{key, floorTo(item.timeMs, MinuteMs)}].addReading(r);
                ++readings;
                latest = qMax(latest, item.timeMs);
                runs.remove(item.packId);
                return true;
            }
            case ItemKind::Event: {
                const auto run = runs.constFind(item.packId);
                if (item.event == EventKind::Missed && run != runs.constEnd()) {
                    extendRun.bind(1, run.value());
                    extendRun.bind(2, item.timeMs);
                    return extendRun.run();
                }
                insertEvent.bind(1, item.timeMs);
                insertEvent.bind(2, key);
                insertEvent.bind(3, eventKindName(item.event));
                if (item.detail.isNull())
                    insertEvent.bindNull(4);
                else
                    insertEvent.bind(4, item.detail);
                insertEvent.bind(5, qint64(1));
                if (item.event == EventKind::Missed)
                    insertEvent.bind(6, item.timeMs);
                else
                    insertEvent.bindNull(6);
                if (!insertEvent.run())
                    return false;
                if (item.event == EventKind::Missed) {
                    runs.insert(item.packId, sqlite3_last_insert_rowid(db.handle()));
                    ++pack.gaps;
                } else {
                    if (item.event == EventKind::Detached)
                        ++pack.gaps;
                    runs.remove(item.packId);
                }
                return true;
            }
            case ItemKind::Health:
                setHealth.bind(1, key);
                setHealth.bind(2, item.health.timeMs);
                setHealth.bind(3, QString::fromUtf8(item.health.report));
                setHealth.bind(4, QString::fromUtf8(item.health.state));
                return setHealth.run();
            case ItemKind::BankHealth:
                return false; // written above, without a pack
            case ItemKind::Alarm: {
                const AlarmRecord &a = item.alarm;
                insertAlarm.bind(1, a.timeMs);
                insertAlarm.bind(2, key);
                insertAlarm.bind(3, a.rule);
                insertAlarm.bind(4, a.raised ? QStringLiteral("raised") : QStringLiteral("cleared"));
                insertAlarm.bind(5, a.severity);
                insertAlarm.bind(6, a.quantity);
                insertAlarm.bind(7, a.value);
                insertAlarm.bind(8, a.limit);
                insertAlarm.bind(9, qint64(a.cell));
                if (!insertAlarm.run())
                    return false;
                if (!a.raised) {
                    clearActive.bind(1, key);
                    clearActive.bind(2, a.rule);
                    return clearActive.run();
                }
                setActive.bind(1, key);
                setActive.bind(2, a.rule);
                setActive.bind(3, a.timeMs);
                setActive.bind(4, a.severity);
                setActive.bind(5, a.quantity);
                setActive.bind(6, a.value);
                setActive.bind(7, a.limit);
                setActive.bind(8, qint64(a.cell));
                return setActive.run();
            }
            }
            return false;
        };
        for (int i = 0; ok && i < retry.size(); ++i)
            ok = writeItem(retry[i]);
        for (std::size_t i = 0; ok && i < batch.size(); ++i)
            ok = writeItem(batch[i]);

        for (auto it = packs.begin(); ok && it != packs.end(); ++it) {
            Statement &s = updatePack;
            s.bind(1, packKeys.value(it.key()));
            if (it->readings > 0) {
                s.bind(2, it->firstMs);
                s.bind(3, it->lastMs);
            } else {
                s.bindNull(2);
                s.bindNull(3);
            }
            s.bind(4, it->readings);
            s.bind(5, it->gaps);
            s.bind(6, qint64(it->haveEnergy));
            s.bind(7, it->energy.chargedWh);
            s.bind(8, it->energy.dischargedWh);
            s.bind(9, it->energy.chargedAh);
            s.bind(10, it->energy.dischargedAh);
            s.bind(11, it->energy.gaps);
            ok = s.run();
        }
        for (auto it = energySlots.constBegin(); ok && it != energySlots.constEnd(); ++it) {
            Statement &e = addEnergy;
            e.bind(1, it.key().second);
            e.bind(2, it.key().first);
            e.bind(3, it->first.chargedWh);
            e.bind(4, it->first.dischargedWh);
            e.bind(5, it->first.chargedAh);
            e.bind(6, it->first.dischargedAh);
            e.bind(7, it->second);
            ok = e.run();
        }
        qint64 closeUntil = aggregatedUntil;
        qint64 hoursClose = hoursUntil;
        if (ok) {
            closeUntil = qMax(aggregatedUntil, (latest - CloseGraceMs) / MinuteMs * MinuteMs);
            if (closeUntil > aggregatedUntil)
                ok = aggregateRange(aggregatedUntil, closeUntil, closeUntil);
            hoursClose = qMax(hoursUntil, closeUntil / HourMs * HourMs);
            if (ok && hoursClose > hoursUntil)
                ok = rollupRange(hoursUntil, hoursClose, hoursClose);
        }
        // Readings of minutes already built (the clock was set back, or a reading came late)
        // join their minute as it is kept (its raw rows may be pruned already), and its hour is
        // built again: the aggregates catch up with them.
        QSet<QPair<qint64, qint64>> dirtyHours;
        for (auto it = lateMinutes.constBegin(); ok && it != lateMinutes.constEnd(); ++it) {
            ok = addToMinute(it.key().first, it.key().second, it.value());
            if (it.key().second < hoursUntil)
                dirtyHours.insert({it.key().first, floorTo(it.key().second, HourMs)});
        }
        for (auto it = dirtyHours.constBegin(); ok && it != dirtyHours.constEnd(); ++it)
            ok = buildHours(it->first, it->second, it->second + HourMs);
        if (ok) {
            setMeta.bind(1, QStringLiteral("retention_from_ms"));
            setMeta.bind(2, anchorMs);
            ok = setMeta.run();
        }
        if (!ok || !db.exec("COMMIT"))
            return fail();
        for (const QString &line : std::as_const(jumpLines))
            log(line);

        retry.clear();
        lostGaps.clear();
        openMissRun = runs;
        pruneMore = pruneMore || closeUntil > aggregatedUntil;
        latestMs = latest;
        aggregatedUntil = closeUntil;
        hoursUntil = hoursClose;
        std::lock_guard<std::mutex> guard(mutex);
        if (counters.failing) {
            counters.failing = false;
            log(QStringLiteral("writing %1 again; %2 readings were not kept meanwhile")
                    .arg(options.path)
                    .arg(gapReadings));
        }
        return readings;
    }

    // Builds the minutes of [from, to) of every pack from the raw rows and moves the watermark
    // to `until`.
    bool aggregateRange(qint64 from, qint64 to, qint64 until)
    {
        for (auto it = packKeys.constBegin(); it != packKeys.constEnd(); ++it) {
            if (!buildMinutes(it.value(), from, to))
                return false;
        }
        return setWatermark(QStringLiteral("aggregated_until_ms"), until);
    }

    // Builds the hours of [from, to) of every pack from their minutes and moves the watermark
    // to `until`.
    bool rollupRange(qint64 from, qint64 to, qint64 until)
    {
        for (auto it = packKeys.constBegin(); it != packKeys.constEnd(); ++it) {
            if (!buildHours(it.value(), from, to))
                return false;
        }
        return setWatermark(QStringLiteral("hours_until_ms"), until);
    }

    bool setWatermark(const QString &key, qint64 until)
    {
        setMeta.bind(1, key);
        setMeta.bind(2, until);
        return setMeta.run();
    }

    // Writes one aggregate per unit into `write` (INSERT OR REPLACE of time, pack, count,
    // stats) from what `fold` gathers; rows come in time order.
    static bool writeAggregates(Statement &write, qint64 pack, const QMap<qint64, Aggregate> &units)
    {
        for (auto it = units.constBegin(); it != units.constEnd(); ++it) {
            write.bind(1, it.key());
            write.bind(2, pack);
            write.bind(3, it->count);
            write.bindBlob(4, it->encode());
            if (!write.run())
                return false;
        }
        return true;
    }

    bool buildMinutes(qint64 pack, qint64 from, qint64 to)
    {
        QMap<qint64, Aggregate> minutes;
        Statement &s = readRaw;
        s.bind(1, pack);
        s.bind(2, from);
        s.bind(3, to);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            qint64 values[FieldCount];
            int carried = 0;
            for (int f = 0; f < FieldCount; ++f) {
                const bool isCell = f < bms::MaxCells;
                if (isCell && s.isNull(2 + f)) {
                    values[f] = 0;
                    continue;
                }
                if (isCell)
                    carried = f + 1;
                values[f] = s.integer(2 + f);
            }
            minutes[floorTo(s.integer(0), MinuteMs)].addReading(values, carried);
        }
        s.reset();
        return rc == SQLITE_DONE && writeAggregates(writeMinute, pack, minutes);
    }

    bool addToMinute(qint64 pack, qint64 minute, const Aggregate &late)
    {
        QMap<qint64, Aggregate> units;
        Aggregate &kept = units[minute];
        Statement &s = readMinutes;
        s.bind(1, pack);
        s.bind(2, minute);
        s.bind(3, minute + MinuteMs);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            if (!Aggregate::decode(s.blob(2), s.bytes(2), s.integer(1), kept))
                kept = Aggregate();
        }
        s.reset();
        kept.merge(late);
        return rc == SQLITE_DONE && writeAggregates(writeMinute, pack, units);
    }

    bool buildHours(qint64 pack, qint64 from, qint64 to)
    {
        QMap<qint64, Aggregate> hours;
        Statement &s = readMinutes;
        s.bind(1, pack);
        s.bind(2, from);
        s.bind(3, to);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            Aggregate minute;
            if (!Aggregate::decode(s.blob(2), s.bytes(2), s.integer(1), minute))
                continue; // not ours to mend here; the hour is built from the rest
            hours[floorTo(s.integer(0), HourMs)].merge(minute);
        }
        s.reset();
        return rc == SQLITE_DONE && writeAggregates(writeHour, pack, hours);
    }

    // Whether a reading's stamp agrees with the clock; when it does not, a `clock_jump` event
    // for the pack and a line for the log. The reading is kept either way.
    bool checkClock(const Item &item, qint64 key, qint64 newestKept, QStringList &lines)
    {
        LastSeen &seen = lastSeen[item.packId];
        const qint64 projected = anchorMs == 0 ? item.timeMs : anchorProjection(item.steadyMs);
        // Within this run the steady clock says where the stamp should be; at the first
        // reading of a run, the time retention counts from does.
        const qint64 expected = seen.thisRun ? seen.timeMs + (item.steadyMs - seen.steadyMs)
                                             : projected;
        const qint64 behindFrom = seen.thisRun ? expected : qMax(expected, newestKept);
        const bool ahead = item.timeMs > expected + JumpAheadMs;
        const bool behind = item.timeMs < behindFrom - JumpBackMs;
        if (item.timeMs <= projected + JumpAheadMs) {
            // In step with the time retention counts from: it moves on with the stamps.
            if (item.timeMs >= anchorMs || anchorMs == 0 || behind) {
                anchorMs = item.timeMs;
                anchorSteadyMs = item.steadyMs;
            }
        }
        const bool wasSeen = seen.timeMs > 0;
        seen.timeMs = item.timeMs;
        seen.steadyMs = item.steadyMs;
        seen.thisRun = true;
        if (!wasSeen || !(ahead || behind))
            return true;
        const qint64 by = item.timeMs - behindFrom;
        lines << QStringLiteral("the clock jumped %1 by %2 (a reading of %3 stamped %4, where %5 "
                                "was expected); readings are kept and marked, and nothing is "
                                "pruned for the jump")
                     .arg(ahead ? QStringLiteral("ahead") : QStringLiteral("back"), span(by),
                          item.packId, isoUtc(item.timeMs), isoUtc(behindFrom));
        insertEvent.bind(1, item.timeMs);
        insertEvent.bind(2, key);
        insertEvent.bind(3, eventKindName(EventKind::ClockJump));
        insertEvent.bind(4, QStringLiteral("%1%2 ms").arg(by > 0 ? QStringLiteral("+") : QString()).arg(by));
        insertEvent.bind(5, qint64(1));
        insertEvent.bindNull(6);
        return insertEvent.run();
    }

    // One small step of retention; sets pruneMore when there is more to do. It counts back
    // from the wall clock, but never from beyond the newest reading that agreed with the clock
    // (see retentionNow): a clock that jumps years ahead prunes nothing.
    void pruneStep()
    {
        pruneMore = false;
        if (latestMs == 0)
            return;
        const qint64 now = retentionNow();
        // Raw rows go only once their minutes are built.
        const qint64 rawCut = qMin(now - options.keepRawMs, aggregatedUntil);
        const qint64 cut = now - options.keepMs;
        if (!db.exec("BEGIN IMMEDIATE"))
            return;
        bool ok = true;
        struct Table
        {
            const char *name;
            qint64 cut;
            qint64 stepMs;
        };
        const Table tables[] = {{"readings", rawCut, RawPruneStepMs},
                                {"minutes", cut, MinutePruneStepMs},
                                {"hours", cut, MinutePruneStepMs},
                                {"energy", cut, MinutePruneStepMs}};
        for (const Table &table : tables) {
            const QByteArray name(table.name);
            Statement oldest(db, ("SELECT min(time_ms) FROM " + name + " WHERE pack = ?1").constData());
            Statement del(db, ("DELETE FROM " + name + " WHERE pack = ?1 AND time_ms < ?2").constData());
            for (auto it = packKeys.constBegin(); ok && it != packKeys.constEnd(); ++it) {
                oldest.bind(1, it.value());
                const bool have = oldest.step() == SQLITE_ROW && !oldest.isNull(0);
                const qint64 first = have ? oldest.integer(0) : 0;
                oldest.reset();
                if (!have || first >= table.cut)
                    continue;
                const qint64 until = qMin(table.cut, first + table.stepMs);
                del.bind(1, it.value());
                del.bind(2, until);
                ok = del.run();
                pruneMore = pruneMore || until < table.cut;
            }
        }
        for (const char *sql :
             {"DELETE FROM events WHERE rowid IN (SELECT rowid FROM events WHERE time_ms < ?1 "
              "LIMIT ?2)",
              "DELETE FROM alarms WHERE rowid IN (SELECT rowid FROM alarms WHERE time_ms < ?1 "
              "LIMIT ?2)"}) {
            if (!ok)
                break;
            Statement del(db, sql);
            del.bind(1, cut);
            del.bind(2, qint64(EventPruneStep));
            ok = del.run();
            pruneMore = pruneMore || sqlite3_changes(db.handle()) >= EventPruneStep;
        }
        if (!ok || !db.exec("COMMIT")) {
            noteCorruption(db.lastCode(), db.lastError());
            if (!sqlite3_get_autocommit(db.handle()))
                db.exec("ROLLBACK");
            pruneMore = false;
        }
    }

    // Damage found while running is said once, with the cure; it stays in the counters.
    void noteCorruption(int code, const QString &why)
    {
        if (!isCorruption(code))
            return;
        std::lock_guard<std::mutex> guard(mutex);
        if (counters.corrupt)
            return;
        counters.corrupt = true;
        log(corruptionMessage(options.path, why));
    }

    // The clean end: every minute with rows is built, the one still open included; the
    // watermark stays at its start, so a restart within it builds it again, complete.
    void finish()
    {
        if (db.exec("BEGIN IMMEDIATE")) {
            bool ok = true;
            const qint64 open = latestMs / MinuteMs * MinuteMs;
            if (latestMs > 0 && open + MinuteMs > aggregatedUntil)
                ok = aggregateRange(aggregatedUntil, open + MinuteMs, qMax(aggregatedUntil, open));
            const qint64 openHour = latestMs / HourMs * HourMs;
            if (ok && latestMs > 0 && openHour + HourMs > hoursUntil)
                ok = rollupRange(hoursUntil, openHour + HourMs, qMax(hoursUntil, openHour));
            for (auto it = packKeys.constBegin(); ok && it != packKeys.constEnd(); ++it) {
                if (!finishingPacks.contains(it.key()))
                    continue;
                insertEvent.bind(1, clock().wallMs());
                insertEvent.bind(2, it.value());
                insertEvent.bind(3, eventKindName(EventKind::Stopped));
                insertEvent.bindNull(4);
                insertEvent.bind(5, qint64(1));
                insertEvent.bindNull(6);
                ok = insertEvent.run();
            }
            if (!ok || !db.exec("COMMIT"))
                db.exec("ROLLBACK");
        }
        // Leaves a small WAL behind: the next reader need not replay much.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        for (Statement *s : {&insertReading, &insertEvent, &extendRun, &insertAlarm, &setActive,
                             &clearActive, &updatePack, &insertPack, &readRaw, &writeMinute,
                             &readMinutes, &writeHour, &addEnergy, &setMeta})
            s->finalize();
        db.close();
    }

    QSet<QString> sessionPacks; // under `mutex`
    QSet<QString> finishingPacks; // the writer thread's copy for finish()

    // ---- the calling thread -----------------------------------------------------------------

    void push(Item &&item)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed)
            return;
        const bool isReading = item.kind == ItemKind::Reading;
        const int limit = options.queueLimit;
        if (isReading ? queuedReadings >= limit : int(queue.size()) >= 2 * limit) {
            if (isReading) {
                droppedGaps[item.packId].add(item.timeMs);
                ++counters.dropped;
            }
            if (!queueFullSaid)
                log(QStringLiteral("the queue to %1 is full; readings are dropped, and counted, "
                                   "until it drains")
                        .arg(options.path));
            queueFullSaid = true;
            return;
        }
        if (isReading)
            ++queuedReadings;
        sessionPacks.insert(item.packId);
        queue.push_back(std::move(item));
        ++enqueued;
        // The writer sleeps out its commit interval; it needs waking only to see that there
        // is something at all, or that the queue is filling.
        if (queue.size() == 1 || queuedReadings == options.queueLimit / 2)
            wake.notify_one();
    }
};

std::unique_ptr<Writer> Writer::open(const WriterOptions &options, OpenProblem &problem,
                                     QString &why)
{
    auto d = std::make_unique<Private>();
    d->options = options;
    const QString &path = options.path;
    problem = OpenProblem::Failed;

    Database &db = d->db;
    QString checkNote;
    const Identity id = openForWriting(db, d->lock, path, options.checkLimitMs, checkNote);
    if (id.problem != OpenProblem::None) {
        problem = id.problem;
        why = id.message;
        return nullptr;
    }
    if (!checkNote.isEmpty())
        d->log(checkNote);
    const auto failed = [&](const QString &what) {
        why = QStringLiteral("cannot %1 %2: %3").arg(what, path, db.lastError());
        return nullptr;
    };
    if (!d->prepare())
        return failed(QStringLiteral("prepare"));
    if (!d->loadState(why)) {
        why = QStringLiteral("cannot read %1: %2").arg(path, why);
        return nullptr;
    }
    problem = OpenProblem::None;
    Private *p = d.get();
    d->thread = std::thread([p] { p->run(); });
    return std::unique_ptr<Writer>(new Writer(std::move(d)));
}

Writer::Writer(std::unique_ptr<Private> p) : d(std::move(p)) { }

Writer::~Writer()
{
    close();
}

void Writer::reading(const QString &packId, qint64 timeMs, const bms::StatusRecord &record,
                     const Energy &energy)
{
    Item item;
    item.kind = ItemKind::Reading;
    item.packId = packId;
    item.timeMs = timeMs;
    item.steadyMs = d->clock().steadyMs();
    item.record = record;
    item.energy = energy;
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->energies.insert(packId, energy);
    }
    d->push(std::move(item));
}

void Writer::event(const QString &packId, qint64 timeMs, EventKind kind, const QString &detail)
{
    Item item;
    item.kind = ItemKind::Event;
    item.packId = packId;
    item.timeMs = timeMs;
    item.event = kind;
    item.detail = detail;
    d->push(std::move(item));
}

void Writer::alarm(const AlarmRecord &alarm)
{
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        QVector<AlarmRecord> &active = d->active[alarm.packId];
        for (int i = active.size() - 1; i >= 0; --i) {
            if (active[i].rule == alarm.rule)
                active.remove(i);
        }
        if (alarm.raised)
            active.append(alarm);
    }
    Item item;
    item.kind = ItemKind::Alarm;
    item.packId = alarm.packId;
    item.timeMs = alarm.timeMs;
    item.alarm = alarm;
    d->push(std::move(item));
}

void Writer::health(const HealthRecord &health)
{
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->healthStates.insert(health.id, health.state);
    }
    Item item;
    item.kind = ItemKind::Health;
    item.packId = health.id;
    item.timeMs = health.timeMs;
    item.health = health;
    d->push(std::move(item));
}

void Writer::bankHealth(const HealthRecord &health)
{
    Item item;
    item.kind = ItemKind::BankHealth;
    item.packId = health.id;
    item.timeMs = health.timeMs;
    item.health = health;
    d->push(std::move(item));
}

QByteArray Writer::healthState(const QString &packId) const
{
    std::lock_guard<std::mutex> guard(d->mutex);
    return d->healthStates.value(packId);
}

bool Writer::flush(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(d->mutex);
    const qint64 target = d->enqueued;
    d->flushTarget = qMax(d->flushTarget, target);
    d->wake.notify_one();
    return d->idle.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return d->done >= target || d->closed; });
}

void Writer::close(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        if (d->closed)
            return;
        d->stopping = true;
        d->wake.notify_one();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        // What is not written within the grace is given up: its readings become a gap.
        std::unique_lock<std::mutex> guard(d->mutex);
        if (!d->idle.wait_until(guard, deadline, [&] { return d->queue.empty(); })) {
            for (const Item &item : d->queue) {
                if (item.kind == ItemKind::Reading)
                    ++d->counters.dropped;
            }
            d->queue.clear();
            d->queuedReadings = 0;
            d->wake.notify_one();
        }
        d->closed = true;
        // Past the grace, whatever SQLite runs for the thread (a long step, a checkpoint) is
        // cut short, so that a stop never waits on the file.
        if (!d->idle.wait_until(guard, deadline, [&] { return d->finished; }))
            d->db.interrupt();
    }
    d->thread.join();
    d->lock.release();
}

Energy Writer::energy(const QString &packId) const
{
    std::lock_guard<std::mutex> guard(d->mutex);
    return d->energies.value(packId);
}

QVector<AlarmRecord> Writer::activeAlarms(const QString &packId) const
{
    std::lock_guard<std::mutex> guard(d->mutex);
    return d->active.value(packId);
}

Writer::Counters Writer::counters() const
{
    std::lock_guard<std::mutex> guard(d->mutex);
    return d->counters;
}

QString Writer::path() const
{
    return d->options.path;
}

} // namespace store
