#include "service/http/encoding.h"

#include <zlib.h>

#include <QCryptographicHash>
#include <QList>

namespace service::http {

namespace {

    // The weight of a member's parameters ("q=0.5"); 1 when there is none, -1 when it is not
    // one RFC 9110 allows (the member is then ignored).
    double weightOf(const QList<QByteArray> &parameters)
    {
        double weight = 1;
        for (const QByteArray &parameter : parameters) {
            const QByteArray p = parameter.trimmed();
            if (!p.startsWith("q=") && !p.startsWith("Q="))
                continue;
            const QByteArray value = p.mid(2);
            if (value.isEmpty() || value.size() > 5 || (value[0] != '0' && value[0] != '1'))
                return -1;
            if (value.size() > 1 && value[1] != '.')
                return -1;
            for (qsizetype i = 2; i < value.size(); ++i) {
                if (value[i] < '0' || value[i] > '9')
                    return -1;
            }
            weight = value.toDouble();
            if (weight > 1)
                return -1;
        }
        return weight;
    }

    QByteArray opaque(QByteArray tag)
    {
        tag = tag.trimmed();
        if (tag.startsWith("W/"))
            tag = tag.mid(2);
        if (tag.endsWith("-gz\""))
            tag = tag.left(tag.size() - 4) + '"';
        return tag;
    }

} // namespace

bool acceptsGzip(const QByteArray &acceptEncoding)
{
    double gzipWeight = -1;
    double anyWeight = -1;
    for (const QByteArray &member : acceptEncoding.split(',')) {
        QList<QByteArray> parts = member.split(';');
        const QByteArray coding = parts.takeFirst().trimmed().toLower();
        const double weight = weightOf(parts);
        if (weight < 0)
            continue;
        if (coding == "gzip" || coding == "x-gzip")
            gzipWeight = std::max(gzipWeight, weight);
        else if (coding == "*")
            anyWeight = std::max(anyWeight, weight);
    }
    return gzipWeight >= 0 ? gzipWeight > 0 : anyWeight > 0;
}

bool compressible(const QByteArray &type)
{
    return type.startsWith("text/") || type.startsWith("application/json")
        || type.startsWith("application/javascript") || type.startsWith("image/svg+xml");
}

QByteArray gzip(const QByteArray &data)
{
    z_stream stream = {};
    // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray entityTag(const QByteArray &body)
{
    const QByteArray hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    return '"' + hash.left(12).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + '"';
}

QByteArray gzipTag(const QByteArray &tag)
{
    return tag.endsWith('"') ? tag.left(tag.size() - 1) + "-gz\"" : tag;
}

bool noneMatch(const QByteArray &ifNoneMatch, const QByteArray &tag)
{
    if (ifNoneMatch.trimmed() == "*")
        return true;
    const QByteArray wanted = opaque(tag);
    for (const QByteArray &member : ifNoneMatch.split(',')) {
        if (opaque(member) == wanted)
            return true;
    }
    return false;
}

} // namespace service::http
