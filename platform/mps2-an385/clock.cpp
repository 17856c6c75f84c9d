// SPDX-License-Identifier: MIT
// clock.cpp - the board's millisecond clock: a counter that the SysTick interrupt advances at
// 1 kHz.
#include "board.h"
#include "coopkernel.h"

// SysTick registers of the Cortex-M3 system control space.
static volatile uint32_t& SYST_CSR = *reinterpret_cast<volatile uint32_t*>(0xE000E010);
static volatile uint32_t& SYST_RVR = *reinterpret_cast<volatile uint32_t*>(0xE000E014);
static volatile uint32_t& SYST_CVR = *reinterpret_cast<volatile uint32_t*>(0xE000E018);

constexpr uint32_t CSR_ENABLE = 1u << 0;
constexpr uint32_t CSR_TICKINT = 1u << 1;
constexpr uint32_t CSR_CLKSOURCE_CORE = 1u << 2;

static volatile uint32_t clock_ms; // written by the interrupt only

void BOARD_StartClock(void)
{
    SYST_RVR = CORE_CLOCK_HZ / 1000 - 1; // one interrupt every 25000 core cycles
    SYST_CVR = 0;
    SYST_CSR = CSR_CLKSOURCE_CORE | CSR_TICKINT | CSR_ENABLE;
}

extern "C" void SysTick_Handler(void)
{
    clock_ms = clock_ms + 1; // wraps modulo 2^32 after 49 days
}

// A 32-bit load is atomic on this core, so the interrupt cannot tear the value.
uint32_t PORT_ClockMs(void)
{
    return clock_ms;
}
