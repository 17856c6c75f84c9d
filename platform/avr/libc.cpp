// SPDX-License-Identifier: MIT
// libc.cpp - what avr-libc declares and does not define and the host program calls: strerror,
// for its messages after a failed write. The board's streams do not fail, so one text does.
#include <string.h>

extern "C" char* strerror(int)
{
    static char text[] = "I/O error";
    return text;
}
