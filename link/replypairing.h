#pragma once

// Which request a reply answers. The protocol carries no sequence number, so a reply that comes
// after its request timed out looks exactly like the answer to the next request. A request is
// answered in time within its timeout; after that its reply may still come, late, until the
// late window has passed, and no other request may go on the line before then (or before the
// late reply is in), so that a late reply can never be paired with a later request.
//
// No clock and no timer of its own: every time is in milliseconds of one monotonic clock the
// caller keeps. A caller with a timer of its own declares the timeout (timedOut()); one
// without lets the reply's time decide.

#include "bms/replyassembler.h"

#include <QtGlobal>

namespace bmslink {

class ReplyPairing
{
public:
    // How long after its timeout a late reply is still waited for, in timeouts of its request.
    static constexpr int LateWindowTimeouts = 2;

    enum class Match {
        Answer, // the request's reply, in time
        Late, // the request's reply, after its timeout: it answers no other request
        Unasked, // no request waits for it
    };

    // A request for a reply of `kind` went on the line at sentAtMs.
    void sent(bms::ReplyKind kind, int timeoutMs, qint64 sentAtMs);
    // The request's time is up without a reply. mayStillCome false: the pack has answered with
    // bytes that failed the tests, so nothing more comes for it.
    void timedOut(bool mayStillCome);
    // Bytes came for the request and failed the tests: the pack has answered. A good reply may
    // still come in time, none after.
    void answeredBadly() { m_answeredBadly = true; }
    // A reply of `kind` whose last byte came at atMs.
    Match match(bms::ReplyKind kind, qint64 atMs);
    // Forgets the request: it was answered, or its line went away.
    void clear();

    // A request waits for its reply, in time or late.
    bool pending() const { return m_kind != bms::ReplyKind::None; }
    // The request was declared timed out and its reply may still come.
    bool awaitingLateReply() const { return pending() && m_timedOut; }
    // A request written at nowMs could be met by the reply of the one before.
    bool holdsBack(qint64 nowMs) const { return pending() && nowMs < holdsBackUntilMs(); }
    // When the reply of the request can no longer come: the end of its late window, or of its
    // timeout once it has been answered badly.
    qint64 holdsBackUntilMs() const
    {
        return m_answeredBadly ? m_sentAtMs + m_timeoutMs : lateWaitEndsAtMs();
    }
    qint64 lateWaitEndsAtMs() const
    {
        return m_sentAtMs + qint64(1 + LateWindowTimeouts) * m_timeoutMs;
    }
    qint64 sentAtMs() const { return m_sentAtMs; }
    int timeoutMs() const { return m_timeoutMs; }

private:
    bms::ReplyKind m_kind = bms::ReplyKind::None;
    int m_timeoutMs = 0;
    qint64 m_sentAtMs = 0;
    bool m_timedOut = false;
    bool m_answeredBadly = false;
};

} // namespace bmslink
