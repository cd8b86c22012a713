#include "store/schema.h"

#include "store/aggregate.h"

#include <limits>

#include <QByteArray>

namespace store {

namespace {

    // Schema 1: readings, their per-minute aggregates, link events and the packs with their
    // energy totals.
    const char *const schema1 = R"sql(
CREATE TABLE meta(
    key TEXT PRIMARY KEY NOT NULL,
    value
) WITHOUT ROWID;
CREATE TABLE packs(
    pack INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    first_ms INTEGER,
    last_ms INTEGER,
    readings INTEGER NOT NULL DEFAULT 0,
    gaps INTEGER NOT NULL DEFAULT 0,
    charged_wh REAL NOT NULL DEFAULT 0,
    discharged_wh REAL NOT NULL DEFAULT 0,
    charged_ah REAL NOT NULL DEFAULT 0,
    discharged_ah REAL NOT NULL DEFAULT 0,
    energy_gaps INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE readings(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    cell_count INTEGER NOT NULL,
    cell1_mv INTEGER, cell2_mv INTEGER, cell3_mv INTEGER, cell4_mv INTEGER,
    total_mv INTEGER NOT NULL,
    pack_mv INTEGER NOT NULL,
    current_ma INTEGER NOT NULL,
    actual_mah INTEGER NOT NULL,
    remaining_mah INTEGER NOT NULL,
    cycles INTEGER NOT NULL,
    soc_percent INTEGER NOT NULL,
    temperature_dc INTEGER NOT NULL,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
CREATE TABLE minutes(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    cell1_mv_min, cell1_mv_max, cell1_mv_sum,
    cell2_mv_min, cell2_mv_max, cell2_mv_sum,
    cell3_mv_min, cell3_mv_max, cell3_mv_sum,
    cell4_mv_min, cell4_mv_max, cell4_mv_sum,
    total_mv_min, total_mv_max, total_mv_sum,
    pack_mv_min, pack_mv_max, pack_mv_sum,
    current_ma_min, current_ma_max, current_ma_sum,
    actual_mah_min, actual_mah_max, actual_mah_sum,
    remaining_mah_min, remaining_mah_max, remaining_mah_sum,
    cycles_min, cycles_max, cycles_sum,
    soc_percent_min, soc_percent_max, soc_percent_sum,
    temperature_dc_min, temperature_dc_max, temperature_dc_sum,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
CREATE TABLE events(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT,
    count INTEGER NOT NULL DEFAULT 1,
    end_ms INTEGER
);
CREATE INDEX events_pack ON events(pack, time_ms);
)sql";

    // Schema 2: alarm events and the alarms active when the writer last wrote.
    const char *const migration1to2 = R"sql(
CREATE TABLE alarms(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    rule TEXT NOT NULL,
    state TEXT NOT NULL,
    severity TEXT NOT NULL,
    quantity TEXT NOT NULL,
    value REAL,
    limit_value REAL,
    cell INTEGER
);
CREATE INDEX alarms_time ON alarms(time_ms);
CREATE TABLE active_alarms(
    pack INTEGER NOT NULL,
    rule TEXT NOT NULL,
    time_ms INTEGER NOT NULL,
    severity TEXT NOT NULL,
    quantity TEXT NOT NULL,
    value REAL,
    limit_value REAL,
    cell INTEGER,
    PRIMARY KEY(pack, rule)
) WITHOUT ROWID;
)sql";

    // Schema 3: hourly aggregates beside the minutes, for long ranges read in long steps.
    const char *const migration2to3 = R"sql(
CREATE TABLE hours(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    cell1_mv_min, cell1_mv_max, cell1_mv_sum,
    cell2_mv_min, cell2_mv_max, cell2_mv_sum,
    cell3_mv_min, cell3_mv_max, cell3_mv_sum,
    cell4_mv_min, cell4_mv_max, cell4_mv_sum,
    total_mv_min, total_mv_max, total_mv_sum,
    pack_mv_min, pack_mv_max, pack_mv_sum,
    current_ma_min, current_ma_max, current_ma_sum,
    actual_mah_min, actual_mah_max, actual_mah_sum,
    remaining_mah_min, remaining_mah_max, remaining_mah_sum,
    cycles_min, cycles_max, cycles_sum,
    soc_percent_min, soc_percent_max, soc_percent_sum,
    temperature_dc_min, temperature_dc_max, temperature_dc_sum,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
)sql";

    // Schema 4: every table of readings and aggregates keyed by pack first, so that one pack's
    // range is read without the rows of the others; the aggregates as one compact BLOB each
    // (see store/aggregate.h); the energy and charge of each quarter hour, from which days of
    // any zone are summed.
    const char *const migration3to4 = R"sql(
CREATE TABLE readings4(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    cell_count INTEGER NOT NULL,
    cell1_mv INTEGER, cell2_mv INTEGER, cell3_mv INTEGER, cell4_mv INTEGER,
    total_mv INTEGER NOT NULL,
    pack_mv INTEGER NOT NULL,
    current_ma INTEGER NOT NULL,
    actual_mah INTEGER NOT NULL,
    remaining_mah INTEGER NOT NULL,
    cycles INTEGER NOT NULL,
    soc_percent INTEGER NOT NULL,
    temperature_dc INTEGER NOT NULL,
    PRIMARY KEY(pack, time_ms)
) WITHOUT ROWID;
INSERT INTO readings4 SELECT * FROM readings ORDER BY pack, time_ms;
DROP TABLE readings;
ALTER TABLE readings4 RENAME TO readings;
CREATE TABLE minutes4(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    stats BLOB NOT NULL,
    PRIMARY KEY(pack, time_ms)
) WITHOUT ROWID;
CREATE TABLE hours4(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    stats BLOB NOT NULL,
    PRIMARY KEY(pack, time_ms)
) WITHOUT ROWID;
CREATE TABLE energy(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    charged_wh REAL NOT NULL,
    discharged_wh REAL NOT NULL,
    charged_ah REAL NOT NULL,
    discharged_ah REAL NOT NULL,
    readings INTEGER NOT NULL,
    PRIMARY KEY(pack, time_ms)
) WITHOUT ROWID;
UPDATE packs SET last_ms = (SELECT max(time_ms) FROM readings r WHERE r.pack = packs.pack)
    WHERE last_ms IS NULL;
)sql";

    // The old aggregates (a min, max and sum column per field) in the compact form.
    bool compactAggregates(Database &db, const char *from, const char *to)
    {
        Statement read(db, (QByteArray("SELECT * FROM ") + from + " ORDER BY pack, time_ms").constData());
        Statement write(db, (QByteArray("INSERT INTO ") + to + " VALUES(?1, ?2, ?3, ?4)").constData());
        if (!read.isValid() || !write.isValid())
            return false;
        int rc;
        while ((rc = read.step()) == SQLITE_ROW) {
            Aggregate a;
            a.count = read.integer(2);
            for (int f = 0; f < FieldCount; ++f) {
                const int c = 3 + 3 * f;
                if (read.isNull(c + 2))
                    continue;
                FieldStats &s = a.fields[f];
                s.min = read.integer(c);
                s.max = read.integer(c + 1);
                s.sum = read.integer(c + 2);
                s.count = a.count;
            }
            if (!write.run(read.integer(0), read.integer(1), a.count, a.encode()))
                return false;
        }
        if (rc != SQLITE_DONE)
            return false;
        const QByteArray swap = QByteArray("DROP TABLE ") + from + "; ALTER TABLE " + to
            + " RENAME TO " + from + ";";
        return db.exec(swap.constData());
    }

    // Schema 3's hours from its minutes, both with a min, max and sum column per field.
    QByteArray hourRollupSql()
{
    static const char *const fields[] = {
        "cell1_mv", "cell2_mv", "cell3_mv", "cell4_mv", "total_mv", "pack_mv",
        "current_ma", "actual_mah", "remaining_mah", "cycles", "soc_percent", "temperature_dc",
    };
    QByteArray sql = "INSERT OR REPLACE INTO hours SELECT time_ms / 3600000 * 3600000, pack, "
                     "sum(count)";
    for (const char *f : fields) {
        const QByteArray name(f);
        if (name.startsWith("cell")) {
            // A cell is given for the hour only when every minute of it gave it.
            const QByteArray all = "sum(CASE WHEN " + name + "_sum IS NULL THEN 0 ELSE count END) "
                                   "= sum(count)";
            sql += ", CASE WHEN " + all + " THEN min(" + name + "_min) END";
            sql += ", CASE WHEN " + all + " THEN max(" + name + "_max) END";
            sql += ", CASE WHEN " + all + " THEN sum(" + name + "_sum) END";
        } else {
            sql += ", min(" + name + "_min), max(" + name + "_max), sum(" + name + "_sum)";
        }
    }
    return sql + " FROM minutes WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY 1, 2";
}

    // Schema 5: each pack's health estimates and each bank's report, as last written (one row
    // each, replaced about once a minute: they do not grow with time).
    const char *const migration4to5 = R"sql(
CREATE TABLE health(
    pack INTEGER PRIMARY KEY,
    time_ms INTEGER NOT NULL,
    report TEXT NOT NULL,
    state TEXT NOT NULL
);
CREATE TABLE bank_health(
    name TEXT PRIMARY KEY NOT NULL,
    time_ms INTEGER NOT NULL,
    report TEXT NOT NULL
) WITHOUT ROWID;
)sql";

    bool setVersion(Database &db, int version, QString &why)
    {
        const QByteArray sql = "PRAGMA user_version = " + QByteArray::number(version) + ";"
            "INSERT OR REPLACE INTO meta(key, value) VALUES('schema', "
            + QByteArray::number(version) + ");";
        if (!db.exec(sql.constData())) {
            why = db.lastError();
            return false;
        }
        return true;
    }

} // namespace

bool createSchema(Database &db, int version, QString &why)
{
    if (!db.exec(schema1)
        || !db.exec("INSERT INTO meta(key, value) VALUES('application', 'bmstool'), "
                    "('created_ms', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))")) {
        why = db.lastError();
        return false;
    }
    if (!setVersion(db, 1, why))
        return false;
    return version <= 1 || migrateSchema(db, 1, why, version);
}

bool migrateSchema(Database &db, int from, QString &why, int to)
{
    if ((from < 2 && to >= 2 && !db.exec(migration1to2))
        || (from < 3 && to >= 3 && !db.exec(migration2to3))) {
        why = db.lastError();
        return false;
    }
    if (from < 3 && to >= 3) {
        // The hours of every complete hour of minutes there are.
        Statement rollup(db, hourRollupSql().constData());
        const qint64 until
            = db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'", 0) / 3600000
            * 3600000;
        rollup.bind(1, std::numeric_limits<qint64>::min());
        rollup.bind(2, until);
        Statement meta(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('hours_until_ms', ?1)");
        meta.bind(1, until);
        if (!rollup.isValid() || !rollup.run() || !meta.run()) {
            why = db.lastError();
            return false;
        }
    }
    if (from < 4 && to >= 4
        && (!db.exec(migration3to4) || !compactAggregates(db, "minutes", "minutes4")
            || !compactAggregates(db, "hours", "hours4"))) {
        why = db.lastError();
        return false;
    }
    if (from < 5 && to >= 5 && !db.exec(migration4to5)) {
        why = db.lastError();
        return false;
    }
    return setVersion(db, to, why);
}

Energy packEnergy(const Statement &row, int first)
{
    Energy e;
    e.chargedWh = row.real(first);
    e.dischargedWh = row.real(first + 1);
    e.chargedAh = row.real(first + 2);
    e.dischargedAh = row.real(first + 3);
    e.gaps = row.integer(first + 4);
    return e;
}

} // namespace store
