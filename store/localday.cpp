#include "store/localday.h"

#include <QDateTime>

namespace store {

qint64 LocalDays::julianDay(qint64 utcMs)
{
    const bool within = utcMs >= m_startMs && utcMs < m_endMs;
    if (within && qAbs(utcMs - m_askedAtMs) < RecheckMs)
        return m_day;
    const QDate date = QDateTime::fromMSecsSinceEpoch(utcMs).date();
    m_day = date.toJulianDay();
    m_startMs = date.startOfDay().toMSecsSinceEpoch();
    m_endMs = date.addDays(1).startOfDay().toMSecsSinceEpoch();
    m_askedAtMs = utcMs;
    if (utcMs < m_startMs || utcMs >= m_endMs)
        m_endMs = m_startMs; // a zone whose day does not hold the time: asked again next time
    return m_day;
}

} // namespace store
