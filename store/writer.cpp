#include "store/writer_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    case EventKind::AlarmUndelivered:
        return QStringLiteral("alarm_undelivered");
    case EventKind::AlarmDelivered:
        return QStringLiteral("alarm_delivered");
    case EventKind::AlarmFailed:
        return QStringLiteral("alarm_failed");
    case EventKind::AlarmExpired:
        return QStringLiteral("alarm_expired");
    }
    return QString();
}

bool Writer::Private::prepare()
{
    return insertReading.prepare(
               db,
               "INSERT OR REPLACE INTO readings VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
               "?10, ?11, ?12, ?13, ?14, ?15)")
        && insertEvent.prepare(db,
                               "INSERT INTO events(time_ms, pack, kind, detail, count, end_ms) "
                               "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        && extendRun.prepare(db,
                             "UPDATE events SET count = count + 1, end_ms = ?2 WHERE rowid = ?1")
        && insertAlarm.prepare(
            db,
            "INSERT INTO alarms(time_ms, pack, rule, state, severity, quantity, value, "
            "limit_value, cell) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        && setActive.prepare(
            db,
            "INSERT OR REPLACE INTO active_alarms(pack, rule, time_ms, severity, "
            "quantity, value, limit_value, cell) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        && clearActive.prepare(db, "DELETE FROM active_alarms WHERE pack = ?1 AND rule = ?2")
        && updatePack.prepare(
            db,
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
        && setBankHealth.prepare(
            db, "INSERT OR REPLACE INTO bank_health(name, time_ms, report) VALUES(?1, ?2, ?3)");
}

namespace {

    constexpr int MaxBatch = 2000;

    // Calls `row` for each row of `sql`; false with `why` when it cannot be prepared.
    template<typename Row> bool forEachRow(Database &db, const char *sql, QString &why, Row &&row)
    {
        Statement s(db, sql);
        if (!s.isValid()) {
            why = db.lastError();
            return false;
        }
        while (s.step() == SQLITE_ROW)
            row(s);
        return true;
    }

    // An alarm of (pack id, rule, time, severity, quantity, value, limit, cell).
    AlarmRecord alarmFrom(const Statement &row)
    {
        AlarmRecord a;
        a.packId = row.text(0);
        a.rule = row.text(1);
        a.timeMs = row.integer(2);
        a.severity = row.text(3);
        a.quantity = row.text(4);
        a.value = row.real(5);
        a.limit = row.real(6);
        a.cell = int(row.integer(7));
        return a;
    }

} // namespace

bool Writer::Private::loadState(QString &why)
{
    const bool read
        = forEachRow(db,
                     "SELECT pack, id, charged_wh, discharged_wh, charged_ah, discharged_ah, "
                     "energy_gaps, coalesce(last_ms, 0) FROM packs",
                     why,
                     [&](const Statement &packs) {
                         const QString id = packs.text(1);
                         packKeys.insert(id, packs.integer(0));
                         energies.insert(id, packEnergy(packs, 2));
                         lastEnergy.insert(id, energies.value(id));
                         lastSeen[id].timeMs = packs.integer(7);
                         latestMs = qMax(latestMs, packs.integer(7));
                         kept.append({id, packs.integer(7)});
                     })
        && forEachRow(db,
                      "SELECT p.id, a.rule, a.time_ms, a.severity, a.quantity, a.value, "
                      "a.limit_value, a.cell FROM active_alarms a JOIN packs p USING(pack) "
                      "ORDER BY a.time_ms",
                      why,
                      [&](const Statement &row) {
                          const AlarmRecord a = alarmFrom(row);
                          active[a.packId].append(a);
                      })
        && forEachRow(db,
                      "SELECT p.id, a.rule, a.time_ms, a.severity, a.quantity, a.value, "
                      "a.limit_value, a.cell, a.state FROM events e JOIN packs p USING(pack) "
                      "JOIN alarms a ON a.pack = e.pack AND a.time_ms = e.time_ms "
                      "AND e.detail = a.rule || ' ' || a.state "
                      "WHERE e.kind = 'alarm_undelivered' ORDER BY e.time_ms, e.rowid",
                      why,
                      [&](const Statement &row) {
                          AlarmRecord a = alarmFrom(row);
                          a.raised = row.text(8) == QLatin1String("raised");
                          a.command = eventKindName(EventKind::AlarmUndelivered);
                          undelivered.append(a);
                      })
        && forEachRow(db, "SELECT p.id, h.state FROM health h JOIN packs p USING(pack)", why,
                      [&](const Statement &health) {
                          healthStates.insert(health.text(0), health.text(1).toUtf8());
                      });
    if (!read)
        return false;
    aggregatedUntil = db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'", 0);
    hoursUntil = db.scalar("SELECT value FROM meta WHERE key = 'hours_until_ms'", 0);
    // Kept at each commit, so that a restart while the clock is still wrong does not take
    // the wrong stamps for the time.
    anchorMs = db.scalar("SELECT value FROM meta WHERE key = 'retention_from_ms'", latestMs);
    anchorSteadyMs = clock().steadyMs();
    return true;
}

void Writer::Private::run()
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
            if (!counters.failing && done >= flushTarget && queuedReadings < options.queueLimit / 2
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

// Damage found while running is said once, with the cure; it stays in the counters.
void Writer::Private::noteCorruption(int code, const QString &why)
{
    if (!isCorruption(code))
        return;
    std::lock_guard<std::mutex> guard(mutex);
    if (counters.corrupt)
        return;
    counters.corrupt = true;
    log(corruptionMessage(options.path, why));
}

bool Writer::Private::insertEventRow(qint64 timeMs, qint64 pack, EventKind kind,
                                     const std::optional<QString> &detail, qint64 count,
                                     const std::optional<qint64> &endMs)
{
    return insertEvent.run(timeMs, pack, eventKindName(kind), detail, count, endMs);
}

// The clean end: every minute with rows is built, the one still open included; the
// watermark stays at its start, so a restart within it builds it again, complete.
void Writer::Private::finish()
{
    if (db.exec("BEGIN IMMEDIATE")) {
        bool ok = closeOpenAggregates();
        for (auto it = packKeys.constBegin(); ok && it != packKeys.constEnd(); ++it) {
            if (finishingPacks.contains(it.key()))
                ok = insertEventRow(clock().wallMs(), it.value(), EventKind::Stopped, {}, 1, {});
        }
        if (!ok || !db.exec("COMMIT"))
            db.exec("ROLLBACK");
    }
    // Leaves a small WAL behind: the next reader need not replay much.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (Statement *s :
         {&insertReading, &insertEvent, &extendRun, &insertAlarm, &setActive, &clearActive,
          &updatePack, &insertPack, &readRaw, &writeMinute, &readMinutes, &writeHour, &addEnergy,
          &setMeta, &setHealth, &setBankHealth})
        s->finalize();
    db.close();
}

void Writer::Private::push(Item &&item)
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
    if (!options.forgetPacks.isEmpty() && !d->forget(options.forgetPacks, why))
        return nullptr;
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

void Writer::alarmCommand(const AlarmRecord &alarm, EventKind kind)
{
    Item item;
    item.kind = ItemKind::Event;
    item.packId = alarm.packId;
    item.timeMs = alarm.timeMs;
    item.event = kind;
    item.detail = alarmCommandDetail(alarm.rule, alarm.raised);
    d->push(std::move(item));
}

QVector<AlarmRecord> Writer::undeliveredAlarms() const
{
    return d->undelivered;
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

QVector<KeptPack> Writer::packsKept() const
{
    return d->kept;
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
