#pragma once

// The store as a sink of `bmsctl serve`: every reading, link event and alarm event goes to the
// store's writer (a thread of its own behind a bounded queue, so nothing here waits for the
// disk), and what a restart needs back (energy totals, active alarms) comes from it.

#include "service/sink.h"
#include "service/storestate.h"
#include "store/writer.h"

#include <memory>

class QCommandLineParser;

namespace service {

struct StoreSinkOptions
{
    QString path; // the store file
    qint64 keepRawMs = 30LL * 86400 * 1000;
    qint64 commitIntervalMs = 10000; // readings written together this often
    qint64 keepMs = 730LL * 86400 * 1000;
    int queueLimit = 4096;
    // While the store cannot be opened for a reason that passes (a full disk, a lock held by
    // another program), another attempt this often; and how often the file is looked at to
    // notice it was deleted.
    qint64 retryMs = 5000;
    QStringList forgetPacks; // --forget-pack: removed from the store at open
};



class StoreSink : public Sink, public PersistentState
{
public:
    // nullptr with `problem` and a one-line `why` when the store cannot be used. A problem that
    // passes (store::problemPasses()) gives a sink that waits for it: `problem` and `why` say
    // what it waits for.
    static std::unique_ptr<StoreSink> open(const StoreSinkOptions &options,
                                           store::OpenProblem &problem, QString &why);
    ~StoreSink() override;

    QString name() const override { return QStringLiteral("store"); }
    void attached(const PackInfo &pack, qint64 timeMs) override;
    void detached(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void reading(const PackInfo &pack, const PackReading &reading,
                 const monitor::EnergyTotals &energy) override;
    void readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void availability(const PackInfo &pack, bool online, qint64 timeMs,
                      const QString &why) override;
    void alarm(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void health(const PackInfo &pack, const monitor::HealthReport &report,
                const QJsonObject &state) override;
    void bankHealth(const monitor::BankReport &bank, qint64 timeMs) override;
    void stop(std::function<void()> done) override;

    monitor::EnergyTotals energy(const QString &packId) override;
    QVector<monitor::AlarmEvent> activeAlarms(const QString &packId) override;
    QJsonObject healthState(const QString &packId) override;
    QVector<KnownPack> knownPacks() override;

    // The alarm command's runs of alarm events (an AlarmHook's delivery), kept beside them:
    // AlarmUndelivered when queued, then how the run ended.
    void alarmCommand(const PackInfo &pack, const monitor::AlarmEvent &event,
                      store::EventKind kind);
    // The alarm events an earlier run's command did not run, oldest first, by pack id.
    QVector<QPair<QString, monitor::AlarmEvent>> undeliveredAlarms() const;
    // At stop() the store waits for `waitFor` to call its continuation (a sink that still
    // writes to it while it finishes) before it closes.
    void setCloseAfter(std::function<void(std::function<void()>)> waitFor)
    {
        m_closeAfter = std::move(waitFor);
    }

    QString path() const { return m_options.path; }
    // From the reader's thread, as every call here.
    StoreState state() const;

private:
    StoreSink(const StoreSinkOptions &options, std::unique_ptr<store::Writer> writer);
    // While Waiting, one attempt to open every retryMs; while open, one look at the file.
    void poll(qint64 nowMs);
    bool sameFile() const;

    StoreSinkOptions m_options;
    std::unique_ptr<store::Writer> m_writer;
    qint64 m_nextPollMs = 0;
    qint64 m_waitingLost = 0; // readings that came while no writer was open
    qint64 m_waitedSinceMs = 0;
    store::OpenProblem m_problem = store::OpenProblem::None;
    QString m_message;
    bool m_deleted = false;
    std::function<void(std::function<void()>)> m_closeAfter;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

// serve's store options: --store FILE, --no-store, --keep-raw, --keep, --commit-interval,
// --forget-pack.
void addStoreOptions(QCommandLineParser &parser);
// The store sink the options ask for (none with --no-store). -1 to go on; else an exit status
// after one line on standard error (2: a bad option, or a store that cannot be used: not a
// store, a newer schema, in use by another writer).
int createStoreSink(const QCommandLineParser &parser, std::unique_ptr<StoreSink> &sink);

} // namespace service
