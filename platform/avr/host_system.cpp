// SPDX-License-Identifier: MIT
// host_system.cpp - the host program's system and trace store on the ATmega boards: no signals,
// no lock and no files; the trace file is the board's trace stream and standard input its console.
#include "host_system.h"
#include "trace_store.h"

#include "board.h"

void HOST_SystemStart(void) {}

void HOST_NoteSafePoint(void) {}

// The trace is the board's trace stream: always there, never locked, with no size limit to keep.
FILE* HOST_OpenTrace(const char*, unsigned long long, TraceOpen* why)
{
    *why = TraceOpen::OK;
    return BOARD_Trace();
}

bool HOST_ParseTraceLimit(const char*, unsigned long long* bytes)
{
    *bytes = 0;
    return true;
}

void HOST_TraceSettle(void) {}

void HOST_TraceEndNow(const char*, size_t) {}

int HOST_StopSignal(void)
{
    return 0;
}

// A serial line never ends, so there is no end of input.
int HOST_ReadChar(void)
{
    return BOARD_ReadConsole();
}
