#include "service/reader.h"

#include "link/adapter.h"
#include "link/diagnostics.h"
#include "link/portwatch.h"
#include "service/log.h"

#include <algorithm>
#include <cmath>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

namespace service {

namespace {

    // Of an id's characters after "bms_": 64 in all, well inside what the API's paths take.
    constexpr int MaxNameInId = 60;

    QString reduceName(const QString &text)
    {
        QString id = text.toLower();
        for (QChar &c : id) {
            const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
            if (!keep)
                c = QLatin1Char('_');
        }
        // A serial can be hundreds of characters; ids name URLs, topics and labels. A long one
        // keeps its start and gets a hash of the whole, so that two such serials stay apart.
        if (id.size() > MaxNameInId) {
            const QByteArray hash
                = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
            id = id.left(MaxNameInId - 17) + QLatin1Char('_') + QString::fromLatin1(hash.left(16));
        }
        return id;
    }

    qint64 nowMs()
    {
        return QDateTime::currentMSecsSinceEpoch();
    }

} // namespace

QString portPackId(const SerialPortEntry &port)
{
    return QStringLiteral("bms_") + reduceName(port.portName);
}

QString packId(const SerialPortEntry &port)
{
    if (!port.serialNumber.isEmpty())
        return QStringLiteral("bms_") + reduceName(port.serialNumber);
    return portPackId(port);
}

Reader::Reader(const ReaderOptions &options, QObject *parent) : QObject(parent), m_options(options)
{
    // A relative path names a file from where serve was started (run/a.link); it is matched
    // as the absolute path it is now, whatever the process does later.
    for (QString &name : m_options.ports) {
        if (name.contains(QLatin1Char('/')) && QDir::isRelativePath(name))
            name = QDir::cleanPath(QDir::current().absoluteFilePath(name));
    }
    m_clock.start();
    m_scanTimer.setInterval(ScanIntervalMs);
    connect(&m_scanTimer, &QTimer::timeout, this, &Reader::scan);
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, [this] {
        QStringList late;
        for (int i = 0; i < m_sinks.size(); ++i) {
            if (!*m_sinkStopped[size_t(i)])
                late << m_sinks[i]->name();
        }
        logLine(QStringLiteral("%1 did not finish within %2 s; ending without waiting longer")
                    .arg(late.join(QStringLiteral(", ")))
                    .arg(StopGraceMs / 1000));
        finish();
    });
}

Reader::~Reader()
{
    for (auto &[id, pack] : m_packs) {
        pack->timer.stop();
        pack->client->disconnect(this);
        pack->client->close();
    }
}

void Reader::addSink(Sink *sink)
{
    if (sink)
        m_sinks.append(sink);
}

void Reader::setPersistentState(PersistentState *state)
{
    m_state = state;
}

int Reader::intervalMs() const
{
    return qMax(1, int(std::lround(m_options.intervalS * 1000)));
}

int Reader::requestTimeoutMs() const
{
    return qBound(100, intervalMs() * 9 / 10, 1000);
}

void Reader::start()
{
    if (m_started || m_stopping)
        return;
    m_started = true;
    // Packs of earlier runs are shown offline from the start, with their last reading's time
    // and their active alarms, so that an alert on one that stays away still fires.
    if (m_state) {
        for (const KnownPack &known : m_state->knownPacks()) {
            Pack &pack = packFor(known.id);
            pack.availability = Availability::Offline;
            for (Sink *sink : m_sinks)
                sink->known(pack.info, known.lastSeenMs);
        }
    }
    // A port list put in place of the system's (tests) changes without any folder telling.
    if (!serialPortListerInstalled()) {
        m_portWatch = std::make_unique<bmslink::PortWatch>(m_options.ports);
        if (m_portWatch->watching())
            connect(m_portWatch.get(), &bmslink::PortWatch::changed, this, &Reader::scan);
        else
            m_portWatch.reset();
    }
    scan();
}

QList<SerialPortEntry> Reader::wantedPorts(const QList<SerialPortEntry> &ports,
                                           QStringList *unmatched) const
{
    QList<SerialPortEntry> wanted;
    if (m_options.ports.isEmpty()) {
        for (const SerialPortEntry &port : ports) {
            if (bmslink::isBmsAdapter(port))
                wanted << port;
        }
        return wanted;
    }
    // Each path resolved once per scan, not once for every port it is compared with: with a
    // --port per pack, that was most of what an idle serve did.
    QVector<QString> portTargets(ports.size());
    bool portTargetsKnown = false;
    for (const QString &name : m_options.ports) {
        bool listed = false;
        const bool isPath = name.contains(QLatin1Char('/'));
        const QFileInfo file(name);
        const QString target = isPath ? file.canonicalFilePath() : QString();
        if (!target.isEmpty() && !portTargetsKnown) {
            for (int i = 0; i < ports.size(); ++i)
                portTargets[i] = QFileInfo(ports[i].openName()).canonicalFilePath();
            portTargetsKnown = true;
        }
        for (int i = 0; i < ports.size(); ++i) {
            const SerialPortEntry &port = ports[i];
            const bool named = name == port.portName || name == port.systemLocation
                || (!port.serialNumber.isEmpty() && name == port.serialNumber)
                || (!target.isEmpty() && target == portTargets[i]);
            if (named) {
                listed = true;
                wanted << port;
            }
        }
        if (!listed && name.startsWith(QLatin1Char('/')) && !target.isEmpty() && !file.isDir()) {
            SerialPortEntry entry;
            entry.portName
                = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : file.fileName();
            entry.systemLocation = name;
            wanted << entry;
            listed = true;
        }
        if (!listed && unmatched)
            *unmatched << name;
    }
    return wanted;
}

void Reader::warnUnmatched(const QStringList &unmatched, const QList<SerialPortEntry> &ports)
{
    for (const QString &name : unmatched) {
        // A port that was there once and went is reported as its pack going offline.
        if (m_matchedOnce.contains(name))
            continue;
        auto warned = m_unmatchedWarned.find(name);
        if (warned != m_unmatchedWarned.end() && !warned->hasExpired(UnmatchedWarningMs))
            continue;
        QStringList seen;
        for (const SerialPortEntry &port : ports) {
            seen
                << (port.serialNumber.isEmpty()
                        ? port.openName()
                        : QStringLiteral("%1 (serial %2)").arg(port.openName(), port.serialNumber));
        }
        logLine(
            QStringLiteral("--port %1 matches no port; ports seen: %2 (see bmsctl ports)")
                .arg(name,
                     seen.isEmpty() ? QStringLiteral("none") : seen.join(QStringLiteral(", "))));
        m_unmatchedWarned[name].start();
    }
    const QSet<QString> missing(unmatched.cbegin(), unmatched.cend());
    for (const QString &name : m_options.ports) {
        if (!missing.contains(name))
            m_matchedOnce.insert(name);
    }
}

void Reader::scan()
{
    if (m_stopping)
        return;
    ++m_scans;
    const QList<SerialPortEntry> ports = availableSerialPorts();
    QStringList unmatched;
    const QList<SerialPortEntry> wanted = wantedPorts(ports, &unmatched);
    warnUnmatched(unmatched, ports);
    QVector<QString> ids(wanted.size());
    QSet<QString> seen;
    // An adapter being read keeps the id it has: of two adapters with one serial number, the
    // one that came first stays "bms_SERIAL" when the other comes and goes.
    for (int i = 0; i < wanted.size(); ++i) {
        const SerialPortEntry &port = wanted[i];
        for (const QString &id : {packId(port), portPackId(port)}) {
            const auto it = m_packs.find(id);
            if (it != m_packs.end() && it->second->client->isOpen()
                && it->second->info.port.openName() == port.openName() && !seen.contains(id)) {
                ids[i] = id;
                seen.insert(id);
                break;
            }
        }
    }
    for (int i = 0; i < wanted.size(); ++i) {
        if (!ids[i].isEmpty())
            continue;
        QString id = packId(wanted[i]);
        if (seen.contains(id)) // two adapters with one serial number
            id = portPackId(wanted[i]);
        if (seen.contains(id))
            continue;
        ids[i] = id;
        seen.insert(id);
    }

    for (int i = 0; i < wanted.size(); ++i) {
        if (m_stopping)
            return;
        if (ids[i].isEmpty())
            continue;
        Pack &pack = packFor(ids[i]);
        const SerialPortEntry &port = wanted[i];
        if (pack.client->isOpen() && pack.info.port.openName() != port.openName())
            detach(pack, QStringLiteral("moved to %1").arg(port.openName()));
        if (!pack.client->isOpen()) {
            pack.info.port = port;
            attach(pack);
        }
    }
    for (auto &[id, pack] : m_packs) {
        if (m_stopping)
            return;
        if (seen.contains(id))
            continue;
        pack->openFailureLogged = false; // gone: nothing to try again until it is back
        if (pack->client->isOpen())
            detach(*pack, QStringLiteral("adapter gone"));
    }
    scheduleScans(ports);
}

void Reader::scheduleScans(const QList<SerialPortEntry> &ports)
{
    if (m_stopping)
        return;
    // Told of every change, the reader looks again only when something may have come or gone,
    // and once a second only while it waits for what no folder tells: an adapter that could not
    // be opened (busy, refused) or one whose USB identifiers udev has not recorded yet.
    bool waiting = !m_portWatch;
    for (const auto &[id, pack] : m_packs)
        waiting = waiting || pack->openFailureLogged;
    for (const SerialPortEntry &port : ports)
        waiting = waiting
            || (port.hasUsbParent && !(port.hasVendorIdentifier && port.hasProductIdentifier));
    if (waiting) {
        m_scanTimer.start(ScanIntervalMs);
    } else {
        m_scanTimer.start(WatchedScanIntervalMs);
    }
}

Reader::Pack &Reader::packFor(const QString &id)
{
    std::unique_ptr<Pack> &slot = m_packs[id];
    if (slot)
        return *slot;
    slot = std::make_unique<Pack>(qint64(EnergyGapIntervals) * intervalMs());
    Pack *pack = slot.get();
    pack->info.id = id;
    pack->info.name = m_options.packNames.value(id);
    pack->client = std::make_unique<bmslink::BmsClient>();
    connect(pack->client.get(), &bmslink::BmsClient::finished, this,
            [this, pack](const bmslink::BmsClient::Result &r) { requestDone(*pack, r); });
    connect(pack->client.get(), &bmslink::BmsClient::lateReply, this,
            [this, pack](const bmslink::BmsClient::Result &r) { lateReply(*pack, r); });
    connect(pack->client.get(), &bmslink::BmsClient::linkLost, this,
            [this, pack](const QString &reason) {
                detach(*pack, QStringLiteral("link lost: %1").arg(reason));
            });
    pack->timer.setInterval(intervalMs());
    connect(&pack->timer, &QTimer::timeout, this, [this, pack] { tick(*pack); });
    // Until its settings are read, a pack has the rules that need none.
    pack->alarms.setRules(monitor::effectiveRules(
        monitor::defaultRules(nullptr, m_options.intervalS), m_options.alarmChanges));
    if (m_state) {
        pack->energy.restore(m_state->energy(id));
        pack->alarms.restoreActive(m_state->activeAlarms(id));
    }
    restoreHealth(*pack);
    return *pack;
}

void Reader::attach(Pack &pack)
{
    if (!pack.client->open(pack.info.port.openName())) {
        if (!pack.openFailureLogged) {
            const bmslink::PortDiagnosis diagnosis = bmslink::explainOpenFailure(
                pack.info.port, pack.client->openError(), pack.client->openErrorText());
            logLine(QStringLiteral("cannot open %1: %2; trying again while it is there")
                        .arg(pack.info.port.openName(), diagnosis.summary()));
            pack.openFailureLogged = true;
        }
        return;
    }
    pack.openFailureLogged = false;
    pack.misses = 0;
    pack.settingsWanted = true;
    const qint64 now = nowMs();
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->attached(pack.info, now);
    }
    // Ticks go on while the link is down, for the stale alarm; they start over from here.
    pack.timer.start();
    pack.nextDueMs = m_clock.elapsed();
    tick(pack);
}

void Reader::detach(Pack &pack, const QString &why)
{
    pack.readingSettings = false;
    pack.client->close();
    pack.misses = 0;
    pack.health.gap();
    const qint64 now = nowMs();
    sendHealth(pack, now);
    setAvailability(pack, Availability::Offline, now, why);
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->detached(pack.info, now, why);
    }
}

void Reader::tick(Pack &pack)
{
    if (m_stopping)
        return;
    // Readings whose time passed while this thread was busy elsewhere are missed, each at the
    // time it was due, rather than taken late as if on time or not recorded at all.
    const qint64 interval = intervalMs();
    const qint64 clock = m_clock.elapsed();
    const qint64 wall = nowMs();
    const qint64 passed = (clock - pack.nextDueMs + interval / 2) / interval;
    if (pack.client->isOpen()) {
        for (qint64 slot = 0; slot < passed && !m_stopping; ++slot)
            missed(pack, wall - (clock - pack.nextDueMs - slot * interval),
                   QStringLiteral("the reader was busy at the time"));
    }
    pack.nextDueMs += (passed + 1) * interval;
    if (m_stopping)
        return;
    if (!pack.client->isOpen()) {
        sendAlarms(pack, pack.alarms.noReply(nowMs()));
        return;
    }
    // Its request is still out, or a reply to one that timed out may still come (and would be
    // taken for this one's): this reading cannot be taken on time, and taken later it would
    // carry a time it was not read at.
    if (pack.client->busy()) {
        missed(pack, wall, QStringLiteral("the previous request was still unanswered"));
        return;
    }
    if (pack.client->awaitingLateReply()) {
        missed(pack, wall, QStringLiteral("a late reply to the previous request may still come"));
        return;
    }
    if (pack.settingsWanted)
        startSettingsRead(pack);
    else
        startReading(pack);
}

void Reader::startReading(Pack &pack)
{
    pack.client->start(bms::infoRequest(), bms::ReplyKind::InfoReply, requestTimeoutMs());
}

void Reader::startSettingsRead(Pack &pack)
{
    pack.readingSettings = true;
    pack.lastSettingsTryMs = nowMs();
    if (!pack.client->start(bms::paramRequest(), bms::ReplyKind::ParamReply, requestTimeoutMs()))
        pack.readingSettings = false;
}

void Reader::requestDone(Pack &pack, const bmslink::BmsClient::Result &result)
{
    if (m_stopping)
        return;
    const qint64 now = nowMs();
    if (pack.readingSettings) {
        pack.readingSettings = false;
        settingsDone(pack, result);
    } else {
        readingDone(pack, result, now);
    }
}

void Reader::settingsDone(Pack &pack, const bmslink::BmsClient::Result &result)
{
    if (result.outcome == bmslink::BmsClient::Outcome::LinkLost
        || result.outcome == bmslink::BmsClient::Outcome::NotOpen)
        return; // the next attach reads them
    const bool onAttach = pack.settingsWanted;
    pack.settingsWanted = false;
    if (result.ok()) {
        pack.settings = result.reply.configRecord();
        pack.haveSettings = true;
        pack.settingsFailed = false;
        pack.health.setSettings(pack.settings);
        applyRules(pack, {});
        for (Sink *sink : m_sinks) {
            if (m_stopping)
                return;
            sink->settingsRead(pack.info, pack.settings);
        }
    } else {
        pack.settingsFailed = true;
        const QString why = result.bytesReceived > 0
            ? QStringLiteral("replies that failed the checks")
            : QStringLiteral("no reply in time");
        // Settings read earlier from this pack stay in force: dropping their rules would
        // drop an active alarm without a word.
        if (pack.haveSettings)
            applyRules(pack,
                       {QStringLiteral("the protection settings could not be read again (%1); "
                                       "the rules keep those read before")
                            .arg(why)});
        else
            applyRules(pack, {}, QStringLiteral("%1; tried again later").arg(why));
    }
    // The reading this attach began with follows at once.
    if (onAttach && !m_stopping && pack.client->isOpen() && !pack.client->busy())
        startReading(pack);
}

void Reader::readingDone(Pack &pack, const bmslink::BmsClient::Result &result, qint64 now)
{
    switch (result.outcome) {
    case bmslink::BmsClient::Outcome::LinkLost:
    case bmslink::BmsClient::Outcome::NotOpen:
        return; // a lost link is handled where it is reported
    case bmslink::BmsClient::Outcome::Timeout:
        // The reading was due when its request went out.
        missed(pack, now - result.elapsedMs,
               result.bytesReceived > 0 ? QStringLiteral("replies that failed the checks")
                                        : QStringLiteral("no reply in time"));
        return;
    case bmslink::BmsClient::Outcome::Reply:
        break;
    }

    pack.misses = 0;
    pack.lateSaid = false;
    // Stamped when the pack answered, not when this loop got round to it.
    now = result.atMs > 0 ? result.atMs : now;
    PackReading reading;
    reading.timeMs = now;
    reading.record = result.reply.statusRecord();
    reading.latencyMs = result.elapsedMs;
    pack.energy.add(now, reading.record);
    healthReading(pack, reading);
    setAvailability(pack, Availability::Online, now, QString());
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->reading(pack.info, reading, pack.energy.totals());
    }
    const monitor::HealthFigures figures = pack.health.alarmFigures();
    sendAlarms(pack, pack.alarms.reading(now, reading.record, &figures));
    if (m_stopping)
        return;
    // Back from silence the pack may have been changed meanwhile: read its settings again,
    // right after this reading, so that no reading is skipped for it.
    const bool retry = pack.settingsFailed && now - pack.lastSettingsTryMs >= SettingsRetryMs;
    if ((pack.backFromSilence || retry) && pack.client->isOpen() && !pack.client->busy()) {
        pack.backFromSilence = false;
        startSettingsRead(pack);
    }
}

void Reader::missed(Pack &pack, qint64 dueMs, const QString &why)
{
    ++pack.misses;
    pack.health.gap();
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->readingMissed(pack.info, dueMs, why);
    }
    if (pack.misses == MissesBeforeOffline) {
        pack.backFromSilence = true;
        setAvailability(
            pack, Availability::Offline, dueMs,
            QStringLiteral("no valid reply to %1 readings in a row").arg(MissesBeforeOffline));
    }
    sendAlarms(pack, pack.alarms.noReply(dueMs));
}

void Reader::lateReply(Pack &pack, const bmslink::BmsClient::Result &result)
{
    // Its reading was missed at the timeout; a reply this late is not taken for the next one.
    // Said once for a run of them: a pack this slow answers late every time.
    if (pack.lateSaid)
        return;
    pack.lateSaid = true;
    logLine(QStringLiteral("%1: a reply came %2 ms after its request, later than the %3 ms "
                           "timeout; late replies are dropped, and the reading counts as missed")
                .arg(pack.info.id)
                .arg(result.elapsedMs)
                .arg(requestTimeoutMs()));
}

namespace {

    QString idList(const QStringList &ids)
    {
        if (ids.size() < 2)
            return ids.join(QString());
        return QStringLiteral("%1 and %2").arg(ids.mid(0, ids.size() - 1).join(QStringLiteral(", ")),
                                              ids.last());
    }

} // namespace

void Reader::applyRules(Pack &pack, QStringList notes, const QString &unreadWhy)
{
    QStringList defaultNotes;
    QVector<monitor::AlarmRule> defaults = monitor::defaultRules(
        pack.haveSettings ? &pack.settings : nullptr, m_options.intervalS, &defaultNotes);
    QStringList off; // rules left off for want of the settings
    if (!pack.haveSettings) {
        // A rule whose thresholds the rule file sets needs nothing of the pack: it takes the
        // default's shape (quantity, direction, hold, severity) and the file's thresholds.
        bms::ConfigRecord shapeOnly;
        shapeOnly.overVoltageMv = 4200;
        shapeOnly.underVoltageMv = 2800;
        shapeOnly.tempUpperDeci = 600;
        shapeOnly.tempLowerDeci = -200;
        QVector<monitor::AlarmRule> shaped;
        QStringList rescued;
        for (const monitor::AlarmRule &shape :
             monitor::defaultRules(&shapeOnly, m_options.intervalS)) {
            const auto given = std::find_if(defaults.cbegin(), defaults.cend(),
                                            [&](const monitor::AlarmRule &r) {
                                                return r.id == shape.id;
                                            });
            if (given != defaults.cend()) {
                shaped << *given;
                continue;
            }
            const bool fixed = std::any_of(m_options.alarmChanges.changes.cbegin(),
                                           m_options.alarmChanges.changes.cend(),
                                           [&](const monitor::RuleChange &change) {
                                               return change.id == shape.id
                                                   && change.changesThresholds;
                                           });
            if (fixed) {
                shaped << shape;
                rescued << shape.id;
            } else {
                off << shape.id;
            }
        }
        defaults = shaped;
        if (!rescued.isEmpty()) {
            defaultNotes.clear();
            if (!off.isEmpty())
                defaultNotes << QStringLiteral("%1 %2 off: the pack's protection settings "
                                               "could not be read")
                                    .arg(idList(off), off.size() == 1 ? "is" : "are");
        }
    }
    for (const QString &note : std::as_const(defaultNotes))
        notes << (unreadWhy.isEmpty() ? note : QStringLiteral("%1 (%2)").arg(note, unreadWhy));
    pack.alarms.setRules(monitor::effectiveRules(defaults, m_options.alarmChanges, &notes));
    // Each note once while it holds; one that goes and comes back is said again.
    for (const QString &note : std::as_const(notes)) {
        if (!pack.notesLogged.contains(note))
            logLine(QStringLiteral("%1: %2").arg(pack.info.id, note));
    }
    pack.notesLogged = notes;
    // Rules that were off for want of the settings and are on now: said, as their going off was.
    QStringList back;
    for (const QString &id : std::as_const(pack.rulesOff)) {
        if (!off.contains(id) && std::any_of(defaults.cbegin(), defaults.cend(),
                                             [&id](const monitor::AlarmRule &r) {
                                                 return r.id == id;
                                             }))
            back << id;
    }
    if (!back.isEmpty())
        logLine(QStringLiteral("%1: the protection settings were read; %2 %3 on again")
                    .arg(pack.info.id, idList(back), back.size() == 1 ? "is" : "are"));
    pack.rulesOff = off;
}

void Reader::setAvailability(Pack &pack, Availability availability, qint64 timeMs,
                             const QString &why)
{
    if (pack.availability == availability)
        return;
    pack.availability = availability;
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->availability(pack.info, availability == Availability::Online, timeMs, why);
    }
}

void Reader::sendAlarms(Pack &pack, const QVector<monitor::AlarmEvent> &events)
{
    // Restored alarms the reading gave a value first, then what the reading changed.
    for (const monitor::AlarmEvent &event : pack.alarms.takeRefreshed()) {
        for (Sink *sink : m_sinks) {
            if (m_stopping)
                return;
            sink->alarmUpdated(pack.info, event);
        }
    }
    for (const monitor::AlarmEvent &event : events) {
        for (Sink *sink : m_sinks) {
            if (m_stopping)
                return;
            sink->alarm(pack.info, event);
        }
    }
}

void Reader::stop(int exitStatus)
{
    if (m_finished)
        return;
    if (m_stopping) {
        finish(); // a second request while the sinks finish: at once
        return;
    }
    // What was learned since the last save goes to the sinks before they are stopped.
    for (auto &[id, pack] : m_packs)
        sendHealth(*pack, nowMs());
    m_stopping = true;
    m_exitStatus = exitStatus;
    m_scanTimer.stop();
    m_portWatch.reset();
    for (auto &[id, pack] : m_packs) {
        pack->timer.stop();
        pack->readingSettings = false;
        pack->client->close();
    }
    // One share for each sink and one for this function, so that sinks done at once do not
    // end it before every sink was asked.
    m_sinksStopping = int(m_sinks.size()) + 1;
    m_sinkStopped.clear();
    for (int i = 0; i < m_sinks.size(); ++i)
        m_sinkStopped.push_back(std::make_shared<bool>(false));
    m_stopTimer.start(StopGraceMs);
    const QPointer<Reader> self(this);
    for (int i = 0; i < m_sinks.size(); ++i) {
        const std::shared_ptr<bool> called = m_sinkStopped[size_t(i)];
        m_sinks[i]->stop([self, called] {
            if (*called)
                return;
            *called = true;
            if (self)
                self->sinkDone();
        });
        if (!self)
            return;
    }
    sinkDone();
}

void Reader::sinkDone()
{
    if (--m_sinksStopping == 0)
        finish();
}

void Reader::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_stopTimer.stop();
    // Queued, so that a loop not yet running when the last sink finishes still sees it.
    QMetaObject::invokeMethod(
        this, [this] { emit stopped(m_exitStatus); }, Qt::QueuedConnection);
}

QStringList Reader::packIds() const
{
    QStringList ids;
    for (const auto &[id, pack] : m_packs)
        ids << id;
    return ids;
}

bool Reader::hasPack(const QString &id) const
{
    return m_packs.count(id) > 0;
}

PackInfo Reader::packInfo(const QString &id) const
{
    const auto it = m_packs.find(id);
    return it == m_packs.end() ? PackInfo() : it->second->info;
}

bool Reader::isOnline(const QString &id) const
{
    const auto it = m_packs.find(id);
    return it != m_packs.end() && it->second->availability == Availability::Online;
}

monitor::EnergyTotals Reader::energy(const QString &id) const
{
    const auto it = m_packs.find(id);
    return it == m_packs.end() ? monitor::EnergyTotals() : it->second->energy.totals();
}

QVector<monitor::AlarmRule> Reader::alarmRules(const QString &id) const
{
    const auto it = m_packs.find(id);
    return it == m_packs.end() ? QVector<monitor::AlarmRule>() : it->second->alarms.rules();
}

QStringList Reader::rulesOff(const QString &id) const
{
    const auto it = m_packs.find(id);
    return it == m_packs.end() ? QStringList() : it->second->rulesOff;
}

QVector<monitor::AlarmEvent> Reader::activeAlarms(const QString &id) const
{
    const auto it = m_packs.find(id);
    if (it == m_packs.end())
        return {};
    return it->second->alarms.active() + it->second->alarms.restoredWithoutRule();
}

QVector<RuleStatus> Reader::ruleStatus(const QString &id) const
{
    const auto it = m_packs.find(id);
    if (it == m_packs.end())
        return {};
    const QVector<monitor::AlarmRule> &rules = it->second->alarms.rules();
    QSet<QString> needNoSettings;
    for (const monitor::AlarmRule &rule : monitor::defaultRules(nullptr, m_options.intervalS))
        needNoSettings.insert(rule.id);
    const monitor::RuleChanges &file = m_options.alarmChanges;
    const auto fileSetsThresholds = [&file](const QString &rule) {
        return std::any_of(file.rules.cbegin(), file.rules.cend(),
                           [&](const monitor::AlarmRule &r) { return r.id == rule; })
            || std::any_of(file.changes.cbegin(), file.changes.cend(),
                           [&](const monitor::RuleChange &c) {
                               return c.id == rule && c.changesThresholds;
                           });
    };
    QVector<RuleStatus> states;
    QSet<QString> listed;
    for (const QString &ruleId : monitor::defaultRuleIds()) {
        RuleStatus status;
        status.id = ruleId;
        const auto rule = std::find_if(rules.cbegin(), rules.cend(),
                                       [&](const monitor::AlarmRule &r) { return r.id == ruleId; });
        if (rule == rules.cend())
            status.state = file.disabled.contains(ruleId) ? RuleStatus::State::Disabled
                                                          : RuleStatus::State::Off;
        else if (!rule->enabled)
            status.state = RuleStatus::State::Disabled;
        else
            status.thresholds = fileSetsThresholds(ruleId) ? QStringLiteral("rule file")
                : needNoSettings.contains(ruleId)          ? QStringLiteral("default")
                                                           : QStringLiteral("settings");
        states << status;
        listed.insert(ruleId);
    }
    for (const monitor::AlarmRule &rule : rules) {
        if (listed.contains(rule.id))
            continue;
        RuleStatus status;
        status.id = rule.id;
        status.state = rule.enabled ? RuleStatus::State::On : RuleStatus::State::Disabled;
        if (rule.enabled)
            status.thresholds = QStringLiteral("rule file");
        states << status;
    }
    return states;
}

} // namespace service
