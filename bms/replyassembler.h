#pragma once

// Gathers what comes off the line into replies without waiting for the line to go quiet.
//
// The frame layouts fix every reply's length: an info reply is 27 + 2k bytes once its cell-count
// byte (k = min(N, 4)) is in, a parameter reply 28, a write acknowledgement 9. A frame of that
// length whose CRC matches is handed over the moment its last byte arrives, wherever it starts
// in what was gathered (stray bytes before it are dropped).
//
// At the caller's quiet time, the block gathered since the last one is judged as a whole by
// exactly the window's intake tests (analyseBlock), unless a frame was already handed over from
// its first byte on (the window would have read the same record from it). So every reply the
// window accepts is accepted here too, with the same record, however its bytes were cut up and
// whatever frames were found inside it. What is left behind the last frame handed over is judged
// the same way, as a block of its own.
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
    // Bytes gathered that are not (yet) part of a reply.
    int pendingBytes() const { return int(m_buffer.size()); }
    // Bytes came since the last quiet time: the caller's quiet timer runs (and restarts with
    // every input) while this is true, as the window's does.
    bool awaitingQuietTime() const { return m_blockLength > 0; }

    // The whole length of the frame that starts at `data`, as far as the bytes in hand tell:
    // 0 when it is not (yet) known, -1 when these bytes cannot start a reply.
    static int expectedLength(const quint8 *data, int available);

private:
    void resolve();
    void judge(const QByteArray &block);

    QByteArray m_buffer;
    bool m_overflowed = false; // bytes were dropped from the buffer since the last quiet time
    // The block as the window sees it: everything since the last quiet time. Only its first
    // AnalysisBufSize + 1 bytes are kept; a longer block fails the intake's length window.
    QByteArray m_block;
    qint64 m_blockLength = 0;
    qint64 m_bufferStart = 0; // offset of m_buffer's first byte in the block
    bool m_headTaken = false; // a frame starting at the block's first byte was handed over
    std::deque<Reply> m_replies;
};

} // namespace bms
