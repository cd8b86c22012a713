#pragma once

// Gathers what comes off the line into replies without waiting for the line to go quiet.
//
// The frame layouts fix every reply's length: an info reply is 27 + 2k bytes once its cell-count
// byte (k = min(N, 4)) is in, a parameter reply 28, a write acknowledgement 9. A frame of that
// length whose CRC matches is handed over the moment its last byte arrives, wherever it starts
// in what was gathered (stray bytes before it are dropped). Whatever does not resolve that way
// waits for the caller's quiet time and is then judged as one block by exactly the window's
// intake tests (analyseBlock), so every reply the window accepts is accepted here too.
//
// No timer and no I/O: the caller feeds bytes, calls quietTimeout() after 100 ms without input
// and takes the replies.

#include "bms/protocol.h"

#include <deque>

#include <QByteArray>

namespace bms {

struct Reply
{
    ReplyKind kind = ReplyKind::None;
    // The frame as the decoders take it, zero-filled past the received bytes.
    quint8 buffer[AnalysisBufSize] = {};
    int length = 0; // bytes of the frame (or of the block, from the quiet-time path)
    quint8 status = 0; // write acknowledgement status byte
    bool fromQuietTime = false;

    StatusRecord statusRecord() const { return decodeStatus(buffer); }
    ConfigRecord configRecord() const { return decodeConfig(buffer); }
    QByteArray bytes() const;
};

class ReplyAssembler
{
public:
    constexpr static int QuietTimeMs = 100;

    // Adds bytes as they came; complete frames become available at once.
    void append(const QByteArray &bytes);
    // The line has been quiet for QuietTimeMs: what is left is judged as one block and dropped.
    void quietTimeout();
    // Forgets everything gathered and every reply not yet taken.
    void clear();

    bool hasReply() const { return !m_replies.empty(); }
    Reply takeReply();
    // Bytes gathered that are not (yet) part of a reply: the caller's quiet timer runs while
    // this is non-zero.
    int pendingBytes() const { return int(m_buffer.size()); }

    // The whole length of the frame that starts at `data`, as far as the bytes in hand tell:
    // 0 when it is not (yet) known, -1 when these bytes cannot start a reply.
    static int expectedLength(const quint8 *data, int available);

private:
    void resolve();

    QByteArray m_buffer;
    bool m_overflowed = false; // bytes were dropped from the block since the last quiet time
    std::deque<Reply> m_replies;
};

} // namespace bms
