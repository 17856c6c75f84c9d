// SPDX-License-Identifier: MIT
// uart.cpp - the console: polled transmit and receive on the board's first CMSDK UART.
#include "board.h"

struct CmsdkUart {
    uint32_t Data;  // transmit on write, the received byte on read
    uint32_t State; // bit 0: transmit buffer full; bit 1: receive buffer full
    uint32_t Ctrl;  // bit 0: transmit enable; bit 1: receive enable
    uint32_t IntStatus;
    uint32_t BaudDiv; // divider of the peripheral clock; 16 at least
};

static volatile CmsdkUart& UART0 = *reinterpret_cast<volatile CmsdkUart*>(0x40004000);

constexpr uint32_t STATE_TX_FULL = 1u << 0;
constexpr uint32_t STATE_RX_FULL = 1u << 1;
constexpr uint32_t CTRL_TX_ENABLE = 1u << 0;
constexpr uint32_t CTRL_RX_ENABLE = 1u << 1;

void UART_Init(void)
{
    UART0.BaudDiv = 16;
    UART0.Ctrl = CTRL_TX_ENABLE | CTRL_RX_ENABLE;
}

void UART_Put(uint8_t c)
{
    while ((UART0.State & STATE_TX_FULL) != 0) {
    }
    UART0.Data = c;
}

bool UART_Ready(void)
{
    return (UART0.State & STATE_RX_FULL) != 0;
}

uint8_t UART_Get(void)
{
    return static_cast<uint8_t>(UART0.Data);
}
