// SPDX-License-Identifier: MIT
// board.h - the mps2-an385 board as the firmware sees it: core clock, SysTick, the console UART
// (UART0); the semihosting calls come from platform/semihost.
#pragma once

#include "semihosting.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t CORE_CLOCK_HZ = 25000000; // the board's Cortex-M3 runs at 25 MHz

// Starts SysTick at 1 kHz on the core clock; from then on PORT_ClockMs counts milliseconds.
void BOARD_StartClock(void);

// Enables UART0 for transmit and receive.
void UART_Init(void);
// Sends one byte, waiting while the transmit buffer is full.
void UART_Put(uint8_t c);
// True when a received byte is waiting.
bool UART_Ready(void);
// Takes the received byte; call only when UART_Ready() is true.
uint8_t UART_Get(void);
