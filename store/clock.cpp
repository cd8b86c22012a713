#include "store/clock.h"

#include <chrono>

namespace store {

namespace {

    class SystemClock : public Clock
    {
    public:
        qint64 wallMs() const override
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
        qint64 steadyMs() const override
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }
    };

} // namespace

const Clock &systemClock()
{
    static const SystemClock clock;
    return clock;
}

} // namespace store
