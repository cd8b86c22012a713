// Fuzzes the HTTP request head parser with whatever a client could send. Besides the
// sanitizers, it checks what the server relies on and traps when one breaks: a complete head
// ends with its blank line, inside the data and the size limit; no prefix of a complete head is
// refused (a head that arrives in pieces is never turned away for being cut); a refusal carries
// a status the server answers with and a one-line reason; the host named is a host.

#include "service/http/request.h"

#include <cstddef>
#include <cstdint>

#include <QByteArray>

using namespace service::http;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const qsizetype maxHead = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    Request request;
    const ParseResult result = parseRequest(input, maxHead, request);
    switch (result.state) {
    case ParseResult::Complete: {
        require(result.headBytes >= 4 && result.headBytes <= input.size());
        require(result.headBytes <= maxHead);
        require(input.mid(result.headBytes - 4, 4) == "\r\n\r\n");
        require(!request.method.isEmpty() && !request.path.isEmpty());
        require(request.minorVersion == 0 || request.minorVersion == 1);
        require(!(request.chunked && request.contentLength > 0));
        require(request.contentLength >= 0);
        for (const QChar c : request.path)
            require(c.unicode() >= 0x20 && c.unicode() != 0x7f);
        if (!request.host.isEmpty() && request.host != "*")
            hostOfAuthority(request.host);
        // The same head cut anywhere short of its end is waited for, never refused.
        const qsizetype cut = qsizetype(size > 0 ? data[0] : 0) * result.headBytes / 256;
        Request partial;
        require(parseRequest(input.left(cut), maxHead, partial).state == ParseResult::Incomplete
                || cut == 0);
        // And read again it says the same.
        Request again;
        const ParseResult second = parseRequest(input, maxHead, again);
        require(second.state == ParseResult::Complete && second.headBytes == result.headBytes);
        require(again.path == request.path && again.host == request.host);
        break;
    }
    case ParseResult::Invalid: {
        static const int statuses[] = {400, 413, 417, 431, 501, 505};
        bool known = false;
        for (int status : statuses)
            known = known || status == result.status;
        require(known);
        require(!result.reason.isEmpty() && !result.reason.contains('\n'));
        break;
    }
    case ParseResult::Incomplete:
        require(input.size() < maxHead);
        break;
    }
    return 0;
}
