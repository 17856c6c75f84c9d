// SPDX-License-Identifier: MIT
// clock.cpp - the board's millisecond clock: the core-local interruptor's 64-bit machine timer,
// which counts at 10 MHz on QEMU's virt machine, read without an interrupt.
#include "board.h"
#include "coopkernel.h"

static volatile uint32_t* const MTIME = reinterpret_cast<volatile uint32_t*>(0x0200BFF8);
constexpr uint32_t MTIME_PER_MS = 10000;

// The two halves are read high, low, high again until the high half holds still, so that a carry
// between the two reads cannot tear the value.
uint32_t PORT_ClockMs(void)
{
    uint32_t high = 0;
    uint32_t low = 0;
    do {
        high = MTIME[1];
        low = MTIME[0];
    } while (MTIME[1] != high);
    const uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
    return static_cast<uint32_t>(ticks / MTIME_PER_MS); // wraps modulo 2^32 after 49 days
}
