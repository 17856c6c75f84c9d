// SPDX-License-Identifier: MIT
// board.h - the mps2-an385 board as the firmware sees it: core clock, SysTick, the console UART
// (UART0) and the semihosting calls through which the firmware uses the host's files and exit.
#pragma once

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

// Semihosting operations, with the results the host gives: a handle or -1 (open), the number
// of bytes not written (write), 0 or -1 (close).
int SEMI_Open(const char* name, int mode);
int SEMI_Write(int handle, const void* data, size_t length);
int SEMI_Close(int handle);
// The host's errno of the last failed operation.
int SEMI_Errno(void);
// Ends the emulation; status becomes the exit status of QEMU.
[[noreturn]] void SEMI_Exit(int status);
