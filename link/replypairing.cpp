#include "link/replypairing.h"

namespace bmslink {

void ReplyPairing::sent(bms::ReplyKind kind, int timeoutMs, qint64 sentAtMs)
{
    m_kind = kind;
    m_timeoutMs = timeoutMs;
    m_sentAtMs = sentAtMs;
    m_timedOut = false;
    m_answeredBadly = false;
}

void ReplyPairing::timedOut(bool mayStillCome)
{
    if (mayStillCome)
        m_timedOut = true;
    else
        clear();
}

ReplyPairing::Match ReplyPairing::match(bms::ReplyKind kind, qint64 atMs)
{
    if (!pending() || kind != m_kind)
        return Match::Unasked;
    const qint64 elapsed = atMs - m_sentAtMs;
    const bool inTime = !m_timedOut && elapsed <= m_timeoutMs;
    const bool inLateWindow = !m_answeredBadly && atMs < lateWaitEndsAtMs();
    clear();
    if (inTime)
        return Match::Answer;
    return inLateWindow ? Match::Late : Match::Unasked;
}

void ReplyPairing::clear()
{
    m_kind = bms::ReplyKind::None;
    m_timedOut = false;
    m_answeredBadly = false;
}

} // namespace bmslink
