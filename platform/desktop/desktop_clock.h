// SPDX-License-Identifier: MIT
// desktop_clock.h - the desktop platform's millisecond clock.
#pragma once

#include <cstdint>

// Milliseconds of elapsed time since program start, from the monotonic clock, wrapping modulo
// 2^32 (after 49 days).
uint32_t DESKTOP_ClockMs(void);
