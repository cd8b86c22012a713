#include "bms/replyassembler.h"

#include <cstring>

namespace bms {

namespace {

    constexpr int HeaderLength = 6;

    const quint8 *bytesOf(const QByteArray &a)
    {
        return reinterpret_cast<const quint8 *>(a.constData());
    }

} // namespace

QByteArray Reply::bytes() const
{
    return QByteArray(reinterpret_cast<const char *>(buffer), length);
}

int ReplyAssembler::expectedLength(const quint8 *data, int available)
{
    if (available >= 1 && data[0] != Header0)
        return -1;
    if (available >= 2 && data[1] != Header1)
        return -1;
    if (available < 4)
        return 0;
    if (data[3] == FunctionWrite)
        return WriteAckLength;
    if (data[3] != FunctionRead)
        return -1;
    if (available < HeaderLength)
        return 0;
    const quint16 registers = quint16(data[4] << 8 | data[5]);
    if (registers == RegisterParam)
        return ParamReplyLength;
    if (registers != RegisterInfo)
        return -1;
    if (available < HeaderLength + 1)
        return 0;
    return infoReplyLength(data[HeaderLength]);
}

void ReplyAssembler::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_block.size() <= AnalysisBufSize)
        m_block.append(bytes.left(AnalysisBufSize + 1 - m_block.size()));
    m_blockLength += bytes.size();
    m_buffer.append(bytes);
    resolve();
    // A line that chatters without a pause would grow the buffer for ever. A frame is never
    // longer than the largest block the intake takes, so older bytes cannot be part of one; the
    // block behind them has outgrown the intake's window and fails at the quiet time.
    if (m_buffer.size() > 2 * AnalysisBufSize) {
        const qsizetype dropped = m_buffer.size() - AnalysisBufSize;
        m_buffer.remove(0, dropped);
        m_bufferStart += dropped;
        m_overflowed = true;
    }
}

// Looks for a complete frame at every header in the buffer, earliest first. A frame found drops
// everything before it; the search goes on behind it for the next one.
void ReplyAssembler::resolve()
{
    int from = 0;
    while (true) {
        const int start = int(m_buffer.indexOf(char(Header0), from));
        if (start < 0)
            return;
        const auto *data = bytesOf(m_buffer) + start;
        const int available = int(m_buffer.size()) - start;
        const int length = expectedLength(data, available);
        if (length > 0 && length <= available && crcMatches(data, length)) {
            Reply reply;
            std::memcpy(reply.buffer, data, size_t(length));
            reply.length = length;
            quint8 scratch[AnalysisBufSize];
            const Analysis analysis = analyseBlock(reply.bytes(), scratch);
            reply.kind = analysis.kind;
            reply.status = analysis.status;
            m_replies.push_back(reply);
            if (m_bufferStart + start == 0)
                m_headTaken = true;
            m_buffer.remove(0, start + length);
            m_bufferStart += start + length;
            from = 0;
            continue;
        }
        from = start + 1;
    }
}

void ReplyAssembler::quietTimeout()
{
    // The window's verdict on the whole block, unless a frame from its first byte on was handed
    // over: the window reads its record from the same bytes.
    if (!m_headTaken && m_blockLength <= AnalysisBufSize)
        judge(m_block);
    // What is left behind the frames handed over, as a block of its own.
    if (m_bufferStart > 0 && !m_overflowed && !m_buffer.isEmpty())
        judge(m_buffer);
    m_buffer.clear();
    m_block.clear();
    m_blockLength = 0;
    m_bufferStart = 0;
    m_headTaken = false;
    m_overflowed = false;
}

void ReplyAssembler::judge(const QByteArray &block)
{
    Reply reply;
    const Analysis analysis = analyseBlock(block, reply.buffer);
    if (!analysis.accepted)
        return;
    reply.kind = analysis.kind;
    reply.status = analysis.status;
    reply.length = int(qMin(block.size(), qsizetype(AnalysisBufSize)));
    reply.fromQuietTime = true;
    m_replies.push_back(reply);
}

void ReplyAssembler::clear()
{
    m_buffer.clear();
    m_block.clear();
    m_blockLength = 0;
    m_bufferStart = 0;
    m_headTaken = false;
    m_overflowed = false;
    m_replies.clear();
}

Reply ReplyAssembler::takeReply()
{
    Reply reply = m_replies.front();
    m_replies.pop_front();
    return reply;
}

} // namespace bms
