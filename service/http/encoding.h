#pragma once

// How an answer travels: gzip when the client accepts it, and entity tags that let a client
// revalidate what it holds instead of fetching it again.

#include <QByteArray>

namespace service::http {

// Whether an Accept-Encoding value accepts gzip (a "gzip" or "*" member of nonzero weight).
bool acceptsGzip(const QByteArray &acceptEncoding);
// Whether answers of this media type are worth compressing (text, JSON, scripts).
bool compressible(const QByteArray &type);
// The gzip stream (RFC 1952) of `data`.
QByteArray gzip(const QByteArray &data);

// A strong entity tag of `body`, quoted; the gzip variant of the same content carries "-gz".
QByteArray entityTag(const QByteArray &body);
QByteArray gzipTag(const QByteArray &tag);
// Whether an If-None-Match value names `tag` (weakly, as RFC 9110 compares for it), or is "*".
bool noneMatch(const QByteArray &ifNoneMatch, const QByteArray &tag);

} // namespace service::http
