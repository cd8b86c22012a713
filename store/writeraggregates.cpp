#include "store/writer_p.h"

namespace store {

namespace {

    // A minute is closed once a reading this far past its end has come: readings of several
    // packs taken at the same tick may reach the queue a little out of order.
    constexpr qint64 CloseGraceMs = 10000;
    // Energy and charge are kept per quarter hour: every zone's offset is a multiple of it, so
    // local days and hours are sums of whole slots.
    constexpr qint64 EnergySlotMs = 15 * MinuteMs;

    Energy minus(const Energy &a, const Energy &b)
    {
        // The totals only grow; one that went down (a store replaced under a running pack)
        // gives nothing rather than a negative day.
        return Energy{
            qMax(0.0, a.chargedWh - b.chargedWh), qMax(0.0, a.dischargedWh - b.dischargedWh),
            qMax(0.0, a.chargedAh - b.chargedAh), qMax(0.0, a.dischargedAh - b.dischargedAh), 0};
    }

    // Writes one aggregate per unit into `write` (INSERT OR REPLACE of time, pack, count,
    // stats); rows come in time order.
    bool writeAggregates(Statement &write, qint64 pack, const QMap<qint64, Aggregate> &units)
    {
        for (auto it = units.constBegin(); it != units.constEnd(); ++it) {
            if (!write.run(it.key(), pack, it->count, it->encode()))
                return false;
        }
        return true;
    }

} // namespace

// What the reading adds to its pack's quarter hour: the growth of its totals since the last.
void Writer::Private::addToEnergySlot(Batch &b, qint64 key, const Item &item)
{
    auto &slot = b.energySlots[{key, floorTo(item.timeMs, EnergySlotMs)}];
    const Energy d = minus(item.energy, lastEnergy.value(item.packId));
    slot.first.chargedWh += d.chargedWh;
    slot.first.dischargedWh += d.dischargedWh;
    slot.first.chargedAh += d.chargedAh;
    slot.first.dischargedAh += d.dischargedAh;
    ++slot.second;
    lastEnergy.insert(item.packId, item.energy);
}

bool Writer::Private::writeEnergySlots(const Batch &b)
{
    for (auto it = b.energySlots.constBegin(); it != b.energySlots.constEnd(); ++it) {
        const Energy &e = it->first;
        if (!addEnergy.run(it.key().second, it.key().first, e.chargedWh, e.dischargedWh,
                           e.chargedAh, e.dischargedAh, it->second))
            return false;
    }
    return true;
}

bool Writer::Private::closeAggregates(Batch &b, qint64 &closeUntil, qint64 &hoursClose)
{
    closeUntil = qMax(aggregatedUntil, (b.latest - CloseGraceMs) / MinuteMs * MinuteMs);
    bool ok = true;
    if (closeUntil > aggregatedUntil)
        ok = aggregateRange(aggregatedUntil, closeUntil, closeUntil);
    hoursClose = qMax(hoursUntil, closeUntil / HourMs * HourMs);
    if (ok && hoursClose > hoursUntil)
        ok = rollupRange(hoursUntil, hoursClose, hoursClose);
    // Readings of minutes already built (the clock was set back, or a reading came late) join
    // their minute as it is kept (its raw rows may be pruned already), and its hour is built
    // again: the aggregates catch up with them.
    QSet<PackUnit> dirtyHours;
    for (auto it = b.lateMinutes.constBegin(); ok && it != b.lateMinutes.constEnd(); ++it) {
        ok = addToMinute(it.key().first, it.key().second, it.value());
        if (it.key().second < hoursUntil)
            dirtyHours.insert({it.key().first, floorTo(it.key().second, HourMs)});
    }
    for (auto it = dirtyHours.constBegin(); ok && it != dirtyHours.constEnd(); ++it)
        ok = buildHours(it->first, it->second, it->second + HourMs);
    return ok;
}

// At the end, the minute and the hour still open are built too; the watermarks stay at their
// starts.
bool Writer::Private::closeOpenAggregates()
{
    bool ok = true;
    const qint64 open = latestMs / MinuteMs * MinuteMs;
    if (latestMs > 0 && open + MinuteMs > aggregatedUntil)
        ok = aggregateRange(aggregatedUntil, open + MinuteMs, qMax(aggregatedUntil, open));
    const qint64 openHour = latestMs / HourMs * HourMs;
    if (ok && latestMs > 0 && openHour + HourMs > hoursUntil)
        ok = rollupRange(hoursUntil, openHour + HourMs, qMax(hoursUntil, openHour));
    return ok;
}

// Builds the minutes of [from, to) of every pack from the raw rows and moves the watermark to
// `until`.
bool Writer::Private::aggregateRange(qint64 from, qint64 to, qint64 until)
{
    for (auto it = packKeys.constBegin(); it != packKeys.constEnd(); ++it) {
        if (!buildMinutes(it.value(), from, to))
            return false;
    }
    return setWatermark(QStringLiteral("aggregated_until_ms"), until);
}

// Builds the hours of [from, to) of every pack from their minutes and moves the watermark to
// `until`.
bool Writer::Private::rollupRange(qint64 from, qint64 to, qint64 until)
{
    for (auto it = packKeys.constBegin(); it != packKeys.constEnd(); ++it) {
        if (!buildHours(it.value(), from, to))
            return false;
    }
    return setWatermark(QStringLiteral("hours_until_ms"), until);
}

bool Writer::Private::setWatermark(const QString &key, qint64 until)
{
    return setMeta.run(key, until);
}

bool Writer::Private::buildMinutes(qint64 pack, qint64 from, qint64 to)
{
    QMap<qint64, Aggregate> minutes;
    Statement &s = readRaw;
    s.bindAll(pack, from, to);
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

bool Writer::Private::addToMinute(qint64 pack, qint64 minute, const Aggregate &late)
{
    QMap<qint64, Aggregate> units;
    Aggregate &kept = units[minute];
    Statement &s = readMinutes;
    s.bindAll(pack, minute, minute + MinuteMs);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (!Aggregate::decode(s.blob(2), s.bytes(2), s.integer(1), kept))
            kept = Aggregate();
    }
    s.reset();
    kept.merge(late);
    return rc == SQLITE_DONE && writeAggregates(writeMinute, pack, units);
}

bool Writer::Private::buildHours(qint64 pack, qint64 from, qint64 to)
{
    QMap<qint64, Aggregate> hours;
    Statement &s = readMinutes;
    s.bindAll(pack, from, to);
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

} // namespace store
