// SPDX-License-Identifier: MIT
// board.h - QEMU's RISC-V virt machine as the firmware sees it: the console UART (an NS16550A)
// and the machine timer of the core-local interruptor, which the clock reads.
#pragma once

#include <stdint.h>

// Sends one byte on the console, waiting while the transmitter is busy.
void UART_Put(uint8_t c);
// True when a received byte is waiting.
bool UART_Ready(void);
// Takes the received byte; call only when UART_Ready() is true.
uint8_t UART_Get(void);
