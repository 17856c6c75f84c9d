// SPDX-License-Identifier: MIT
// uart.cpp - the console: polled transmit and receive on the virt machine's NS16550A at
// 0x10000000, which QEMU sets up itself (no divisor or line settings are needed).
#include "board.h"

static volatile uint8_t* const UART = reinterpret_cast<volatile uint8_t*>(0x10000000);

constexpr unsigned RBR_THR = 0; // received byte on read, byte to send on write
constexpr unsigned LSR = 5;     // line status
constexpr uint8_t LSR_DATA_READY = 1u << 0;
constexpr uint8_t LSR_THR_EMPTY = 1u << 5;

void UART_Put(uint8_t c)
{
    while ((UART[LSR] & LSR_THR_EMPTY) == 0) {
    }
    UART[RBR_THR] = c;
}

bool UART_Ready(void)
{
    return (UART[LSR] & LSR_DATA_READY) != 0;
}

uint8_t UART_Get(void)
{
    return UART[RBR_THR];
}
