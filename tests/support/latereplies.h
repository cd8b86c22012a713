#pragma once

// The reply delays every reader of the line is tried at, in timeouts of the request: just in
// time, just late, half a timeout late, and so late that the next request's timeout has passed
// as well. A late reply must never be taken for the answer to a later request.

#include <QtTest>

inline void addReplyDelayRows()
{
    QTest::addColumn<double>("delayInTimeouts");
    QTest::newRow("in time, just") << 0.9;
    QTest::newRow("just late") << 1.1;
    QTest::newRow("half a timeout late") << 1.5;
    QTest::newRow("behind the next request's timeout") << 2.5;
}
