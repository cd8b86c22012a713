#include "cli/serve.h"

#include "bms/jsontext.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/endsignals.h"
#include "cli/servealarms.h"
#include "cli/servehttp.h"
#ifdef BMSTOOL_HAVE_MQTT
#include "cli/mqttbridge.h"
#endif
#include "service/alarmhook.h"
#include "service/log.h"
#include "service/logsink.h"
#include "service/reader.h"
#include "service/httpsink.h"
#ifdef BMSTOOL_HAVE_MQTT
#include "service/mqttsink.h"
#endif
#include "service/storesink.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>

namespace cli {

namespace {

    const char *const OptInterval = "interval";

    QString opt(const char *name)
    {
        return QString::fromLatin1(name);
    }

    // "bms_a1b2=Shed east": an id as the reader makes them, a name of printable characters.
    bool parsePackName(const QString &text, QString &id, QString &name, QString &why)
    {
        static const QRegularExpression idPattern(QStringLiteral("^[a-z0-9_]{1,64}$"));
        const int equals = int(text.indexOf(QLatin1Char('=')));
        id = text.left(equals);
        name = equals < 0 ? QString() : text.mid(equals + 1).trimmed();
        if (equals < 0 || !idPattern.match(id).hasMatch())
            why = QStringLiteral("expected ID=NAME with the pack's id as bmsctl serve logs it "
                                 "(bms_ and lower-case letters, digits and _)");
        else if (name.isEmpty() || name.size() > 64)
            why = QStringLiteral("the name must have 1 to 64 characters");
        else if (bms::printable(name) != name)
            why = QStringLiteral("the name must not hold control characters");
        return why.isEmpty();
    }

    constexpr double DefaultIntervalS = 2.0;
    constexpr double ShortestIntervalS = 0.2;

    void addOptions(QCommandLineParser &p)
    {
        p.addOption({QStringLiteral("port"),
                     QStringLiteral("Read only this adapter: a device path, a port name or a USB "
                                    "serial number (repeatable; default: every BMS adapter, as "
                                    "they come and go)."),
                     QStringLiteral("PORT")});
        p.addOption({opt(OptInterval),
                     QStringLiteral("Read every pack this often (default 2, at least 0.2)."),
                     QStringLiteral("S")});
        p.addOption({QStringLiteral("pack-name"),
                     QStringLiteral("Call the pack ID by NAME in the dashboard, the API, MQTT's "
                                    "device and the metrics' bms_info (repeatable)."),
                     QStringLiteral("ID=NAME")});
        p.addOption({QStringLiteral("bank"),
                     QStringLiteral("Report these packs, in parallel, as one battery as well "
                                    "(repeatable; see bmsctl health)."),
                     QStringLiteral("NAME=ID,ID")});
        // Each sink's module adds its own options here.
        service::addStoreOptions(p);
        addAlarmOptions(p);
        addHttpOptions(p);
#ifdef BMSTOOL_HAVE_MQTT
        addMqttOptions(p);
#endif
    }

    // The exit status of a start-up that met several problems: a usage problem is said and the
    // others are still looked for, so that one run lists them all; anything else ends at once.
    class StartProblems
    {
    public:
        // false when `status` (-1: none, else an exit status, its line said) ends the start.
        bool note(int status)
        {
            if (status == ExitUsage)
                m_usage = true;
            else if (status >= 0 && m_fatal < 0)
                m_fatal = status;
            return m_fatal < 0;
        }
        int status() const { return m_fatal >= 0 ? m_fatal : m_usage ? ExitUsage : -1; }

    private:
        bool m_usage = false;
        int m_fatal = -1;
    };

    // What serve knows of itself, for the HTTP side: from the reader and the other sinks.
    void showServeStatus(const service::Reader *reader,
                         const std::vector<std::unique_ptr<service::Sink>> &sinks)
    {
        service::HttpSink *http = nullptr;
        const service::AlarmHook *command = nullptr;
#ifdef BMSTOOL_HAVE_MQTT
        const service::MqttSink *mqtt = nullptr;
#endif
        for (const auto &sink : sinks) {
            if (auto *found = dynamic_cast<service::HttpSink *>(sink.get()))
                http = found;
            if (auto *found = dynamic_cast<const service::AlarmHook *>(sink.get()))
                command = found;
#ifdef BMSTOOL_HAVE_MQTT
            if (auto *found = dynamic_cast<const service::MqttSink *>(sink.get()))
                mqtt = found;
#endif
        }
        if (!http)
            return;
        const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
        auto running = std::make_shared<QElapsedTimer>();
        running->start();
        http->setServeStatus([=] {
            service::ServeStatus status;
            status.startedMs = startedMs;
            status.uptimeMs = running->elapsed();
            status.portLooks = reader ? reader->portScans() : 0;
            if (command) {
                status.alarmCommand = true;
                status.alarmRuns = command->finished();
                status.alarmFailures = command->failed();
                status.alarmDropped = command->dropped();
                status.alarmQueued = command->queued();
            }
#ifdef BMSTOOL_HAVE_MQTT
            if (mqtt) {
                status.mqtt = true;
                status.mqttConnected = mqtt->connected();
                status.mqttDropped = mqtt->droppedReadings();
            }
#endif
            return status;
        });
    }

    // An alarm event older than this when serve starts again is not run for any more: the
    // alarm's state has moved on, and the store and the API tell it.
    constexpr qint64 RedeliverWithinMs = 3600 * 1000;

    // The alarm command's runs kept in the store beside their events: what is queued is kept as
    // not delivered until its run ends, and what an earlier run left is run now.
    void keepAlarmDeliveries(service::StoreSink *store, service::AlarmHook *command)
    {
        if (!store || !command)
            return;
        command->setDelivery([store](const service::PackInfo &pack,
                                     const monitor::AlarmEvent &event,
                                     service::AlarmDelivery delivery) {
            store->alarmCommand(pack, event,
                                delivery == service::AlarmDelivery::Queued
                                    ? store::EventKind::AlarmUndelivered
                                : delivery == service::AlarmDelivery::Delivered
                                    ? store::EventKind::AlarmDelivered
                                    : store::EventKind::AlarmFailed);
        });
        // The runs of a stop's grace are kept before the store closes.
        store->setCloseAfter([command](std::function<void()> close) {
            command->whenStopped(std::move(close));
        });
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        int run = 0;
        int old = 0;
        for (const auto &[packId, event] : store->undeliveredAlarms()) {
            service::PackInfo pack;
            pack.id = packId;
            if (now - event.timeMs > RedeliverWithinMs) {
                store->alarmCommand(pack, event, store::EventKind::AlarmExpired);
                ++old;
            } else {
                command->redeliver(pack, event);
                ++run;
            }
        }
        if (run > 0 || old > 0)
            service::logLine(
                QStringLiteral("on-alarm: %1 events the last run did not deliver: %2 run now, "
                               "%3 older than an hour not run (bmsctl alarms lists them)")
                    .arg(run + old)
                    .arg(run)
                    .arg(old));
    }

    // The sinks the options ask for, in the order the reader tells them things. -1 to go on,
    // else the exit status (one line said why, for each sink with a problem).
    int createSinks(const QCommandLineParser &p, const ServeContext &context,
                    std::vector<std::unique_ptr<service::Sink>> &sinks)
    {
        StartProblems problems;
        sinks.push_back(std::make_unique<service::LogSink>());
        std::unique_ptr<service::Sink> sink;
        const auto keep = [&sinks, &sink] {
            if (sink)
                sinks.push_back(std::move(sink));
        };
        // Each sink's module adds its own lines here.
        QString storePath; // the HTTP side reads the past from the store, when there is one
        service::StoreSink *storeSink = nullptr; // and shows its state in the metrics
        {
            std::unique_ptr<service::StoreSink> store;
            if (!problems.note(service::createStoreSink(p, store)))
                return problems.status();
            if (store)
                storePath = store->path();
            storeSink = store.get();
            sink = std::move(store);
            keep();
        }
        if (!problems.note(createAlarmHookSink(p, sink)))
            return problems.status();
        if (storeSink)
            keepAlarmDeliveries(storeSink,
                                dynamic_cast<service::AlarmHook *>(sink.get()));
        keep();
        if (!problems.note(createHttpSink(p, context.intervalS, context.alarmChanges, storePath,
                                          context.reader, sink)))
            return problems.status();
        if (auto *http = dynamic_cast<service::HttpSink *>(sink.get()); http && storeSink)
            http->setStoreState([storeSink] { return storeSink->state(); });
        keep();
#ifdef BMSTOOL_HAVE_MQTT
        if (!problems.note(createMqttSink(p, context, sink)))
            return problems.status();
        keep();
#endif
        showServeStatus(context.reader, sinks);
        return problems.status();
    }

    QString describeStart(const ServeContext &context,
                          const std::vector<std::unique_ptr<service::Sink>> &sinks)
    {
        QStringList names;
        for (const auto &sink : sinks)
            names << sink->name();
        const QString which = context.ports.isEmpty() ? QStringLiteral("every BMS adapter")
                                                      : context.ports.join(QStringLiteral(", "));
        return QStringLiteral("reading %1 every %2 s; sinks: %3")
            .arg(which, QString::number(context.intervalS), names.join(QStringLiteral(", ")));
    }

} // namespace

int runServe(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("serve"),
        QStringLiteral("Reads every BMS adapter of the machine at an interval, as adapters come "
                       "and go, keeps each pack's energy counters and alarms, and hands every "
                       "reading and event to the sinks the options ask for. One line on "
                       "standard error per pack that comes online or goes offline and per "
                       "alarm. Runs until SIGINT or SIGTERM, then stops every sink and exits "
                       "0; exit status 2 for a problem with the options or a file they name."));
    QCommandLineParser &p = cmd.parser();
    addOptions(p);
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    // Every problem of the command line is said, one line each, before serve gives up.
    StartProblems problems;
    if (!p.positionalArguments().isEmpty()) {
        error(QStringLiteral("serve: unexpected argument %1 (see bmsctl serve --help)")
                  .arg(p.positionalArguments().first()));
        problems.note(ExitUsage);
    }
    ServeContext context;
    context.intervalS = DefaultIntervalS;
    if (!cmd.number(opt(OptInterval), ShortestIntervalS, 86400, context.intervalS))
        problems.note(ExitUsage);
    context.ports = p.values(QStringLiteral("port"));
    problems.note(loadAlarmRules(p, context.alarmChanges));

    service::setLogCommand(QStringLiteral("serve"));
    service::ReaderOptions readerOptions;
    readerOptions.intervalS = context.intervalS;
    readerOptions.ports = context.ports;
    readerOptions.alarmChanges = context.alarmChanges;
    for (const QString &text : p.values(QStringLiteral("bank"))) {
        monitor::BankDefinition bank;
        QString why;
        if (!monitor::parseBankDefinition(text, bank, why)) {
            error(QStringLiteral("serve: ") + why);
            problems.note(ExitUsage);
            continue;
        }
        readerOptions.banks.append(bank);
    }
    for (const QString &text : p.values(QStringLiteral("pack-name"))) {
        QString id, name, why;
        if (!parsePackName(text, id, name, why)) {
            error(QStringLiteral("serve: --pack-name %1: %2").arg(text, why));
            problems.note(ExitUsage);
        } else if (readerOptions.packNames.contains(id)) {
            error(QStringLiteral("serve: --pack-name %1: %2 has a name already (%3); one each")
                      .arg(text, id, readerOptions.packNames.value(id)));
            problems.note(ExitUsage);
        } else {
            readerOptions.packNames.insert(id, name);
        }
    }
    service::Reader reader(readerOptions);
    context.reader = &reader;

    std::vector<std::unique_ptr<service::Sink>> sinks;
    if (!problems.note(createSinks(p, context, sinks)) || problems.status() >= 0)
        return problems.status();
    for (const auto &sink : sinks) {
        reader.addSink(sink.get());
        if (auto *state = dynamic_cast<service::PersistentState *>(sink.get()))
            reader.setPersistentState(state);
    }

    // A broker or a client that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    EndSignals endSignals({SIGINT, SIGTERM});
    if (!endSignals.isValid()) {
        error(QStringLiteral("serve: cannot set up signal handling: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return ExitFailed;
    }

    QEventLoop loop;
    QObject::connect(&reader, &service::Reader::stopped, &loop, &QEventLoop::exit);
    // The first signal stops every sink; a second one while they finish ends at once.
    QObject::connect(&endSignals, &EndSignals::received, &reader, [&reader] { reader.stop(); });
    service::logLine(describeStart(context, sinks));
    reader.start();
    return loop.exec();
}

} // namespace cli
