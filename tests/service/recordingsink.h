#pragma once

// A sink that writes down every call the reader makes, into a journal that several sinks can
// share, so that a test sees both what each sink was told and in which order.

#include "service/sink.h"

#include <QTimer>
#include <QVector>

struct SinkCall
{
    QString sink;
    QString what; // attached, detached, settings, reading, missed, online, offline, alarm, stop
    QString pack;
    QString port; // the pack's port at the call
    qint64 timeMs = 0;
    QString why;
    bms::StatusRecord record;
    qint64 latencyMs = 0;
    bms::ConfigRecord settings;
    monitor::EnergyTotals energy;
    monitor::AlarmEvent event;
};

class Journal
{
public:
    QVector<SinkCall> calls;

    QVector<SinkCall> of(const QString &sink, const QString &pack = QString(),
                         const QString &what = QString()) const
    {
        QVector<SinkCall> found;
        for (const SinkCall &c : calls) {
            if (c.sink == sink && (pack.isEmpty() || c.pack == pack)
                && (what.isEmpty() || c.what == what))
                found << c;
        }
        return found;
    }
    int count(const QString &sink, const QString &pack, const QString &what) const
    {
        return int(of(sink, pack, what).size());
    }
    QStringList whats(const QString &sink, const QString &pack) const
    {
        QStringList list;
        for (const SinkCall &c : of(sink, pack))
            list << c.what;
        return list;
    }
};

class RecordingSink : public service::Sink
{
public:
    enum class Stop { AtOnce, AfterDelay, Never };

    RecordingSink(const QString &name, Journal &journal) : m_name(name), m_journal(journal) { }

    Stop stopBehaviour = Stop::AtOnce;
    int stopDelayMs = 300;

    QString name() const override { return m_name; }
    void attached(const service::PackInfo &pack, qint64 timeMs) override
    {
        add(pack, QStringLiteral("attached")).timeMs = timeMs;
    }
    void detached(const service::PackInfo &pack, qint64 timeMs, const QString &why) override
    {
        SinkCall &c = add(pack, QStringLiteral("detached"));
        c.timeMs = timeMs;
        c.why = why;
    }
    void settingsRead(const service::PackInfo &pack, const bms::ConfigRecord &settings) override
    {
        add(pack, QStringLiteral("settings")).settings = settings;
    }
    void reading(const service::PackInfo &pack, const service::PackReading &reading,
                 const monitor::EnergyTotals &energy) override
    {
        SinkCall &c = add(pack, QStringLiteral("reading"));
        c.timeMs = reading.timeMs;
        c.record = reading.record;
        c.latencyMs = reading.latencyMs;
        c.energy = energy;
    }
    void readingMissed(const service::PackInfo &pack, qint64 timeMs, const QString &why) override
    {
        SinkCall &c = add(pack, QStringLiteral("missed"));
        c.timeMs = timeMs;
        c.why = why;
    }
    void availability(const service::PackInfo &pack, bool online, qint64 timeMs,
                      const QString &why) override
    {
        SinkCall &c = add(pack, online ? QStringLiteral("online") : QStringLiteral("offline"));
        c.timeMs = timeMs;
        c.why = why;
    }
    void alarm(const service::PackInfo &pack, const monitor::AlarmEvent &event) override
    {
        SinkCall &c = add(pack, QStringLiteral("alarm"));
        c.timeMs = event.timeMs;
        c.event = event;
    }
    void alarmUpdated(const service::PackInfo &pack, const monitor::AlarmEvent &event) override
    {
        SinkCall &c = add(pack, QStringLiteral("updated"));
        c.timeMs = event.timeMs;
        c.event = event;
    }
    void stop(std::function<void()> done) override
    {
        SinkCall c;
        c.sink = m_name;
        c.what = QStringLiteral("stop");
        m_journal.calls << c;
        switch (stopBehaviour) {
        case Stop::AtOnce:
            done();
            break;
        case Stop::AfterDelay:
            QTimer::singleShot(stopDelayMs, [done] { done(); });
            break;
        case Stop::Never:
            break;
        }
    }

private:
    SinkCall &add(const service::PackInfo &pack, const QString &what)
    {
        SinkCall c;
        c.sink = m_name;
        c.what = what;
        c.pack = pack.id;
        c.port = pack.port.openName();
        m_journal.calls << c;
        return m_journal.calls.last();
    }

    QString m_name;
    Journal &m_journal;
};
