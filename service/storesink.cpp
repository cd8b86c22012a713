#include "service/storesink.h"

#include "service/log.h"
#include "store/usertime.h"

#include <cstdio>
#include <mutex>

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

    // From the writer's thread too: one line at a time through the command's log.
    void storeLog(const QString &line)
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> guard(mutex);
        service::logLine(QStringLiteral("store: ") + line);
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
    w.log = storeLog;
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

QVector<monitor::AlarmEvent> StoreSink::activeAlarms(const QString &packId)
{
    QVector<monitor::AlarmEvent> raised;
    for (const store::AlarmRecord &a : m_writer->activeAlarms(packId)) {
        monitor::AlarmEvent e;
        e.timeMs = a.timeMs;
        e.ruleId = a.rule;
        e.severity = a.severity == monitor::severityName(monitor::Severity::Critical)
            ? monitor::Severity::Critical
            : monitor::Severity::Warning;
        monitor::parseQuantity(a.quantity, e.quantity);
        e.value = a.value;
        e.limit = a.limit;
        e.cell = a.cell;
        raised << e;
    }
    return raised;
}

void addStoreOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("store"),
                      QStringLiteral("Keep the history in this SQLite file (default %1).")
                          .arg(store::defaultPathText()),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("no-store"), QStringLiteral("Keep no history.")});
    parser.addOption({QStringLiteral("keep-raw"),
                      QStringLiteral("Keep every reading this long (default 30d; s, m, h, d, w, "
                                     "y)."),
                      QStringLiteral("DURATION")});
    parser.addOption({QStringLiteral("keep"),
                      QStringLiteral("Keep per-minute and hourly aggregates, link and alarm "
                                     "events this long (default 2y)."),
                      QStringLiteral("DURATION")});
}

int createStoreSink(const QCommandLineParser &parser, std::unique_ptr<StoreSink> &sink)
{
    sink.reset();
    const auto fail = [](const QString &line) {
        service::logLine(line);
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
    if (options.path.isEmpty() && !parser.isSet(QStringLiteral("store")))
        return fail(QStringLiteral("neither XDG_STATE_HOME nor HOME names a folder, so there is "
                                   "no default store; name one with --store FILE, or --no-store"));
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
        return fail(why);
    return -1;
}

} // namespace service
