#include "store/reader.h"

#include "store/aggregate.h"

#include <algorithm>

#include <QHash>

#include <memory>
#include <vector>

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
                            EventKind::Stopped, EventKind::ClockJump}) {
            if (eventKindName(k) == name) {
                kind = k;
                return true;
            }
        }
        return false;
    }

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

void Reader::interrupt()
{
    d->db.interrupt();
}

void Reader::setStepLimitMs(qint64 ms)
{
    d->db.setStepLimitMs(ms);
}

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

    // One statement per pack over its own key range, merged by time (packs of one time in key
    // order): the rows of the other packs are never read.
    QList<qint64> keys;
    if (key >= 0) {
        keys << key;
    } else {
        d->loadPacks();
        keys = d->ids.keys();
        std::sort(keys.begin(), keys.end());
    }
    std::vector<std::unique_ptr<Statement>> cursors;
    for (const qint64 k : std::as_const(keys)) {
        auto c = std::make_unique<Statement>(
            d->db, "SELECT time_ms, pack, cell_count, cell1_mv, cell2_mv, cell3_mv, cell4_mv, "
                   "total_mv, pack_mv, current_ma, actual_mah, remaining_mah, cycles, "
                   "soc_percent, temperature_dc FROM readings "
                   "WHERE pack = ?3 AND time_ms >= ?1 AND time_ms < ?2");
        if (!c->isValid())
            return d->failed(why);
        c->bind(1, range.sinceMs);
        c->bind(2, range.untilMs);
        c->bind(3, k);
        const int rc = c->step();
        if (rc == SQLITE_ROW)
            cursors.push_back(std::move(c));
        else if (rc != SQLITE_DONE)
            return d->failed(why);
    }
    // (time, index into cursors), smallest first; equal times in key order.
    const auto later = [&](int a, int b) {
        const qint64 ta = cursors[size_t(a)]->integer(0), tb = cursors[size_t(b)]->integer(0);
        return ta != tb ? ta > tb : a > b;
    };
    std::vector<int> heap;
    for (int i = 0; i < int(cursors.size()); ++i)
        heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), later);
    RawReading row;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const int current = heap.back();
        Statement &s = *cursors[size_t(current)];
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
        const int rc = s.step();
        if (rc == SQLITE_ROW)
            std::push_heap(heap.begin(), heap.end(), later);
        else if (rc == SQLITE_DONE)
            heap.pop_back();
        else
            return d->failed(why);
    }
    return true;
}

bool Reader::steps(const Range &range, qint64 stepMs, QVector<StepRow> &rows, QString &why)
{
    if (stepMs <= 0) {
        rows.clear();
        why = QStringLiteral("a step must be longer than zero");
        return false;
    }
    return steps(range, StepGrid::uniform(stepMs), rows, why);
}

bool Reader::steps(const Range &range, const StepGrid &grid, QVector<StepRow> &rows, QString &why)
{
    rows.clear();
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    if (grid.stepMs() <= 0) {
        why = QStringLiteral("a step must be longer than zero");
        return false;
    }
    const qint64 unit = grid.unitMs();
    const qint64 since = range.sinceMs == std::numeric_limits<qint64>::min()
        ? range.sinceMs
        : grid.floor(range.sinceMs);
    const qint64 until = range.untilMs;
    const qint64 minutesUntil = unit >= MinuteMs && unit % MinuteMs == 0
        ? d->db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'", 0)
        : std::numeric_limits<qint64>::min();
    const qint64 hoursUntil = unit >= HourMs && unit % HourMs == 0
        ? d->db.scalar("SELECT value FROM meta WHERE key = 'hours_until_ms'", 0)
        : std::numeric_limits<qint64>::min();

    // Hours where every step starts on an hour, minutes where on a minute, then raw rows: each
    // level as far as it is built and as whole units of it fit before `until`. One pack at a
    // time, each a range of its own key.
    struct Level
    {
        const char *sql;
        qint64 unitMs;
        qint64 builtUntil;
    };
    const Level levels[] = {
        {"SELECT time_ms, count, stats FROM hours WHERE pack = ?3 AND time_ms >= ?1 "
         "AND time_ms < ?2",
         HourMs, hoursUntil},
        {"SELECT time_ms, count, stats FROM minutes WHERE pack = ?3 AND time_ms >= ?1 "
         "AND time_ms < ?2",
         MinuteMs, minutesUntil},
    };
    QList<qint64> packs;
    if (key >= 0) {
        packs << key;
    } else {
        d->loadPacks();
        packs = d->ids.keys();
        std::sort(packs.begin(), packs.end());
    }
    const auto floorTo = [](qint64 t, qint64 step) {
        return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
    };
    for (const qint64 pack : std::as_const(packs)) {
        const QString id = d->id(pack);
        qint64 stepStart = std::numeric_limits<qint64>::min();
        qint64 stepEnd = std::numeric_limits<qint64>::min();
        Aggregate acc;
        const auto close = [&]() {
            if (acc.count == 0)
                return;
            StepRow row;
            row.timeMs = stepStart;
            row.packId = id;
            row.count = acc.count;
            for (int f = 0; f < FieldCount; ++f)
                row.fields[f] = acc.stats(f);
            rows.append(row);
            acc = Aggregate();
        };
        const auto target = [&](qint64 timeMs) -> Aggregate & {
            if (timeMs >= stepEnd || timeMs < stepStart) {
                close();
                stepStart = grid.floor(timeMs);
                stepEnd = grid.next(stepStart);
            }
            return acc;
        };
        qint64 from = since;
        int rc;
        for (const Level &level : levels) {
            const qint64 to = qMin(level.builtUntil, floorTo(until, level.unitMs));
            if (to <= from)
                continue;
            Statement s(d->db, level.sql);
            if (!s.isValid())
                return d->failed(why);
            s.bind(1, from);
            s.bind(2, to);
            s.bind(3, pack);
            while ((rc = s.step()) == SQLITE_ROW) {
                Aggregate unitStats;
                if (!Aggregate::decode(s.blob(2), s.bytes(2), s.integer(1), unitStats)) {
                    why = QStringLiteral("an aggregate of %1 at %2 is damaged")
                              .arg(id)
                              .arg(s.integer(0));
                    return false;
                }
                target(s.integer(0)).merge(unitStats);
            }
            if (rc != SQLITE_DONE)
                return d->failed(why);
            from = to;
        }
        Statement raw(d->db,
                      "SELECT time_ms, cell1_mv, cell2_mv, cell3_mv, cell4_mv, total_mv, "
                      "pack_mv, current_ma, actual_mah, remaining_mah, cycles, soc_percent, "
                      "temperature_dc FROM readings WHERE pack = ?3 AND time_ms >= ?1 "
                      "AND time_ms < ?2");
        if (!raw.isValid())
            return d->failed(why);
        raw.bind(1, from);
        raw.bind(2, until);
        raw.bind(3, pack);
        while ((rc = raw.step()) == SQLITE_ROW) {
            qint64 values[FieldCount];
            int carried = 0;
            for (int f = 0; f < FieldCount; ++f) {
                const bool isCell = f < bms::MaxCells;
                values[f] = raw.isNull(1 + f) ? 0 : raw.integer(1 + f);
                if (isCell && !raw.isNull(1 + f))
                    carried = f + 1;
            }
            target(raw.integer(0)).addReading(values, carried);
        }
        if (rc != SQLITE_DONE)
            return d->failed(why);
        close();
    }
    // Steps in time order, the packs of a step in key order.
    if (packs.size() > 1) {
        QHash<QString, int> order;
        for (int i = 0; i < packs.size(); ++i)
            order.insert(d->id(packs[i]), i);
        std::stable_sort(rows.begin(), rows.end(), [&](const StepRow &a, const StepRow &b) {
            return a.timeMs != b.timeMs ? a.timeMs < b.timeMs
                                        : order.value(a.packId) < order.value(b.packId);
        });
    }
    return true;
}

bool Reader::energy(const Range &range, const StepGrid &grid, QVector<EnergyStep> &rows,
                    QString &why)
{
    rows.clear();
    qint64 key;
    if (!d->packKey(range, key))
        return true;
    if (range.sinceMs == std::numeric_limits<qint64>::min()
        || range.untilMs == std::numeric_limits<qint64>::max()) {
        why = QStringLiteral("an energy query needs a bounded range");
        return false;
    }
    QList<qint64> packs;
    if (key >= 0) {
        packs << key;
    } else {
        d->loadPacks();
        packs = d->ids.keys();
        std::sort(packs.begin(), packs.end());
    }
    Statement s(d->db,
                "SELECT time_ms, charged_wh, discharged_wh, charged_ah, discharged_ah, readings "
                "FROM energy WHERE pack = ?1 AND time_ms >= ?2 AND time_ms < ?3");
    if (!s.isValid())
        return d->failed(why);
    // Every step of the range, those without a reading too: a day without energy is a day.
    QVector<qint64> starts;
    for (qint64 t = grid.floor(range.sinceMs); t < range.untilMs; t = grid.next(t))
        starts.append(t);
    for (const qint64 pack : std::as_const(packs)) {
        const int first = rows.size();
        for (int i = 0; i < starts.size(); ++i) {
            EnergyStep step;
            step.packId = d->id(pack);
            step.startMs = starts[i];
            step.endMs = i + 1 < starts.size() ? starts[i + 1] : grid.next(starts[i]);
            rows.append(step);
        }
        if (starts.isEmpty())
            continue;
        s.bind(1, pack);
        s.bind(2, starts.first());
        s.bind(3, rows.last().endMs);
        int rc;
        int at = first;
        while ((rc = s.step()) == SQLITE_ROW) {
            const qint64 t = s.integer(0);
            while (at + 1 < rows.size() && rows[at].endMs <= t)
                ++at;
            EnergyStep &step = rows[at];
            step.energy.chargedWh += s.real(1);
            step.energy.dischargedWh += s.real(2);
            step.energy.chargedAh += s.real(3);
            step.energy.dischargedAh += s.real(4);
            step.readings += s.integer(5);
        }
        s.reset();
        if (rc != SQLITE_DONE)
            return d->failed(why);
    }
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
                      "limit_value, cell, (SELECT e.kind FROM events e WHERE e.pack = a.pack "
                      "AND e.time_ms = a.time_ms AND e.detail = a.rule || ' ' || a.state "
                      "AND e.kind LIKE 'alarm\\_%' ESCAPE '\\' ORDER BY e.rowid DESC LIMIT 1) "
                      "FROM alarms a WHERE (?1 < 0 OR pack = ?1) "
                      "AND time_ms >= ?2 AND time_ms < ?3 ORDER BY time_ms, rowid "
                      "LIMIT ?4 OFFSET ?5");
    if (!s.isValid())
        return d->failed(why);
    s.bind(1, key);
    if (!activeOnly) {
        s.bind(2, range.sinceMs);
        s.bind(3, range.untilMs);
        s.bind(4, qint64(range.limit));
        s.bind(5, qint64(qMax(0, range.skip)));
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
        if (!activeOnly && !s.isNull(9))
            a.command = s.text(9);
        rows.append(a);
    }
    return rc == SQLITE_DONE || d->failed(why);
}

bool Reader::health(QVector<HealthRecord> &packs, QVector<HealthRecord> &banks, QString &why)
{
    packs.clear();
    banks.clear();
    Statement p(d->db, "SELECT pack, time_ms, report, state FROM health ORDER BY pack");
    if (!p.isValid())
        return d->failed(why);
    int rc;
    while ((rc = p.step()) == SQLITE_ROW) {
        HealthRecord h;
        h.id = d->id(p.integer(0));
        h.timeMs = p.integer(1);
        h.report = p.text(2).toUtf8();
        h.state = p.text(3).toUtf8();
        packs.append(h);
    }
    if (rc != SQLITE_DONE)
        return d->failed(why);
    Statement b(d->db, "SELECT name, time_ms, report FROM bank_health ORDER BY name");
    if (!b.isValid())
        return d->failed(why);
    while ((rc = b.step()) == SQLITE_ROW) {
        HealthRecord h;
        h.id = b.text(0);
        h.timeMs = b.integer(1);
        h.report = b.text(2).toUtf8();
        banks.append(h);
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
