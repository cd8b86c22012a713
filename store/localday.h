#pragma once

// The local day a time falls in, for code that asks at every reading. Each conversion through
// the system's zone looks at /etc/localtime again (Qt calls tzset() before localtime_r()), so
// the bounds of the day last found are kept and the zone is asked again only for a time outside
// them, or a minute after it was last asked: a zone changed under a running program is followed
// within a minute, and summer time needs nothing of its own, since its days are 23 or 25 hours
// long between two local midnights.

#include <QtGlobal>

namespace store {

class LocalDays
{
public:
    // How long the zone's answer is trusted for the times within the day it gave.
    static constexpr qint64 RecheckMs = 60000;

    // The Julian day number of the local date at utcMs.
    qint64 julianDay(qint64 utcMs);

private:
    qint64 m_day = 0;
    qint64 m_startMs = 0; // the day's local midnight
    qint64 m_endMs = 0; // the next one; empty when equal to m_startMs
    qint64 m_askedAtMs = 0;
};

} // namespace store
