#pragma once

// The store as a sink of `bmsctl serve`: every reading, link event and alarm event goes to the
// store's writer (a thread of its own behind a bounded queue, so nothing here waits for the
// disk), and what a restart needs back (energy totals, active alarms) comes from it.

#include "service/sink.h"
#include "store/writer.h"

#include <memory>

class QCommandLineParser;

namespace service {

struct StoreSinkOptions
{
    QString path; // the store file
    qint64 keepRawMs = 30LL * 86400 * 1000;
    qint64 keepMs = 730LL * 86400 * 1000;
    int queueLimit = 4096;
};

class StoreSink : public Sink, public PersistentState
{
public:
    // nullptr with `problem` and a one-line `why` when the store cannot be used.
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
    void stop(std::function<void()> done) override;

    monitor::EnergyTotals energy(const QString &packId) override;
    QVector<monitor::AlarmEvent> activeAlarms(const QString &packId) override;

    store::Writer &writer() { return *m_writer; }
    QString path() const { return m_writer->path(); }

private:
    explicit StoreSink(std::unique_ptr<store::Writer> writer);
    std::unique_ptr<store::Writer> m_writer;
};

// serve's store options: --store FILE, --no-store, --keep-raw, --keep.
void addStoreOptions(QCommandLineParser &parser);
// The store sink the options ask for (none with --no-store). -1 to go on; else an exit status
// after one line on standard error (2: a bad option, or a store that cannot be used: not a
// store, a newer schema, in use by another writer).
int createStoreSink(const QCommandLineParser &parser, std::unique_ptr<StoreSink> &sink);

} // namespace service
