#include "service/storesink.h"

#include "store/timespec.h"

#include <cstdio>

#include <QCommandLineParser>

namespace service {

namespace {

    store::AlarmRecord alarmRecord(const QString &packId, const monitor::AlarmEvent &e)
    {
        store::AlarmRecord a;
        a.timeMs = e.timeMs;
        a.packId = packId;
        a.rule = e.ruleId;
        a.raised = e.raised;
        a.severity = monitor::severityName(e.severity);
        a.quantity = monitor::quantityName(e.quantity);
        a.value = e.value;
        a.limit = e.limit;
        a.cell = e.cell;
        return a;
    }

    void logLine(const QString &line)
    {
        // One write per line: lines of the writer's thread and the reader's do not interleave.
        const QByteArray text = "bmsctl: serve: store: " + line.toLocal8Bit() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
    }

} // namespace

std::unique_ptr<StoreSink> StoreSink::open(const StoreSinkOptions &options,
                                           store::OpenProblem &problem, QString &why)
{
    store::WriterOptions w;
    w.path = options.path;
    w.keepRawMs = options.keepRawMs;
    w.keepMs = options.keepMs;
    w.queueLimit = options.queueLimit;
    w.log = logLine;
    std::unique_ptr<store::Writer> writer = store::Writer::open(w, problem, why);
    if (!writer)
        return nullptr;
    return std::unique_ptr<StoreSink>(new StoreSink(std::move(writer)));
}

StoreSink::StoreSink(std::unique_ptr<store::Writer> writer) : m_writer(std::move(writer)) { }

StoreSink::~StoreSink() = default;

void StoreSink::attached(const PackInfo &pack, qint64 timeMs)
{
    m_writer->event(pack.id, timeMs, store::EventKind::Attached, pack.port.openName());
}

void StoreSink::detached(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    m_writer->event(pack.id, timeMs, store::EventKind::Detached, why);
}

void StoreSink::reading(const PackInfo &pack, const PackReading &reading,
                        const monitor::EnergyTotals &energy)
{
    m_writer->reading(pack.id, reading.timeMs, reading.record,
                      store::Energy{energy.chargedWh, energy.dischargedWh, energy.chargedAh,
                                    energy.dischargedAh, energy.gaps});
}

void StoreSink::readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    m_writer->event(pack.id, timeMs, store::EventKind::Missed, why);
}

void StoreSink::availability(const PackInfo &pack, bool online, qint64 timeMs,
                             const QString &why)
{
    m_writer->event(pack.id, timeMs, online ? store::EventKind::Online : store::EventKind::Offline,
                    online ? QString() : why);
}

void StoreSink::alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    m_writer->alarm(alarmRecord(pack.id, event));
}

void StoreSink::stop(std::function<void()> done)
{
    m_history.reset();
    m_writer->close(3000);
    done();
}

monitor::EnergyTotals StoreSink::energy(const QString &packId)
{
    const store::Energy e = m_writer->energy(packId);
    monitor::EnergyTotals t;
    t.chargedWh = e.chargedWh;
    t.dischargedWh = e.dischargedWh;
    t.chargedAh = e.chargedAh;
    t.dischargedAh = e.dischargedAh;
    t.gaps = e.gaps;
    return t;
}

QStringList StoreSink::activeAlarms(const QString &packId)
{
    QStringList ids;
    for (const store::AlarmRecord &a : m_writer->activeAlarms(packId))
        ids << a.rule;
    return ids;
}

HistorySource *StoreSink::history()
{
    if (!m_history) {
        store::OpenProblem problem;
        QString why;
        std::unique_ptr<store::Reader> reader = store::Reader::open(m_writer->path(), problem, why);
        if (!reader) {
            logLine(QStringLiteral("cannot read the history: %1").arg(why));
            return nullptr;
        }
        m_history = std::make_unique<StoreHistory>(std::move(reader));
    }
    return m_history.get();
}

StoreHistory::StoreHistory(std::unique_ptr<store::Reader> reader) : m_reader(std::move(reader))
{
}

bool StoreHistory::history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                           QVector<HistoryPoint> &points, QString &error)
{
    points.clear();
    QVector<store::StepRow> rows;
    if (!m_reader->steps(store::Range{packId, sinceMs, untilMs}, stepMs, rows, error))
        return false;
    points.reserve(rows.size());
    for (const store::StepRow &row : std::as_const(rows)) {
        HistoryPoint p;
        p.timeMs = row.timeMs;
        p.count = int(row.count);
        for (int i = 0; i < bms::MaxCells; ++i) {
            const store::FieldStats &cell = row.fields[int(store::Field::Cell1) + i];
            if (!cell.present)
                break;
            p.cellMv[i] = cell.mean();
            p.cells = i + 1;
        }
        p.packMv = row.fields[int(store::Field::PackVoltage)].mean();
        p.currentMa = row.fields[int(store::Field::Current)].mean();
        p.soc = row.fields[int(store::Field::Soc)].mean();
        p.temperatureDeci = row.fields[int(store::Field::Temperature)].mean();
        points.append(p);
    }
    return true;
}

bool StoreHistory::alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error)
{
    events.clear();
    QVector<store::AlarmRecord> rows;
    store::Range range;
    range.sinceMs = sinceMs;
    if (!m_reader->alarms(range, false, rows, error))
        return false;
    for (const store::AlarmRecord &a : std::as_const(rows)) {
        PastAlarm p;
        p.packId = a.packId;
        p.event.timeMs = a.timeMs;
        p.event.ruleId = a.rule;
        p.event.raised = a.raised;
        p.event.severity = a.severity == QLatin1String("critical") ? monitor::Severity::Critical
                                                                   : monitor::Severity::Warning;
        monitor::parseQuantity(a.quantity, p.event.quantity);
        p.event.value = a.value;
        p.event.limit = a.limit;
        p.event.cell = a.cell;
        events.append(p);
    }
    return true;
}

void addStoreOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("store"),
                      QStringLiteral("Keep the history in this SQLite file (default %1).")
                          .arg(store::defaultPath()),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("no-store"), QStringLiteral("Keep no history.")});
    parser.addOption({QStringLiteral("keep-raw"),
                      QStringLiteral("Keep every reading this long (default 30d; s, m, h, d, w, "
                                     "y)."),
                      QStringLiteral("DURATION")});
    parser.addOption({QStringLiteral("keep"),
                      QStringLiteral("Keep per-minute aggregates, link and alarm events this "
                                     "long (default 2y)."),
                      QStringLiteral("DURATION")});
}

int createStoreSink(const QCommandLineParser &parser, std::unique_ptr<StoreSink> &sink)
{
    sink.reset();
    const auto fail = [](const QString &line) {
        std::fprintf(stderr, "bmsctl: serve: %s\n", qPrintable(line));
        return 2;
    };
    if (parser.isSet(QStringLiteral("no-store"))) {
        for (const char *option : {"store", "keep-raw", "keep"}) {
            if (parser.isSet(QLatin1String(option)))
                return fail(QStringLiteral("give --no-store or --%1, not both")
                                .arg(QLatin1String(option)));
        }
        return -1;
    }
    StoreSinkOptions options;
    options.path = parser.isSet(QStringLiteral("store")) ? parser.value(QStringLiteral("store"))
                                                         : store::defaultPath();
    if (options.path.isEmpty())
        return fail(QStringLiteral("--store needs a file name"));
    for (const auto &[name, target] :
         {std::pair<const char *, qint64 *>{"keep-raw", &options.keepRawMs},
          std::pair<const char *, qint64 *>{"keep", &options.keepMs}}) {
        const QString option = QLatin1String(name);
        if (parser.isSet(option) && !store::parseDuration(parser.value(option), *target))
            return fail(QStringLiteral("--%1 %2 is not a duration (such as 30d, 12h, 2y)")
                            .arg(option, parser.value(option)));
    }
    if (options.keepRawMs > options.keepMs)
        return fail(QStringLiteral("--keep-raw is longer than --keep: the readings would outlive "
                                   "their own aggregates"));
    store::OpenProblem problem;
    QString why;
    sink = StoreSink::open(options, problem, why);
    if (!sink)
        return fail(QStringLiteral("store: %1").arg(why));
    return -1;
}

} // namespace service
