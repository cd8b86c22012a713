#include "service/logsink.h"

#include "bms/jsontext.h"
#include "service/log.h"

#include <QDateTime>

namespace service {

namespace {

    int places(monitor::Quantity quantity)
    {
        switch (quantity) {
        case monitor::Quantity::CellVoltage:
        case monitor::Quantity::CellSpread:
        case monitor::Quantity::PackVoltage:
        case monitor::Quantity::ChargeCurrent:
        case monitor::Quantity::DischargeCurrent:
            return 3;
        case monitor::Quantity::Temperature:
        case monitor::Quantity::Stale:
            return 1;
        case monitor::Quantity::Soc:
        case monitor::Quantity::SocDrift:
        case monitor::Quantity::StateOfHealth:
            return 0;
        case monitor::Quantity::WeakCell:
            return 2;
        }
        return 3;
    }

    QString withUnit(const QString &number, monitor::Quantity quantity)
    {
        const QString unit = monitor::quantityUnit(quantity);
        return unit == QLatin1String("%") ? number + unit : number + QLatin1Char(' ') + unit;
    }

    // A measured value, to the places that matter for its quantity.
    QString amount(double value, monitor::Quantity quantity)
    {
        return withUnit(QString::number(value, 'f', places(quantity)), quantity);
    }

    // Set limits are exact to their places, but the stale one is a multiple of the interval,
    // in milliseconds: 1.25 s stays 1.25 s, as the store and the API give it.
    QString limit(const monitor::AlarmEvent &event)
    {
        if (event.quantity == monitor::Quantity::Stale)
            return withUnit(bms::shortest(event.limit), event.quantity);
        return amount(event.limit, event.quantity);
    }

} // namespace

QString LogSink::describe(const monitor::AlarmEvent &event)
{
    QString what = monitor::quantityName(event.quantity);
    if (event.quantity == monitor::Quantity::CellVoltage && event.cell > 0)
        what = QStringLiteral("cell %1").arg(event.cell);
    else if (event.quantity == monitor::Quantity::Stale)
        what = QStringLiteral("no valid reply for");
    QString value = amount(event.value, event.quantity);
    if (event.extremeCell > 0)
        value += QStringLiteral(" (%1 now: cell %2 at %3)")
                     .arg(monitor::extremeCellRole(event))
                     .arg(event.extremeCell)
                     .arg(amount(event.extremeValue, event.quantity));
    return QStringLiteral("%1 %2%3, limit %4")
        .arg(what, event.quantity == monitor::Quantity::Stale ? QString() : QStringLiteral("at "),
             value, limit(event));
}

void LogSink::detached(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    PackLog &log = m_packs[pack.id];
    if (log.offlineAtMs == timeMs && log.offlineWhy == why)
        return; // the offline line said it
    logLine(QStringLiteral("%1: %2").arg(pack.id, why));
}

void LogSink::reading(const PackInfo &pack, const PackReading &reading,
                      const monitor::EnergyTotals &energy)
{
    Q_UNUSED(reading)
    Q_UNUSED(energy)
    PackLog &log = m_packs[pack.id];
    if (log.misses > 0 && !log.missesInOutage)
        logLine(QStringLiteral("%1: %2 %3 without a valid reply (%4), then answered again")
                    .arg(pack.id)
                    .arg(log.misses)
                    .arg(log.misses == 1 ? QStringLiteral("reading") : QStringLiteral("readings"),
                         log.lastMissWhy));
    log.misses = 0;
    log.missesInOutage = false;
}

void LogSink::readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    Q_UNUSED(timeMs)
    PackLog &log = m_packs[pack.id];
    ++log.misses;
    log.lastMissWhy = why;
}

void LogSink::known(const PackInfo &pack, qint64 lastSeenMs)
{
    logLine(QStringLiteral("%1: offline, not seen since serve started (last reading %2; "
                           "--forget-pack %1 removes it)")
                .arg(pack.id, QDateTime::fromMSecsSinceEpoch(lastSeenMs, Qt::UTC)
                                  .toString(Qt::ISODate)));
}

void LogSink::availability(const PackInfo &pack, bool online, qint64 timeMs, const QString &why)
{
    PackLog &log = m_packs[pack.id];
    log.online = online;
    if (online) {
        logLine(QStringLiteral("%1 on %2: online").arg(pack.id, pack.port.openName()));
        return;
    }
    logLine(QStringLiteral("%1: offline (%2)").arg(pack.id, why));
    log.offlineAtMs = timeMs;
    log.offlineWhy = why;
    log.missesInOutage = log.misses > 0;
}

void LogSink::alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    logLine(QStringLiteral("%1: alarm %2 %3 (%4): %5")
                .arg(pack.id, event.ruleId,
                     event.raised ? QStringLiteral("raised") : QStringLiteral("cleared"),
                     monitor::severityName(event.severity), describe(event)));
}

} // namespace service
