// SPDX-License-Identifier: MIT
// simavr_board.cpp - runs an ATmega firmware under libsimavr with its serial lines wired byte for
// byte: USART0 is the console (standard output; each byte of standard input is handed over when
// the firmware says that it waits for one), and the trace goes to debug_result.c in the current
// folder, from USART1 or, on a shared line, from the bytes of USART0 that the firmware marks as
// the trace's (platform/avr/board.h). The exit status is the one the firmware writes to GPIOR0
// before it stops the core.
//
// Usage: simavr_board MCU TRACE FIRMWARE   (TRACE: uart1 or shared)
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr uint32_t CORE_CLOCK_HZ = 16000000;
constexpr avr_io_addr_t GPIOR0 = 0x3E; // data address of the exit-status register
constexpr avr_io_addr_t GPIOR1 = 0x4A; // data address of the input-wanted register

// The marks of the shared line (platform/avr/board.h).
constexpr uint8_t LINE_TO_TRACE = 0x0E;
constexpr uint8_t LINE_TO_CONSOLE = 0x0F;
constexpr uint8_t LINE_ESCAPE = 0x10;

struct Board {
    avr_t* avr = nullptr;
    FILE* trace = nullptr;
    bool shared = false;     // the trace shares USART0 with the console
    bool toTrace = false;    // on the shared line: the bytes are the trace's
    bool escaped = false;    // on the shared line: the next byte is taken as it is
    int status = -1;         // the firmware's exit status once written
    bool inputEnded = false; // the firmware waited for a byte after the end of the input
    bool writeFailed = false;
};

Board board;

void Put(FILE* to, uint8_t c)
{
    if (std::fputc(c, to) == EOF)
        board.writeFailed = true;
}

void OnConsoleByte(avr_irq_t*, uint32_t value, void*)
{
    const uint8_t c = static_cast<uint8_t>(value);
    if (board.shared && !board.escaped) {
        if (c == LINE_ESCAPE) {
            board.escaped = true;
            return;
        }
        if (c == LINE_TO_TRACE || c == LINE_TO_CONSOLE) {
            board.toTrace = c == LINE_TO_TRACE;
            return;
        }
    }
    board.escaped = false;
    Put(board.toTrace ? board.trace : stdout, c);
}

void OnTraceByte(avr_irq_t*, uint32_t value, void*)
{
    Put(board.trace, static_cast<uint8_t>(value));
}

// The firmware waits for a console byte: the next one of standard input goes to USART0, or the
// run ends when there is none, since the firmware would wait for ever.
void OnInputWanted(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    avr->data[addr] = value;
    std::fflush(stdout);
    const int c = std::getchar();
    if (c == EOF) {
        board.inputEnded = true;
        avr->state = cpu_Done;
        return;
    }
    avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT),
                  static_cast<uint32_t>(c));
}

void OnExitStatus(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    avr->data[addr] = value;
    board.status = value;
}

// simavr's messages go to standard error, its errors only: standard output is the console.
void Log(avr_t*, const int level, const char* format, va_list ap)
{
    if (level <= LOG_ERROR)
        std::vfprintf(stderr, format, ap);
}

// Turns simavr's own echo of a USART to its console off.
void Quiet(avr_t* avr, char uart)
{
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS(uart), &flags);
    flags &= ~static_cast<uint32_t>(AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(uart), &flags);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[2], "uart1") != 0 && std::strcmp(argv[2], "shared") != 0)) {
        std::fputs("usage: simavr_board MCU uart1|shared FIRMWARE\n", stderr);
        return 2;
    }
    const char* mcu = argv[1];
    board.shared = std::strcmp(argv[2], "shared") == 0;

    avr_global_logger_set(Log);
    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(argv[3], &firmware) != 0) {
        std::fprintf(stderr, "simavr_board: cannot read %s\n", argv[3]);
        return 2;
    }
    std::snprintf(firmware.mmcu, sizeof firmware.mmcu, "%s", mcu);
    firmware.frequency = CORE_CLOCK_HZ;
    avr_t* avr = avr_make_mcu_by_name(mcu);
    if (avr == nullptr) {
        std::fprintf(stderr, "simavr_board: simavr has no %s\n", mcu);
        return 2;
    }
    avr_init(avr);
    avr->log = 0;
    avr_load_firmware(avr, &firmware);
    board.avr = avr;

    board.trace = std::fopen("debug_result.c", "wb");
    if (board.trace == nullptr) {
        std::perror("simavr_board: debug_result.c");
        return 1;
    }
    Quiet(avr, '0');
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            OnConsoleByte, nullptr);
    if (!board.shared) {
        Quiet(avr, '1');
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('1'), UART_IRQ_OUTPUT),
                                OnTraceByte, nullptr);
    }
    avr_register_io_write(avr, GPIOR0, OnExitStatus, nullptr);
    avr_register_io_write(avr, GPIOR1, OnInputWanted, nullptr);

    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed)
        state = avr_run(avr);
    avr_terminate(avr);

    if (std::fclose(board.trace) != 0 || std::fflush(stdout) != 0 || board.writeFailed) {
        std::fputs("simavr_board: cannot write the console or the trace\n", stderr);
        return 1;
    }
    if (board.inputEnded) {
        std::fputs("simavr_board: the input ended while the firmware waited for a byte\n", stderr);
        return 2;
    }
    if (state == cpu_Crashed || board.status < 0) {
        std::fputs("simavr_board: the firmware stopped without an exit status\n", stderr);
        return 3;
    }
    return board.status;
}
