// SPDX-License-Identifier: MIT
// clock.cpp - the desktop platform's millisecond clock: elapsed time from the monotonic clock.
#include "desktop_clock.h"

#include <chrono>

using SteadyClock = std::chrono::steady_clock;

// Taken during static initialisation, so that the count starts near 0 at program start.
static const SteadyClock::time_point clock_start = SteadyClock::now();

uint32_t DESKTOP_ClockMs(void)
{
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - clock_start);
    return static_cast<uint32_t>(elapsed.count()); // wraps modulo 2^32 after 49 days
}
