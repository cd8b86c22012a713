#include "service/storesink.h"

#include "service/log.h"
#include "store/usertime.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>
#include <sys/stat.h>

#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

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

    monitor::AlarmEvent alarmEvent(const store::AlarmRecord &a)
    {
        monitor::AlarmEvent e;
        e.timeMs = a.timeMs;
        e.ruleId = a.rule;
        e.raised = a.raised;
        e.severity = a.severity == monitor::severityName(monitor::Severity::Critical)
            ? monitor::Severity::Critical
            : monitor::Severity::Warning;
        monitor::parseQuantity(a.quantity, e.quantity);
        e.value = a.value;
        e.limit = a.limit;
        e.cell = a.cell;
        return e;
    }

    // From the writer's thread too: one line at a time through the command's log.
    void storeLog(const QString &line)
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> guard(mutex);
        service::logLine(QStringLiteral("store: ") + line);
    }

} // namespace

namespace {

    store::WriterOptions writerOptions(const StoreSinkOptions &options)
    {
        store::WriterOptions w;
        w.path = options.path;
        w.keepRawMs = options.keepRawMs;
        w.commitIntervalMs = options.commitIntervalMs;
        w.keepMs = options.keepMs;
        w.queueLimit = options.queueLimit;
        w.log = storeLog;
        w.forgetPacks = options.forgetPacks;
        return w;
    }

} // namespace


std::unique_ptr<StoreSink> StoreSink::open(const StoreSinkOptions &options,
                                           store::OpenProblem &problem, QString &why)
{
    std::unique_ptr<store::Writer> writer = store::Writer::open(writerOptions(options), problem, why);
    if (!writer && !store::problemPasses(problem))
        return nullptr;
    std::unique_ptr<StoreSink> sink(new StoreSink(options, std::move(writer)));
    if (!sink->m_writer) {
        sink->m_problem = problem;
        sink->m_message = why;
        sink->m_waitedSinceMs = QDateTime::currentMSecsSinceEpoch();
        sink->m_nextPollMs = sink->m_waitedSinceMs + options.retryMs;
    }
    return sink;
}

StoreSink::StoreSink(const StoreSinkOptions &options, std::unique_ptr<store::Writer> writer)
    : m_options(options), m_writer(std::move(writer))
{
    if (m_writer) {
        struct stat st;
        if (::stat(QFile::encodeName(m_options.path).constData(), &st) == 0) {
            m_device = quint64(st.st_dev);
            m_inode = quint64(st.st_ino);
        }
        m_nextPollMs = QDateTime::currentMSecsSinceEpoch() + m_options.retryMs;
    }
}

StoreSink::~StoreSink() = default;

bool StoreSink::sameFile() const
{
    struct stat st;
    return ::stat(QFile::encodeName(m_options.path).constData(), &st) == 0
        && quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
}

void StoreSink::poll(qint64 nowMs)
{
    if (nowMs < m_nextPollMs)
        return;
    m_nextPollMs = nowMs + m_options.retryMs;
    if (m_writer) {
        if (!m_deleted && !sameFile()) {
            m_deleted = true;
            m_message = QStringLiteral("%1 was deleted or replaced while serve ran: what it "
                                       "writes now goes to a file no other program can open; "
                                       "restart serve to keep the history in a new store")
                            .arg(m_options.path);
            storeLog(m_message);
        }
        return;
    }
    store::OpenProblem problem = store::OpenProblem::None;
    QString why;
    m_writer = store::Writer::open(writerOptions(m_options), problem, why);
    if (m_writer) {
        storeLog(QStringLiteral("writing %1 now; %2 readings of the %3 s before were not kept")
                     .arg(m_options.path)
                     .arg(m_waitingLost)
                     .arg((nowMs - m_waitedSinceMs) / 1000));
        struct stat st;
        if (::stat(QFile::encodeName(m_options.path).constData(), &st) == 0) {
            m_device = quint64(st.st_dev);
            m_inode = quint64(st.st_ino);
        }
        m_problem = store::OpenProblem::None;
        m_message.clear();
        return;
    }
    if (problem != m_problem || why != m_message) {
        // Said again only when it changed: a full disk for an hour is one line, not 720.
        storeLog(store::problemPasses(problem)
                     ? QStringLiteral("%1; serve goes on without the store and tries again "
                                      "every %2 s")
                           .arg(why)
                           .arg(double(m_options.retryMs) / 1000.0)
                     : QStringLiteral("%1; serve goes on without the store (restart it once "
                                      "that is mended)")
                           .arg(why));
    }
    m_problem = problem;
    m_message = why;
    if (!store::problemPasses(problem))
        m_nextPollMs = std::numeric_limits<qint64>::max();
}

StoreState StoreSink::state() const
{
    StoreState state;
    if (!m_writer) {
        state.status = StoreState::Status::Waiting;
        state.problem = store::problemName(m_problem);
        state.message = m_message;
        state.lost = m_waitingLost;
        return state;
    }
    const store::Writer::Counters c = m_writer->counters();
    state.written = c.written;
    state.dropped = c.dropped;
    state.lost = c.lost + m_waitingLost;
    state.corrupt = c.corrupt;
    state.lastWriteMs = c.lastWriteMs;
    if (m_deleted) {
        state.status = StoreState::Status::Deleted;
        state.problem = QStringLiteral("deleted");
        state.message = m_message;
    } else if (c.failing) {
        state.status = StoreState::Status::Failing;
        state.problem = c.corrupt ? QStringLiteral("malformed") : QStringLiteral("write");
    }
    return state;
}

void StoreSink::attached(const PackInfo &pack, qint64 timeMs)
{
    poll(timeMs);
    if (m_writer)
        m_writer->event(pack.id, timeMs, store::EventKind::Attached, pack.port.openName());
}

void StoreSink::detached(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    if (m_writer)
        m_writer->event(pack.id, timeMs, store::EventKind::Detached, why);
}

void StoreSink::reading(const PackInfo &pack, const PackReading &reading,
                        const monitor::EnergyTotals &energy)
{
    poll(reading.timeMs);
    if (!m_writer) {
        ++m_waitingLost;
        return;
    }
    m_writer->reading(pack.id, reading.timeMs, reading.record,
                      store::Energy{energy.chargedWh, energy.dischargedWh, energy.chargedAh,
                                    energy.dischargedAh, energy.gaps});
}

void StoreSink::readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    poll(timeMs);
    if (m_writer)
        m_writer->event(pack.id, timeMs, store::EventKind::Missed, why);
}

void StoreSink::availability(const PackInfo &pack, bool online, qint64 timeMs,
                             const QString &why)
{
    if (m_writer)
        m_writer->event(pack.id, timeMs, online ? store::EventKind::Online : store::EventKind::Offline,
                    online ? QString() : why);
}

void StoreSink::alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    if (m_writer)
        m_writer->alarm(alarmRecord(pack.id, event));
}

void StoreSink::health(const PackInfo &pack, const monitor::HealthReport &report,
                       const QJsonObject &state)
{
    if (!m_writer)
        return;
    QJsonObject json = report.toJson();
    json.insert(QStringLiteral("pack"), pack.id);
    store::HealthRecord h;
    h.id = pack.id;
    h.timeMs = report.timeMs;
    h.report = QJsonDocument(json).toJson(QJsonDocument::Compact);
    h.state = QJsonDocument(state).toJson(QJsonDocument::Compact);
    m_writer->health(h);
}

void StoreSink::bankHealth(const monitor::BankReport &bank, qint64 timeMs)
{
    if (!m_writer)
        return;
    store::HealthRecord h;
    h.id = bank.name;
    h.timeMs = timeMs;
    h.report = QJsonDocument(bank.toJson()).toJson(QJsonDocument::Compact);
    m_writer->bankHealth(h);
}

QJsonObject StoreSink::healthState(const QString &packId)
{
    if (!m_writer)
        return {};
    return QJsonDocument::fromJson(m_writer->healthState(packId)).object();
}

QVector<KnownPack> StoreSink::knownPacks()
{
    QVector<KnownPack> known;
    if (!m_writer)
        return known;
    // A pack whose last reading is older than --keep has nothing left in the store.
    const qint64 keptSince = QDateTime::currentMSecsSinceEpoch() - m_options.keepMs;
    for (const store::KeptPack &pack : m_writer->packsKept()) {
        if (pack.lastMs > 0 && pack.lastMs >= keptSince)
            known.append({pack.id, pack.lastMs});
    }
    return known;
}

void StoreSink::stop(std::function<void()> done)
{
    const auto close = [this, done] {
        if (m_writer)
            m_writer->close(3000);
        done();
    };
    if (m_closeAfter)
        std::exchange(m_closeAfter, nullptr)(close);
    else
        close();
}

void StoreSink::alarmCommand(const PackInfo &pack, const monitor::AlarmEvent &event,
                             store::EventKind kind)
{
    if (m_writer)
        m_writer->alarmCommand(alarmRecord(pack.id, event), kind);
}

QVector<QPair<QString, monitor::AlarmEvent>> StoreSink::undeliveredAlarms() const
{
    QVector<QPair<QString, monitor::AlarmEvent>> events;
    if (!m_writer)
        return events;
    for (const store::AlarmRecord &a : m_writer->undeliveredAlarms())
        events.append({a.packId, alarmEvent(a)});
    return events;
}

monitor::EnergyTotals StoreSink::energy(const QString &packId)
{
    const store::Energy e = m_writer ? m_writer->energy(packId) : store::Energy();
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
    if (!m_writer)
        return raised;
    for (const store::AlarmRecord &a : m_writer->activeAlarms(packId))
        raised << alarmEvent(a);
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
    parser.addOption({QStringLiteral("commit-interval"),
                      QStringLiteral("Write the readings to the store together this often "
                                     "(default 10s; 0s: each at once). A kill -9 or a power cut "
                                     "loses at most this much; a stop writes everything."),
                      QStringLiteral("DURATION")});
    parser.addOption({QStringLiteral("forget-pack"),
                      QStringLiteral("Remove the pack ID and everything kept of it from the store "
                                     "at the start (repeatable); else a pack not seen since the "
                                     "start is shown offline until --keep has passed."),
                      QStringLiteral("ID")});
}

int createStoreSink(const QCommandLineParser &parser, std::unique_ptr<StoreSink> &sink)
{
    sink.reset();
    const auto fail = [](const QString &line) {
        service::logLine(line);
        return 2;
    };
    if (parser.isSet(QStringLiteral("no-store"))) {
        for (const char *option : {"store", "keep-raw", "keep", "commit-interval", "forget-pack"}) {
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
            return fail(QStringLiteral("--%1 %2 is not a duration with its unit (such as 30d, "
                                       "12h, 2y)")
                            .arg(option, parser.value(option)));
    }
    if (parser.isSet(QStringLiteral("commit-interval"))) {
        const QString value = parser.value(QStringLiteral("commit-interval"));
        qint64 ms = 0;
        if (value == QLatin1String("0s"))
            ms = 0;
        else if (!store::parseDuration(value, ms) || ms > 3600000)
            return fail(QStringLiteral("--commit-interval %1 is not a duration with its unit "
                                       "from 0s to 1h (such as 10s, 1m)")
                            .arg(value));
        options.commitIntervalMs = ms;
    }
    if (options.keepRawMs > options.keepMs)
        return fail(QStringLiteral("--keep-raw is longer than --keep: the readings would outlive "
                                   "their own aggregates"));
    options.forgetPacks = parser.values(QStringLiteral("forget-pack"));
    options.forgetPacks.removeDuplicates();
    store::OpenProblem problem = store::OpenProblem::None;
    QString why;
    sink = StoreSink::open(options, problem, why);
    if (!sink)
        return fail(why);
    if (problem != store::OpenProblem::None)
        storeLog(QStringLiteral("%1; serve goes on without the store and tries again every %2 s")
                     .arg(why)
                     .arg(double(options.retryMs) / 1000.0));
    return -1;
}

} // namespace service
