#pragma once

// The one reading loop over every BMS adapter of the machine. The port list is scanned once a
// second through the port-list seam; each pack gets a client of its own, is read once per
// interval, has its protection settings read when it appears and again when it comes back, and
// owns an energy integrator and an alarm engine. What happens goes to the sinks, in the order
// service/sink.h describes and in the order they were added.
//
// Everything runs on the thread the reader lives on; the clients are asynchronous, so one slow
// or silent pack never holds up another.

#include "link/bmsclient.h"
#include "monitor/bank.h"
#include "monitor/energy.h"
#include "monitor/health.h"
#include "monitor/rulefile.h"
#include "service/servestatus.h"
#include "service/sink.h"

#include <map>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace bmslink {
class PortWatch;
}

namespace service {

struct ReaderOptions
{
    double intervalS = 2.0;
    // --port: only these (a device path, a port name or a USB serial number); empty: every
    // BMS adapter, as they come and go. A device path the system does not list as a serial
    // port (a pseudo-terminal) is used as named, for as long as it exists.
    QStringList ports;
    // The user's changes to the default alarm rules (an --alarms file); empty: the defaults.
    monitor::RuleChanges alarmChanges;
    // --bank: packs in parallel, reported as one battery beside their own reports.
    QVector<monitor::BankDefinition> banks;
    // --pack-name: a human name by pack id, handed to every sink with the pack.
    QHash<QString, QString> packNames;
};

// The pack's id: "bms_" and its USB serial number, else its port name, lower-cased and reduced
// to [a-z0-9_].
QString packId(const SerialPortEntry &port);
// The id by the port name alone, for a second adapter that reports the same serial number.
QString portPackId(const SerialPortEntry &port);

class Reader : public QObject
{
    Q_OBJECT

public:
    // Three readings in a row without a valid reply make a pack offline.
    static constexpr int MissesBeforeOffline = 3;
    // Ports are looked at again when the system's folders tell of a change; once a second only
    // while something is awaited that no folder tells of, and otherwise this often regardless,
    // for a change no folder told of. A look walks every tty of the system (about 25 ms of CPU
    // on a desktop): once a minute, that was most of what an idle serve cost.
    static constexpr int ScanIntervalMs = 1000;
    static constexpr int WatchedScanIntervalMs = 10 * 60000;
    // Readings further apart than this many intervals are not integrated into the energy.
    static constexpr int EnergyGapIntervals = 3;
    // A settings read that failed is tried again after a valid reading, at most this often:
    // the rules that need them are off until then.
    static constexpr int SettingsRetryMs = 5000;
    // How long stop() waits for the sinks' done() before it ends without them.
    static constexpr int StopGraceMs = 10000;
    // A --port that matches nothing is said again at most this often.
    static constexpr qint64 UnmatchedWarningMs = 3600 * 1000;

    explicit Reader(const ReaderOptions &options, QObject *parent = nullptr);
    ~Reader() override;

    // Not owned; they must outlive the reader's work (until stopped()). Added before start().
    void addSink(Sink *sink);
    // Energy totals and active alarms restored for each pack as it first appears. Not owned.
    void setPersistentState(PersistentState *state);

    void start();
    // Stops reading, closes every port and stops every sink; stopped(exitStatus) follows once
    // each sink has called done() (or after StopGraceMs). A second call while the sinks finish
    // ends at once. Safe to call from within a sink's call.
    void stop(int exitStatus = 0);
    bool isStopping() const { return m_stopping; }

    const ReaderOptions &options() const { return m_options; }
    int intervalMs() const;
    // How often the port list has been looked at since start().
    qint64 portScans() const { return m_scans; }

    // What the reader knows now, for sinks that answer questions (HTTP).
    QStringList packIds() const;
    bool hasPack(const QString &id) const;
    PackInfo packInfo(const QString &id) const;
    bool isOnline(const QString &id) const;
    monitor::EnergyTotals energy(const QString &id) const;
    QVector<monitor::AlarmRule> alarmRules(const QString &id) const;
    // Among them those restored from the store whose rule cannot be evaluated yet (it needs
    // settings not read, or the pack has not answered since the start).
    QVector<monitor::AlarmEvent> activeAlarms(const QString &id) const;
    // Each rule of the pack: the default rules, then those the rule file adds.
    QVector<RuleStatus> ruleStatus(const QString &id) const;
    // The default rules off for want of the pack's settings (until they are read).
    QStringList rulesOff(const QString &id) const;
    // The pack's health estimates now (an empty report for a pack not known), and the banks'.
    monitor::HealthReport health(const QString &id) const;
    QVector<monitor::BankReport> banks() const;
    // The health estimates go to the sinks (sink.h: health()) at most this often per pack.
    static constexpr qint64 HealthSaveIntervalMs = 60000;

signals:
    void stopped(int exitStatus);

private:
    enum class Availability { Unknown, Online, Offline };

    struct Pack
    {
        explicit Pack(qint64 maxGapMs) : energy(maxGapMs) { }
        PackInfo info;
        std::unique_ptr<bmslink::BmsClient> client;
        QTimer timer; // one tick per interval once attached, also while the link is down
        Availability availability = Availability::Unknown;
        int misses = 0;
        bool openFailureLogged = false;
        bool settingsWanted = false; // read the settings before the next reading
        bool readingSettings = false; // the request in flight is the settings read
        bool backFromSilence = false; // offline by misses: read the settings when it answers
        bool haveSettings = false;
        bool settingsFailed = false; // the last read brought none
        bool lateSaid = false; // a late reply was logged since the last reading
        qint64 nextDueMs = 0; // on the reader's clock: when the next reading is due
        bms::ConfigRecord settings; // the last read
        qint64 lastSettingsTryMs = 0;
        QStringList notesLogged;
        QStringList rulesOff; // default rules off for want of the settings
        monitor::EnergyIntegrator energy;
        monitor::AlarmEngine alarms;
        monitor::HealthEngine health;
        qint64 healthSentMs = 0;
        double lastPackVolts = 0;
    };

    void scan();
    void scheduleScans(const QList<SerialPortEntry> &ports);
    // The ports to read; `unmatched` gets the --port names that matched none of `ports`.
    QList<SerialPortEntry> wantedPorts(const QList<SerialPortEntry> &ports,
                                       QStringList *unmatched) const;
    // After a scan: a --port that matched nothing is said, again at most once an hour.
    void warnUnmatched(const QStringList &unmatched, const QList<SerialPortEntry> &ports);
    Pack &packFor(const QString &id);
    void attach(Pack &pack);
    void detach(Pack &pack, const QString &why);
    void tick(Pack &pack);
    void startReading(Pack &pack);
    void startSettingsRead(Pack &pack);
    void requestDone(Pack &pack, const bmslink::BmsClient::Result &result);
    void settingsDone(Pack &pack, const bmslink::BmsClient::Result &result);
    void readingDone(Pack &pack, const bmslink::BmsClient::Result &result, qint64 nowMs);
    // A reading that brought no valid reply, due at dueMs.
    void missed(Pack &pack, qint64 dueMs, const QString &why);
    void lateReply(Pack &pack, const bmslink::BmsClient::Result &result);
    // The pack's rules from its settings (when read) and the user's changes; notes not said
    // before are logged. unreadWhy: why the settings could not be read, for the note that
    // names the rules left off.
    void applyRules(Pack &pack, QStringList notes, const QString &unreadWhy = QString());
    void setAvailability(Pack &pack, Availability availability, qint64 timeMs, const QString &why);
    void sendAlarms(Pack &pack, const QVector<monitor::AlarmEvent> &events);
    // readerhealth.cpp: the health engine's share of a new pack, of a reading, of a stop.
    void restoreHealth(Pack &pack);
    void healthReading(Pack &pack, const PackReading &reading);
    void sendHealth(Pack &pack, qint64 timeMs);
    void sinkDone();
    void finish();
    int requestTimeoutMs() const;

    ReaderOptions m_options;
    QVector<Sink *> m_sinks;
    PersistentState *m_state = nullptr;
    std::map<QString, std::unique_ptr<Pack>> m_packs;
    QHash<QString, QElapsedTimer> m_unmatchedWarned;
    QSet<QString> m_matchedOnce;
    QElapsedTimer m_clock;
    std::unique_ptr<bmslink::PortWatch> m_portWatch;
    qint64 m_scans = 0;
    QTimer m_scanTimer;
    QTimer m_stopTimer;
    bool m_started = false;
    bool m_stopping = false;
    bool m_finished = false;
    int m_exitStatus = 0;
    int m_sinksStopping = 0;
    std::vector<std::shared_ptr<bool>> m_sinkStopped; // per sink: done() was called
};

} // namespace service
