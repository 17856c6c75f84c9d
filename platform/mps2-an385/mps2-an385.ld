/* SPDX-License-Identifier: MIT */
/* mps2-an385.ld - memory layout of the firmware: code and constants in the 4 MB SSRAM at 0,
   which the board starts from; data, heap and the one stack in the 4 MB SSRAM at 0x20000000. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(Reset_Handler)

STACK_SIZE = 16K;   /* the one stack: kernel, tasks, interrupts and C library */

SECTIONS
{
    .text :
    {
        LONG(ORIGIN(RAM) + LENGTH(RAM))   /* initial stack pointer */
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > CODE

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > CODE

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > CODE
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    . = ALIGN(8);
    __heap_start = .;
    __heap_end = ORIGIN(RAM) + LENGTH(RAM) - STACK_SIZE;
    ASSERT(__heap_start <= __heap_end, "static data and stack do not fit in RAM")
}

/* The board's streams (streams.cpp) stand in for newlib's stdio; a call they lack would bring
   newlib's streams in, with their set-up, buffers and heap. */
ASSERT(!DEFINED(__sinit), "the firmware links newlib's stdio: streams.cpp lacks a call the program makes")
