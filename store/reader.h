#pragma once

// The read side of a store, for `bmsctl history`, `bmsctl alarms` and the HTTP API: a
// connection of its own, opened read-only, that never writes the file. WAL lets it read while
// the writer writes.

#include "store/records.h"
#include "store/schema.h"
#include "store/steps.h"

#include <functional>
#include <limits>
#include <memory>

#include <QString>
#include <QVector>

namespace store {

// Which rows: one pack (or every pack when packId is empty) in [sinceMs, untilMs).
struct Range
{
    QString packId;
    qint64 sinceMs = std::numeric_limits<qint64>::min();
    qint64 untilMs = std::numeric_limits<qint64>::max();
    // For lists that may be long (alarm events): at most `limit` rows (all when negative), the
    // first `skip` rows left out.
    int limit = -1;
    int skip = 0;
};

struct PackSummary
{
    QString id;
    qint64 firstMs = 0; // 0: no reading yet
    qint64 lastMs = 0;
    qint64 readings = 0; // every reading ever kept, pruned ones included
    qint64 gaps = 0; // link losses, runs of missed readings, readings the store could not keep
    Energy energy;
    QVector<AlarmRecord> activeAlarms;
};

struct RawReading
{
    QString packId;
    QString port; // the port the pack was attached on at the time (its id when unknown)
    qint64 timeMs = 0;
    bms::StatusRecord record;
};

struct StepRow
{
    QString packId;
    qint64 timeMs = 0; // the step's start: a multiple of the step since the epoch
    qint64 count = 0; // readings in it
    FieldStats fields[FieldCount];
};

struct EventRecord
{
    QString packId;
    qint64 timeMs = 0;
    EventKind kind = EventKind::Attached;
    QString detail;
    qint64 count = 1;
    qint64 endMs = 0; // for runs (missed, dropped); else 0
};

class Reader
{
public:
    static std::unique_ptr<Reader> open(const QString &path, OpenProblem &problem, QString &why);
    ~Reader();

    bool hasPack(const QString &packId);
    // False with `why` when the query failed.
    bool packs(QVector<PackSummary> &list, QString &why);

    // The raw readings of the range in time order (packs of one time in key order). `each`
    // returns false to stop early. False with `why` when the query failed.
    bool readings(const Range &range, const std::function<bool(const RawReading &)> &each,
                  QString &why);
    // One row per step and pack, steps in time order; the range is widened to whole steps
    // (multiples of stepMs since the epoch). A step of whole minutes comes from the per-minute
    // aggregates, and from the raw rows of the minutes not aggregated yet; any other from the
    // raw rows only.
    bool steps(const Range &range, qint64 stepMs, QVector<StepRow> &rows, QString &why);
    // The same over the steps of `grid` (local days and hours among them). A table of
    // aggregates serves the steps only when every step starts on one of its units.
    bool steps(const Range &range, const StepGrid &grid, QVector<StepRow> &rows, QString &why);
    // The energy and charge through each pack in each step of the (bounded) range, from the
    // store's quarter hours: a local day is what went through from its midnight on, across
    // restarts of serve. Every step of the range is given, those without readings as zero.
    bool energy(const Range &range, const StepGrid &grid, QVector<EnergyStep> &rows,
                QString &why);
    // Alarm events of the range in time order; with activeOnly, the alarms active now (the
    // event that raised each, whatever the range).
    bool alarms(const Range &range, bool activeOnly, QVector<AlarmRecord> &rows, QString &why);
    bool events(const Range &range, QVector<EventRecord> &rows, QString &why);
    // The health estimates as serve last wrote them: every pack's, by id, and every bank's.
    bool health(QVector<HealthRecord> &packs, QVector<HealthRecord> &banks, QString &why);

    // From any thread: the query running now, and every one after, fails at once.
    void interrupt();
    // How long one step of a query may run before it fails (30 s unless set).
    void setStepLimitMs(qint64 ms);

    struct Private;

private:
    explicit Reader(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

QString fieldName(Field field); // "cell1_v", …, "temperature_c": as in the CSV of readings
int fieldPlaces(Field field); // decimal places of its unit: 3 for V, A and Ah, 1 for °C, 0 else

} // namespace store
