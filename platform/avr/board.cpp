// SPDX-License-Identifier: MIT
// board.cpp - the ATmega boards: polled USARTs for console and trace, the millisecond clock of
// timer 0, and the exit that ends the simulation.
#include "board.h"

#include "coopkernel.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/atomic.h>

// USART0 at 2 Mbit/s (double speed, divider 0): the line is simulated, so the fastest setting
// costs the least simulated time.
static void Usart0Start(void)
{
    UBRR0 = 0;
    UCSR0A = _BV(U2X0);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
}

static void Usart0Put(uint8_t c)
{
    while ((UCSR0A & _BV(UDRE0)) == 0) {
    }
    UDR0 = c;
}

#if defined(AVR_TRACE_UART1)
static void TracePutByte(uint8_t c)
{
    while ((UCSR1A & _BV(UDRE1)) == 0) {
    }
    UDR1 = c;
}

static void ConsolePutByte(uint8_t c)
{
    Usart0Put(c);
}
#else
// The stream that the shared line carries now.
static uint8_t line_stream = LINE_TO_CONSOLE;

static void LinePut(uint8_t stream, uint8_t c)
{
    if (line_stream != stream) {
        Usart0Put(stream);
        line_stream = stream;
    }
    if (c == LINE_TO_TRACE || c == LINE_TO_CONSOLE || c == LINE_ESCAPE)
        Usart0Put(LINE_ESCAPE);
    Usart0Put(c);
}

static void TracePutByte(uint8_t c)
{
    LinePut(LINE_TO_TRACE, c);
}

static void ConsolePutByte(uint8_t c)
{
    LinePut(LINE_TO_CONSOLE, c);
}
#endif

static int ConsolePut(char c, FILE*)
{
    ConsolePutByte(static_cast<uint8_t>(c));
    return 0;
}

static int ConsoleGet(FILE*)
{
    return BOARD_ReadConsole();
}

static int TracePut(char c, FILE*)
{
    TracePutByte(static_cast<uint8_t>(c));
    return 0;
}

static FILE console;
static FILE trace;

static volatile uint32_t clock_ms; // written by the interrupt only

// Timer 0 in CTC mode, prescaler 64, compare value 249: 16 MHz / 64 / 250 = 1 kHz.
static void ClockStart(void)
{
    TCCR0A = _BV(WGM01);
    OCR0A = 249;
    TIMSK0 = _BV(OCIE0A);
    TCCR0B = _BV(CS01) | _BV(CS00);
}

ISR(TIMER0_COMPA_vect)
{
    clock_ms = clock_ms + 1; // wraps modulo 2^32 after 49 days
}

// The interrupt changes the four bytes one at a time, so they are read with it held off.
uint32_t PORT_ClockMs(void)
{
    uint32_t ms = 0;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        ms = clock_ms;
    }
    return ms;
}

void BOARD_Start(void)
{
    Usart0Start();
#if defined(AVR_TRACE_UART1)
    UBRR1 = 0;
    UCSR1A = _BV(U2X1);
    UCSR1B = _BV(TXEN1);
#endif
    fdev_setup_stream(&console, ConsolePut, ConsoleGet, _FDEV_SETUP_RW);
    fdev_setup_stream(&trace, TracePut, nullptr, _FDEV_SETUP_WRITE);
    stdin = &console;
    stdout = &console;
    stderr = &console;
    ClockStart();
    sei();
}

FILE* BOARD_Console(void)
{
    return &console;
}

FILE* BOARD_Trace(void)
{
    return &trace;
}

uint8_t BOARD_ReadConsole(void)
{
    GPIOR1 = 1; // the harness hands over the next byte of its input
    while ((UCSR0A & _BV(RXC0)) == 0) {
    }
    return UDR0;
}

void BOARD_Exit(int status)
{
    // Every byte leaves the transmitters before the core stops.
    while ((UCSR0A & _BV(UDRE0)) == 0) {
    }
#if defined(AVR_TRACE_UART1)
    while ((UCSR1A & _BV(UDRE1)) == 0) {
    }
#endif
    GPIOR0 = static_cast<uint8_t>(status);
    cli();
    set_sleep_mode(SLEEP_MODE_PWR_DOWN);
    sleep_enable();
    for (;;)
        sleep_cpu();
}
