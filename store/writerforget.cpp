// Packs removed from the store at open: a pack sold, or one whose adapter got a new serial
// number, would otherwise be shown offline after every start until retention removed its last
// data. All of them go in one transaction, or none.

#include "store/writer_p.h"

#include <algorithm>

namespace store {

bool Writer::Private::forget(const QStringList &ids, QString &why)
{
    QStringList unknown;
    for (const QString &id : ids) {
        if (!packKeys.contains(id))
            unknown << id;
    }
    if (!unknown.isEmpty()) {
        QStringList heldIds = packKeys.keys();
        std::sort(heldIds.begin(), heldIds.end());
        why = QStringLiteral("%1 holds no pack %2, so nothing was removed; it holds %3")
                  .arg(options.path, unknown.join(QStringLiteral(", ")),
                       heldIds.isEmpty() ? QStringLiteral("none")
                                         : heldIds.join(QStringLiteral(", ")));
        return false;
    }
    // What is said of each: how many rows went, by what they are to the user.
    const struct
    {
        const char *table;
        const char *what;
    } tables[] = {{"readings", "readings"},
                  {"minutes", "minute aggregates"},
                  {"hours", "hour aggregates"},
                  {"energy", "quarter hours of energy"},
                  {"events", "link events"},
                  {"alarms", "alarm events"},
                  {"active_alarms", nullptr},
                  {"health", nullptr},
                  {"packs", nullptr}};
    QStringList lines;
    bool ok = db.exec("BEGIN IMMEDIATE");
    for (const QString &id : ids) {
        const qint64 key = packKeys.value(id);
        QStringList removed;
        for (const auto &t : tables) {
            if (!ok)
                break;
            Statement del(db, (QByteArray("DELETE FROM ") + t.table + " WHERE pack = ?1").constData());
            ok = del.isValid() && del.run(key);
            if (ok && t.what)
                removed << QStringLiteral("%1 %2").arg(sqlite3_changes(db.handle())).arg(
                    QLatin1String(t.what));
        }
        lines << QStringLiteral("forgot %1: removed its %2").arg(id, removed.join(QStringLiteral(", ")));
    }
    if (!ok || !db.exec("COMMIT")) {
        why = QStringLiteral("cannot remove %1 from %2: %3")
                  .arg(ids.join(QStringLiteral(", ")), options.path, db.lastError());
        if (!sqlite3_get_autocommit(db.handle()))
            db.exec("ROLLBACK");
        return false;
    }
    for (const QString &id : ids) {
        packKeys.remove(id);
        energies.remove(id);
        lastEnergy.remove(id);
        active.remove(id);
        healthStates.remove(id);
        lastSeen.remove(id);
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&id](const KeptPack &p) { return p.id == id; }),
                   kept.end());
    }
    for (const QString &line : std::as_const(lines))
        log(line);
    return true;
}

} // namespace store
