#include "store/writer_p.h"

namespace store {

namespace {

    // While writes fail, one attempt this often.
    constexpr auto RetryEvery = std::chrono::seconds(2);

    void addGaps(QHash<QString, Gap> &into, const QHash<QString, Gap> &gaps, bool keepEarliest)
    {
        for (auto it = gaps.begin(); it != gaps.end(); ++it) {
            Gap &gap = into[it.key()];
            if (gap.count == 0)
                gap.firstMs = it->firstMs;
            else if (keepEarliest)
                gap.firstMs = qMin(gap.firstMs, it->firstMs);
            gap.lastMs = qMax(gap.lastMs, it->lastMs);
            gap.count += it->count;
        }
    }

} // namespace

qint64 Writer::Private::packKey(const QString &id, QStringList &created)
{
    const auto it = packKeys.constFind(id);
    if (it != packKeys.constEnd())
        return it.value();
    if (!insertPack.run(id))
        return -1;
    const qint64 key = sqlite3_last_insert_rowid(db.handle());
    packKeys.insert(id, key);
    created << id;
    return key;
}

// One transaction for the batch, the gaps it carries and the minutes it closes. The number of
// readings written; -1 when the write failed (and was rolled back).
qint64 Writer::Private::writeBatch(std::vector<Item> &batch, const QHash<QString, Gap> &dropped)
{
    if (batch.empty() && dropped.isEmpty() && retry.isEmpty() && lostGaps.isEmpty())
        return 0;
    Batch b;
    b.runs = openMissRun;
    b.latest = latestMs;
    const QHash<QString, Energy> energyBefore = lastEnergy;
    const QHash<QString, LastSeen> seenBefore = lastSeen;
    const qint64 anchorBefore = anchorMs, anchorSteadyBefore = anchorSteadyMs;
    const auto fail = [&]() {
        lastEnergy = energyBefore;
        lastSeen = seenBefore;
        anchorMs = anchorBefore;
        anchorSteadyMs = anchorSteadyBefore;
        return failBatch(b, batch, dropped);
    };
    if (!db.exec("BEGIN IMMEDIATE"))
        return fail();

    // Gaps first: they precede the readings that end them.
    QHash<QString, Gap> gaps = lostGaps;
    addGaps(gaps, dropped, true);
    bool ok = true;
    qint64 gapReadings = 0;
    for (auto it = gaps.begin(); it != gaps.end() && ok; ++it) {
        const qint64 key = packKey(it.key(), b.created);
        ok = key >= 0;
        if (!ok)
            break;
        ok = insertEventRow(it->firstMs, key, EventKind::Dropped, {}, it->count, it->lastMs);
        b.packs[it.key()].gaps += 1;
        gapReadings += it->count;
        b.runs.remove(it.key());
    }

    for (int i = 0; ok && i < retry.size(); ++i)
        ok = writeItem(b, retry[i]);
    for (std::size_t i = 0; ok && i < batch.size(); ++i)
        ok = writeItem(b, batch[i]);

    for (auto it = b.packs.begin(); ok && it != b.packs.end(); ++it) {
        const bool any = it->readings > 0;
        const Energy &e = it->energy;
        ok = updatePack.run(packKeys.value(it.key()),
                            any ? std::optional<qint64>(it->firstMs) : std::nullopt,
                            any ? std::optional<qint64>(it->lastMs) : std::nullopt, it->readings,
                            it->gaps, qint64(it->haveEnergy), e.chargedWh, e.dischargedWh,
                            e.chargedAh, e.dischargedAh, e.gaps);
    }
    ok = ok && writeEnergySlots(b);
    qint64 closeUntil = aggregatedUntil;
    qint64 hoursClose = hoursUntil;
    ok = ok && closeAggregates(b, closeUntil, hoursClose);
    ok = ok && setMeta.run(QStringLiteral("retention_from_ms"), anchorMs);
    if (!ok || !db.exec("COMMIT"))
        return fail();
    for (const QString &line : std::as_const(b.jumpLines))
        log(line);

    retry.clear();
    lostGaps.clear();
    openMissRun = b.runs;
    pruneMore = pruneMore || closeUntil > aggregatedUntil;
    latestMs = b.latest;
    aggregatedUntil = closeUntil;
    hoursUntil = hoursClose;
    std::lock_guard<std::mutex> guard(mutex);
    if (counters.failing) {
        counters.failing = false;
        log(QStringLiteral("writing %1 again; %2 readings were not kept meanwhile")
                .arg(options.path)
                .arg(gapReadings));
    }
    return b.readings;
}

// A batch that could not be written: rolled back; its readings become a gap, its events and
// alarms are tried again with the next one.
qint64 Writer::Private::failBatch(Batch &b, std::vector<Item> &batch,
                                  const QHash<QString, Gap> &dropped)
{
    const QString why = db.lastError();
    const int code = db.lastCode();
    if (!sqlite3_get_autocommit(db.handle()))
        db.exec("ROLLBACK");
    for (const QString &id : std::as_const(b.created))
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
    addGaps(lostGaps, dropped, false);
    nextAttempt = std::chrono::steady_clock::now() + RetryEvery;
    noteCorruption(code, why);
    std::lock_guard<std::mutex> guard(mutex);
    counters.lost += lost;
    if (!counters.failing)
        log(QStringLiteral("cannot write %1: %2; readings are not kept until it can "
                           "(the other sinks go on)")
                .arg(options.path, why));
    counters.failing = true;
    return -1;
}

bool Writer::Private::writeItem(Batch &b, const Item &item)
{
    if (item.kind == ItemKind::BankHealth)
        return setBankHealth.run(item.health.id, item.health.timeMs,
                                 QString::fromUtf8(item.health.report));
    const qint64 key = packKey(item.packId, b.created);
    if (key < 0)
        return false;
    PackBatch &pack = b.packs[item.packId];
    switch (item.kind) {
    case ItemKind::Reading:
        return writeReading(b, pack, item, key);
    case ItemKind::Event:
        return writeEvent(b, pack, item, key);
    case ItemKind::Health:
        return setHealth.run(key, item.health.timeMs, QString::fromUtf8(item.health.report),
                             QString::fromUtf8(item.health.state));
    case ItemKind::BankHealth:
        return false; // written above, without a pack
    case ItemKind::Alarm:
        return writeAlarm(item.alarm, key);
    }
    return false;
}

bool Writer::Private::writeReading(Batch &b, PackBatch &pack, const Item &item, qint64 key)
{
    if (!checkClock(item, key, b.latest, b.jumpLines))
        return false;
    const bms::StatusRecord &r = item.record;
    Statement &s = insertReading;
    s.bindAll(item.timeMs, key, qint64(r.cellCount));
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
    addToEnergySlot(b, key, item);
    if (item.timeMs < aggregatedUntil)
        b.lateMinutes[{key, floorTo(item.timeMs, MinuteMs)}].addReading(r);
    ++b.readings;
    b.latest = qMax(b.latest, item.timeMs);
    b.runs.remove(item.packId);
    return true;
}

// A run of misses is one row whose count and end grow, until something else of the pack comes.
bool Writer::Private::writeEvent(Batch &b, PackBatch &pack, const Item &item, qint64 key)
{
    // The alarm command's rows stand beside the link events: they end no run of misses.
    switch (item.event) {
    case EventKind::AlarmUndelivered:
        return insertEventRow(item.timeMs, key, item.event, item.detail, 1, std::nullopt);
    case EventKind::AlarmDelivered:
    case EventKind::AlarmFailed:
    case EventKind::AlarmExpired: {
        Statement mark(db,
                       "UPDATE events SET kind = ?4 WHERE pack = ?1 AND time_ms = ?2 "
                       "AND detail = ?3 AND kind = 'alarm_undelivered'");
        return mark.isValid() && mark.run(key, item.timeMs, item.detail, eventKindName(item.event));
    }
    default:
        break;
    }
    const bool missed = item.event == EventKind::Missed;
    const auto run = b.runs.constFind(item.packId);
    if (missed && run != b.runs.constEnd())
        return extendRun.run(run.value(), item.timeMs);
    if (!insertEventRow(item.timeMs, key, item.event,
                        item.detail.isNull() ? std::nullopt : std::optional<QString>(item.detail),
                        1, missed ? std::optional<qint64>(item.timeMs) : std::nullopt))
        return false;
    if (missed) {
        b.runs.insert(item.packId, sqlite3_last_insert_rowid(db.handle()));
        ++pack.gaps;
    } else {
        if (item.event == EventKind::Detached)
            ++pack.gaps;
        b.runs.remove(item.packId);
    }
    return true;
}

bool Writer::Private::writeAlarm(const AlarmRecord &a, qint64 key)
{
    if (!insertAlarm.run(a.timeMs, key, a.rule,
                         a.raised ? QStringLiteral("raised") : QStringLiteral("cleared"),
                         a.severity, a.quantity, a.value, a.limit, qint64(a.cell)))
        return false;
    if (!a.raised)
        return clearActive.run(key, a.rule);
    return setActive.run(key, a.rule, a.timeMs, a.severity, a.quantity, a.value, a.limit,
                         qint64(a.cell));
}

} // namespace store
