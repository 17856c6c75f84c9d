// SPDX-License-Identifier: MIT
// host_system.cpp - the host program's system on the ATmega boards: no signals, no lock and no
// files; the trace file is the board's trace stream and standard input its console.
#include "host_system.h"

#include "board.h"

void HOST_SystemStart(void) {}

FILE* HOST_OpenTrace(const char*, bool* inUse)
{
    *inUse = false;
    return BOARD_Trace();
}

int HOST_StopSignal(void)
{
    return 0;
}

// A serial line never ends, so there is no end of input.
int HOST_ReadChar(void)
{
    return BOARD_ReadConsole();
}
