// SPDX-License-Identifier: MIT
// board.h - the ATmega boards under simavr as the firmware sees them: the millisecond clock on
// timer 0, the console on USART0, the trace on USART1 (AVR_TRACE_UART1, the ATmega2560) or
// shared with the console on USART0 (the ATmega328P, which has one USART), and the two
// registers through which the simulator's harness learns of the exit and of a wait for input.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The core clock of both boards.
constexpr uint32_t CORE_CLOCK_HZ = 16000000;

// Starts the USARTs and the clock (interrupts on); called first thing in main.
void BOARD_Start(void);

// The console and trace streams.
FILE* BOARD_Console(void);
FILE* BOARD_Trace(void);

// Waits for one byte of the console, telling the harness that it waits.
uint8_t BOARD_ReadConsole(void);

// Ends the simulation with status: the harness reads it from GPIOR0, then the core sleeps with
// interrupts off, which ends simavr's run.
[[noreturn]] void BOARD_Exit(int status);

// On the shared line, bytes of the trace follow a shift-out byte and bytes of the console a
// shift-in byte; a data-link escape in front of a byte takes it as it is (it is one of the
// three). The harness undoes this.
constexpr uint8_t LINE_TO_TRACE = 0x0E;   // SO
constexpr uint8_t LINE_TO_CONSOLE = 0x0F; // SI
constexpr uint8_t LINE_ESCAPE = 0x10;     // DLE
