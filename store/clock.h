#pragma once

// Where the store takes its time from: the wall clock that stamps "now" (retention, "today"),
// and a steady clock that only moves forward, by which the writer tells a jump of the wall
// clock from time that really passed. Tests hand in a clock of their own and move it.

#include <QtGlobal>

namespace store {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual qint64 wallMs() const = 0; // UTC milliseconds since the epoch
    virtual qint64 steadyMs() const = 0; // milliseconds since some fixed point
};

// The system's clocks (CLOCK_REALTIME, CLOCK_MONOTONIC).
const Clock &systemClock();

} // namespace store
