// SPDX-License-Identifier: MIT
// semihosting.cpp - the semihosting calls the firmware uses on the Arm and RISC-V boards: the
// operation in the first argument register, its argument block in the second, the result coming
// back in the first; only the trap differs (BKPT 0xAB on Arm Thumb, the marked EBREAK on RISC-V).
#include "semihosting.h"

constexpr int SYS_OPEN = 0x01;
constexpr int SYS_CLOSE = 0x02;
constexpr int SYS_WRITE = 0x05;
constexpr int SYS_ERRNO = 0x13;
constexpr int SYS_EXIT = 0x18;
constexpr int SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUNTIME_ERROR = 0x20023;

static int Call(int operation, const void* argument)
{
    int result = 0;
#if defined(__arm__)
    asm volatile("mov r0, %1\n\t"
                 "mov r1, %2\n\t"
                 "bkpt 0xab\n\t"
                 "mov %0, r0"
                 : "=r"(result)
                 : "r"(operation), "r"(argument)
                 : "r0", "r1", "memory");
#elif defined(__riscv)
    // The debugger knows a semihosting EBREAK by the two no-op shifts around it, which must be
    // uncompressed and lie in one page, hence the alignment.
    register int a0 asm("a0") = operation;
    register const void* a1 asm("a1") = argument;
    asm volatile(".option push\n\t"
                 ".option norvc\n\t"
                 ".balign 16\n\t"
                 "slli x0, x0, 0x1f\n\t"
                 "ebreak\n\t"
                 "srai x0, x0, 7\n\t"
                 ".option pop"
                 : "+r"(a0)
                 : "r"(a1)
                 : "memory");
    result = a0;
#else
#error "semihosting: no trap for this architecture"
#endif
    return result;
}

static uint32_t Word(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

int SEMI_Open(const char* name, int mode)
{
    size_t length = 0;
    while (name[length] != '\0')
        length++;
    const uint32_t block[3] = {Word(name), static_cast<uint32_t>(mode), length};
    return Call(SYS_OPEN, block);
}

int SEMI_Write(int handle, const void* data, size_t length)
{
    const uint32_t block[3] = {static_cast<uint32_t>(handle), Word(data), length};
    return Call(SYS_WRITE, block);
}

int SEMI_Close(int handle)
{
    const uint32_t block[1] = {static_cast<uint32_t>(handle)};
    return Call(SYS_CLOSE, block);
}

int SEMI_Errno(void)
{
    return Call(SYS_ERRNO, nullptr);
}

// The 32-bit SYS_EXIT carries no status, only normal or abnormal end; SYS_EXIT_EXTENDED carries
// it. A host without the extended call returns from it, and then the plain call ends the run.
void SEMI_Exit(int status)
{
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, static_cast<uint32_t>(status)};
    Call(SYS_EXIT_EXTENDED, block);
    const uint32_t reason = status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR;
    Call(SYS_EXIT, reinterpret_cast<const void*>(static_cast<uintptr_t>(reason)));
    for (;;) {
    }
}
