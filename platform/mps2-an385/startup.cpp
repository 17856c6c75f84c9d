// SPDX-License-Identifier: MIT
// startup.cpp - the exception vectors and the reset handler: memory set-up, console, clock and
// C library, then main, whose result ends the emulation as its exit status.
#include "board.h"
#include "host.h"

#include <cstdlib>

// Addresses that the linker script defines.
extern "C" {
extern uint32_t __data_load[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
void __libc_init_array(void);
}

// The board has no command line, so main runs the host program at once, as HOST_Start does
// without arguments; the program's parsing of them and its usage stay out of the firmware.
int main(void)
{
    return HOST_Main();
}

extern "C" [[noreturn]] void Reset_Handler(void)
{
    for (uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;)
        *dst++ = *src++;
    for (uint32_t* dst = __bss_start; dst < __bss_end;)
        *dst++ = 0;

    UART_Init();
    BOARD_StartClock();
    __libc_init_array();

    // C++ forbids calling main from within the program, so it is entered by its symbol.
    int status = 0;
    asm volatile("bl main\n\t"
                 "mov %0, r0"
                 : "=r"(status)
                 :
                 : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
    std::exit(status);
}

// Any other exception is a fault of the firmware: it is named on the console and ends the run.
extern "C" [[noreturn]] void Default_Handler(void)
{
    uint32_t exception = 0;
    asm volatile("mrs %0, ipsr" : "=r"(exception));
    for (const char* p = "\n coopkernel: unexpected exception "; *p != '\0'; p++)
        UART_Put(static_cast<uint8_t>(*p));
    UART_Put(static_cast<uint8_t>('0' + exception / 10 % 10));
    UART_Put(static_cast<uint8_t>('0' + exception % 10));
    UART_Put('\n');
    SEMI_Exit(3);
}

extern "C" void SysTick_Handler(void);

// The C library's start-up and shut-down hooks; this firmware has nothing to add to them.
extern "C" void _init(void) {}
extern "C" void _fini(void) {}

using Handler = void (*)(void);

// Exceptions 1 to 15 of the core; the linker script puts the initial stack pointer in front.
// The board's peripheral interrupts stay disabled, so their vectors are left out.
__attribute__((section(".vectors"), used)) static const Handler vectors[15] = {
    Reset_Handler,   // 1 reset
    Default_Handler, // 2 NMI
    Default_Handler, // 3 hard fault
    Default_Handler, // 4 memory management fault
    Default_Handler, // 5 bus fault
    Default_Handler, // 6 usage fault
    nullptr,         // 7 to 10 reserved
    nullptr,         nullptr, nullptr,
    Default_Handler, // 11 SVCall
    Default_Handler, // 12 debug monitor
    nullptr,         // 13 reserved
    Default_Handler, // 14 PendSV
    SysTick_Handler, // 15 SysTick
};
