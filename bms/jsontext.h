#pragma once

#include <QJsonValue>
#include <QString>

namespace bms {

// A double as the shortest decimal that reads back to it: 60.5 "60.5", 3 "3".
QString shortest(double value);

// What a JSON value is, as a problem message names it: "a number", "a list", ...
QString jsonTypeName(const QJsonValue &value);

// `text` with its control characters (C0, DEL, C1) written as \x1b or \u009b, so that text
// from a file or a device (a key, a USB serial number) cannot break a message or a label over
// lines or drive the terminal that shows it. Everything else is kept as it is.
QString printable(const QString &text);

} // namespace bms
