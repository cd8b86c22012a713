#pragma once

#include <QJsonValue>
#include <QString>

namespace bms {

// A double as the shortest decimal that reads back to it: 60.5 "60.5", 3 "3".
QString shortest(double value);

// What a JSON value is, as a problem message names it: "a number", "a list", ...
QString jsonTypeName(const QJsonValue &value);

} // namespace bms
