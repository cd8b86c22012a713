#include "store/reader.h"

#include <algorithm>

#include <QHash>

namespace store {

namespace {

    constexpr qint64 MinuteMs = 60000;
    constexpr qint64 HourMs = 3600000;

    const char *const fieldNames[FieldCount] = {
        "cell1_v",         "cell2_v",         "cell3_v",
        "cell4_v",         "total_voltage_v", "pack_voltage_v",
        "current_a",       "actual_capacity_ah", "remaining_capacity_ah",
        "cycles",          "soc_percent",     "temperature_c",
    };
    const int places[FieldCount] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 1};

    bool parseKind(const QString &name, EventKind &kind)
    {
        for (EventKind k : {EventKind::Attached, EventKind::Detached, EventKind::Missed,
                            EventKind::Online, EventKind::Offline, EventKind::Dropped,
                            EventKind::Stopped}) {
            if (eventKindName(k) == name) {
                kind = k;
                return true;
            }
        }
        return false;
    }

    // Folds minutes (or single readings) into one step's statistics.
    struct Accumulator
    {
        qint64 count = 0;
        qint64 fieldCount[FieldCount] = {};
        FieldStats fields[FieldCount];

        void add(qint64 n, int field, qint64 min, qint64 max, qint64 sum)
        {
            FieldStats &f = fields[field];
            if (fieldCount[field] == 0) {
                f.min = min;
                f.max = max;
            } else {
                f.min = qMin(f.min, min);
                f.max = qMax(f.max, max);
            }
            f.sum += sum;
            fieldCount[field] += n;
        }
    };

} // namespace

double FieldStats::mean() const
{
    return count > 0 ? double(sum) / double(count) : 0.0;
}

QString fieldName(Field field)
{
    return QString::fromLatin1(fieldNames[int(field)]);
}

int fieldPlaces(Field field)
{
    return places[int(field)];
}

struct Reader::Private
{
    Database db;
    QHash<qint64, QString> ids; // pack key → id
    QHash<QString, qint64> keys;

    void loadPacks()
    {
        ids.clear();
        keys.clear();
        Statement s(db, "SELECT pack, id FROM packs");
        while (s.isValid() && s.step() == SQLITE_ROW) {
            ids.insert(s.integer(0), s.text(1));
            keys.insert(s.text(1), s.integer(0));
        }
    }

    // The pack condition of a range: false when it names a pack the store does not hold.
    bool packKey(const Range &range, qint64 &key)
    {
        key = -1;
        if (range.packId.isEmpty())
            return true;
        if (!keys.contains(range.packId))
            loadPacks();
        const auto it = keys.constFind(range.packId);
        if (it == keys.constEnd())
            return false;
        key = it.value();
        return true;
    }

    QString id(qint64 key)
    {
        if (!ids.contains(key))
            loadPacks();
        return ids.value(key);
    }

    bool failed(QString &why)
    {
        why = db.lastError();
        return false;
    }
};

std::unique_ptr<Reader> Reader::open(const QString &path, OpenProblem &problem, QString &why)
{
    auto d = std::make_unique<Private>();
    const Identity id = openForReading(d->db, path);
    problem = id.problem;
    if (id.problem != OpenProblem::None) {
        why = id.message;
        return nullptr;
    }
    // Pages straight from the file's mapping: a month of aggregates is read without copies.
    d->db.exec("PRAGMA mmap_size = 1073741824");
    d->loadPacks();
    return std::unique_ptr<Reader>(new Reader(std::move(d)));
}

Reader::Reader(std::unique_ptr<Private> p) : d(std::move(p)) { }

Reader::~Reader() = default;

bool Reader::hasPack(const QString &packId)
{
    qint64 key;
    return !packId.isEmpty() && d->packKey(Range{packId}, key);
}

bool Reader::packs(QVector<PackSummary> &list, QString &why)
{
    list.clear();
    QVector<AlarmRecord> active;
    if (!alarms(Range(), true, active, why))
        return false;
    Statement s(d->db,
                "SELECT id, coalesce(first_ms, 0), coalesce(last_ms, 0), readings, gaps, "
                "charged_wh, discharged_wh, charged_ah, discharged_ah, energy_gaps FROM packs "
                "ORDER BY id");
    if (!s.isValid())
        return d->failed(why);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        PackSummary p;
        p.id = s.text(0);
        p.firstMs = s.integer(1);
        p.lastMs = s.integer(2);
        p.readings = s.integer(3);
        p.gaps = s.integer(4);
        p.energy = packEnergy(s, 5);
        for (const AlarmRecord &a : std::as_const(active)) {
            if (a.packId == p.id)
                p.activeAlarms.append(a);
        }
        list.append(p);
    }
    if (rc != SQLITE_DONE)
        return d->failed(why);
    return true;
}

bool Reader::readings(const Range &range, const std::function<bool(const RawReading &)> &each,
                      QString &why)
{
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    // The port of each reading: the one named by the pack's last attach before it.
    QHash<qint64, QVector<QPair<qint64, QString>>> attaches;
    {
        Statement s(d->db,
                    "SELECT pack, time_ms, detail FROM events WHERE kind = 'attached' "
                    "AND (?1 < 0 OR pack = ?1) AND time_ms < ?2 ORDER BY pack, time_ms");
        if (!s.isValid())
            return d->failed(why);
        s.bind(1, key);
        s.bind(2, range.untilMs);
        while (s.step() == SQLITE_ROW)
            attaches[s.integer(0)].append({s.integer(1), s.text(2)});
    }
    struct PackState
    {
        QString id;
        const QVector<QPair<qint64, QString>> *attaches = nullptr;
        int next = 0;
        QString port;
    };
    QHash<qint64, PackState> packs;

    Statement s(d->db,
                key >= 0 ? "SELECT time_ms, pack, cell_count, cell1_mv, cell2_mv, cell3_mv, "
                           "cell4_mv, total_mv, pack_mv, current_ma, actual_mah, remaining_mah, "
                           "cycles, soc_percent, temperature_dc FROM readings "
                           "WHERE time_ms >= ?1 AND time_ms < ?2 AND pack = ?3 ORDER BY time_ms"
                         : "SELECT time_ms, pack, cell_count, cell1_mv, cell2_mv, cell3_mv, "
                           "cell4_mv, total_mv, pack_mv, current_ma, actual_mah, remaining_mah, "
                           "cycles, soc_percent, temperature_dc FROM readings "
                           "WHERE time_ms >= ?1 AND time_ms < ?2 ORDER BY time_ms, pack");
    if (!s.isValid())
        return d->failed(why);
    s.bind(1, range.sinceMs);
    s.bind(2, range.untilMs);
    if (key >= 0)
        s.bind(3, key);
    RawReading row;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        const qint64 pack = s.integer(1);
        auto it = packs.find(pack);
        if (it == packs.end()) {
            PackState state;
            state.id = d->id(pack);
            state.port = state.id;
            const auto a = attaches.constFind(pack);
            if (a != attaches.constEnd())
                state.attaches = &a.value();
            it = packs.insert(pack, state);
        }
        PackState &state = it.value();
        row.timeMs = s.integer(0);
        while (state.attaches && state.next < state.attaches->size()
               && state.attaches->at(state.next).first <= row.timeMs) {
            state.port = state.attaches->at(state.next).second;
            ++state.next;
        }
        row.packId = state.id;
        row.port = state.port;
        bms::StatusRecord &r = row.record;
        r = bms::StatusRecord();
        r.cellCount = quint8(s.integer(2));
        r.cellsCarried = 0;
        for (int i = 0; i < bms::MaxCells; ++i) {
            if (!s.isNull(3 + i)) {
                r.cellMillivolts[i] = quint16(s.integer(3 + i));
                r.cellsCarried = i + 1;
            }
        }
        r.totalMillivolts = quint16(s.integer(7));
        r.packMillivolts = quint16(s.integer(8));
        r.currentMilliamps = qint32(s.integer(9));
        r.actualCapacityMah = quint16(s.integer(10));
        r.remainingCapacityMah = quint16(s.integer(11));
        r.cycleCount = quint16(s.integer(12));
        r.stateOfCharge = quint16(s.integer(13));
        r.temperatureDeci = qint16(s.integer(14));
        if (!each(row))
            return true;
    }
    return rc == SQLITE_DONE || d->failed(why);
}

bool Reader::steps(const Range &range, qint64 stepMs, QVector<StepRow> &rows, QString &why)
{
    rows.clear();
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    if (stepMs <= 0) {
        why = QStringLiteral("a step must be longer than zero");
        return false;
    }
    // Steps of whole minutes come from the aggregates; shorter or odd ones from raw rows only.
    const bool wholeMinutes = stepMs % MinuteMs == 0;
    const auto floorTo = [](qint64 t, qint64 step) {
        return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
    };
    const qint64 since = range.sinceMs == std::numeric_limits<qint64>::min()
        ? range.sinceMs
        : floorTo(range.sinceMs, stepMs);
    const qint64 until = range.untilMs;
    const qint64 watermark = wholeMinutes
        ? d->db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'", 0)
        : std::numeric_limits<qint64>::min();
    const qint64 hoursUntil = d->db.scalar("SELECT value FROM meta WHERE key = 'hours_until_ms'", 0);

    // Rows come in time order, so the steps do too: the packs of the step being filled are
    // kept until a row of a later step comes.
    QHash<qint64, Accumulator> open;
    qint64 openStep = std::numeric_limits<qint64>::min();
    const auto close = [&]() {
        QList<qint64> packs = open.keys();
        std::sort(packs.begin(), packs.end());
        for (const qint64 pack : std::as_const(packs)) {
            const Accumulator &acc = open[pack];
            StepRow row;
            row.timeMs = openStep;
            row.packId = d->id(pack);
            row.count = acc.count;
            for (int f = 0; f < FieldCount; ++f) {
                row.fields[f] = acc.fields[f];
                row.fields[f].count = acc.fieldCount[f];
                row.fields[f].present = acc.count > 0 && acc.fieldCount[f] == acc.count;
            }
            rows.append(row);
        }
        open.clear();
    };
    const auto target = [&](qint64 timeMs, qint64 pack) -> Accumulator & {
        const qint64 step = floorTo(timeMs, stepMs);
        if (step != openStep) {
            close();
            openStep = step;
        }
        return open[pack];
    };

    // Hours where the step is whole hours, minutes where it is whole minutes, then raw rows:
    // each level as far as it is built and as whole units of it fit before `until`.
    qint64 from = since;
    int rc;
    struct Level
    {
        const char *sql;
        qint64 unitMs;
        qint64 builtUntil;
    };
    const Level levels[] = {
        {"SELECT * FROM hours WHERE time_ms >= ?1 AND time_ms < ?2 AND (?3 < 0 OR pack = ?3)",
         HourMs, stepMs % HourMs == 0 ? hoursUntil : std::numeric_limits<qint64>::min()},
        {"SELECT * FROM minutes WHERE time_ms >= ?1 AND time_ms < ?2 AND (?3 < 0 OR pack = ?3)",
         MinuteMs, watermark},
    };
    for (const Level &level : levels) {
        const qint64 to = qMin(level.builtUntil, floorTo(until, level.unitMs));
        if (to <= from)
            continue;
        Statement s(d->db, level.sql);
        if (!s.isValid())
            return d->failed(why);
        s.bind(1, from);
        s.bind(2, to);
        s.bind(3, key);
        while ((rc = s.step()) == SQLITE_ROW) {
            Accumulator &acc = target(s.integer(0), s.integer(1));
            const qint64 n = s.integer(2);
            acc.count += n;
            for (int f = 0; f < FieldCount; ++f) {
                const int c = 3 + 3 * f;
                // Only a cell's columns are ever NULL.
                if (f > int(Field::Cell4) || !s.isNull(c + 2))
                    acc.add(n, f, s.integer(c), s.integer(c + 1), s.integer(c + 2));
            }
        }
        if (rc != SQLITE_DONE)
            return d->failed(why);
        from = to;
    }

    Statement raw(d->db,
                  "SELECT time_ms, pack, cell1_mv, cell2_mv, cell3_mv, cell4_mv, total_mv, "
                  "pack_mv, current_ma, actual_mah, remaining_mah, cycles, soc_percent, "
                  "temperature_dc FROM readings WHERE time_ms >= ?1 AND time_ms < ?2 "
                  "AND (?3 < 0 OR pack = ?3)");
    if (!raw.isValid())
        return d->failed(why);
    raw.bind(1, from);
    raw.bind(2, until);
    raw.bind(3, key);
    while ((rc = raw.step()) == SQLITE_ROW) {
        Accumulator &acc = target(raw.integer(0), raw.integer(1));
        ++acc.count;
        for (int f = 0; f < FieldCount; ++f) {
            if (f > int(Field::Cell4) || !raw.isNull(2 + f)) {
                const qint64 v = raw.integer(2 + f);
                acc.add(1, f, v, v, v);
            }
        }
    }
    if (rc != SQLITE_DONE)
        return d->failed(why);
    close();
    return true;
}

bool Reader::alarms(const Range &range, bool activeOnly, QVector<AlarmRecord> &rows,
                    QString &why)
{
    rows.clear();
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    Statement s(d->db,
                activeOnly
                    ? "SELECT time_ms, pack, rule, 'raised', severity, quantity, value, "
                      "limit_value, cell FROM active_alarms WHERE (?1 < 0 OR pack = ?1) "
                      "ORDER BY time_ms, pack, rule"
                    : "SELECT time_ms, pack, rule, state, severity, quantity, value, "
                      "limit_value, cell FROM alarms WHERE (?1 < 0 OR pack = ?1) "
                      "AND time_ms >= ?2 AND time_ms < ?3 ORDER BY time_ms, rowid");
    if (!s.isValid())
        return d->failed(why);
    s.bind(1, key);
    if (!activeOnly) {
        s.bind(2, range.sinceMs);
        s.bind(3, range.untilMs);
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        AlarmRecord a;
        a.timeMs = s.integer(0);
        a.packId = d->id(s.integer(1));
        a.rule = s.text(2);
        a.raised = s.text(3) == QLatin1String("raised");
        a.severity = s.text(4);
        a.quantity = s.text(5);
        a.value = s.real(6);
        a.limit = s.real(7);
        a.cell = int(s.integer(8));
        rows.append(a);
    }
    return rc == SQLITE_DONE || d->failed(why);
}

bool Reader::events(const Range &range, QVector<EventRecord> &rows, QString &why)
{
    rows.clear();
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    Statement s(d->db,
                "SELECT time_ms, pack, kind, detail, count, coalesce(end_ms, 0) FROM events "
                "WHERE (?1 < 0 OR pack = ?1) AND time_ms >= ?2 AND time_ms < ?3 "
                "ORDER BY time_ms, rowid");
    if (!s.isValid())
        return d->failed(why);
    s.bind(1, key);
    s.bind(2, range.sinceMs);
    s.bind(3, range.untilMs);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        EventRecord e;
        e.timeMs = s.integer(0);
        e.packId = d->id(s.integer(1));
        if (!parseKind(s.text(2), e.kind))
            continue;
        e.detail = s.text(3);
        e.count = s.integer(4);
        e.endMs = s.integer(5);
        rows.append(e);
    }
    return rc == SQLITE_DONE || d->failed(why);
}

} // namespace store
