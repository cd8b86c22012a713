#include "store/writer_p.h"

#include <QDateTime>

namespace store {

namespace {

    // One pruning step deletes at most this much of the oldest raw data, and of the rest.
    constexpr qint64 RawPruneStepMs = 10 * MinuteMs;
    constexpr qint64 MinutePruneStepMs = 6 * 60 * MinuteMs;
    constexpr int EventPruneStep = 1000;

    // A reading this far ahead of where the clock should be, or this far behind the newest
    // reading kept, says the wall clock jumped.
    constexpr qint64 JumpAheadMs = HourMs;
    constexpr qint64 JumpBackMs = MinuteMs;
    // After a jump ahead, the time retention counts from catches up with the readings' stamps
    // at most this much faster than time really passes (an hour a day): a clock three years
    // ahead prunes nothing, one a day ahead is believed after 24 days.
    constexpr qint64 CatchUpDivisor = 24;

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

} // namespace

qint64 Writer::Private::anchorProjection(qint64 steadyNow) const
{
    const qint64 elapsed = qMax<qint64>(0, steadyNow - anchorSteadyMs);
    return anchorMs + elapsed + elapsed / CatchUpDivisor;
}

// Retention's now.
qint64 Writer::Private::retentionNow() const
{
    const qint64 wall = clock().wallMs();
    return anchorMs == 0 ? wall : qMin(wall, anchorProjection(clock().steadyMs()));
}

// Whether a reading's stamp agrees with the clock; when it does not, a `clock_jump` event
// for the pack and a line for the log. The reading is kept either way.
bool Writer::Private::checkClock(const Item &item, qint64 key, qint64 newestKept,
                                 QStringList &lines)
{
    LastSeen &seen = lastSeen[item.packId];
    const qint64 projected = anchorMs == 0 ? item.timeMs : anchorProjection(item.steadyMs);
    // Within this run the steady clock says where the stamp should be; at the first
    // reading of a run, the time retention counts from does.
    const qint64 expected
        = seen.thisRun ? seen.timeMs + (item.steadyMs - seen.steadyMs) : projected;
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
    const QString detail
        = QStringLiteral("%1%2 ms").arg(by > 0 ? QStringLiteral("+") : QString()).arg(by);
    return insertEventRow(item.timeMs, key, EventKind::ClockJump, detail, 1, {});
}

// One small step of retention; sets pruneMore when there is more to do. It counts back
// from the wall clock, but never from beyond the newest reading that agreed with the clock
// (see retentionNow): a clock that jumps years ahead prunes nothing.
void Writer::Private::pruneStep()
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
        Statement del(db,
                      ("DELETE FROM " + name + " WHERE pack = ?1 AND time_ms < ?2").constData());
        for (auto it = packKeys.constBegin(); ok && it != packKeys.constEnd(); ++it) {
            oldest.bind(1, it.value());
            const bool have = oldest.step() == SQLITE_ROW && !oldest.isNull(0);
            const qint64 first = have ? oldest.integer(0) : 0;
            oldest.reset();
            if (!have || first >= table.cut)
                continue;
            const qint64 until = qMin(table.cut, first + table.stepMs);
            ok = del.run(it.value(), until);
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
        ok = del.run(cut, EventPruneStep);
        pruneMore = pruneMore || sqlite3_changes(db.handle()) >= EventPruneStep;
    }
    if (!ok || !db.exec("COMMIT")) {
        noteCorruption(db.lastCode(), db.lastError());
        if (!sqlite3_get_autocommit(db.handle()))
            db.exec("ROLLBACK");
        pruneMore = false;
    }
}

} // namespace store
