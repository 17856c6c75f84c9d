// SPDX-License-Identifier: MIT
// viewer_status.h - the fault tables' reading of a trace by the viewer: `coopkernel-trace
// summary` run on the trace in a folder of its own.
#pragma once
#include "host_runner.h"

#include <fstream>
#include <string>

// The viewer's exit status on trace, its message in *err; -1 when the viewer is not built.
inline int ViewerStatus(const std::string& trace, std::string* err)
{
#if defined(COOPKERNEL_VIEWER)
    using namespace host_runner;
    std::string dir = NewDirectory();
    std::ofstream(dir + "/viewed.c", std::ios::binary) << trace;
    Outcome v =
        RunProgram(COOPKERNEL_VIEWER, dir, "", Input::FILE, nullptr, {"summary", "viewed.c"});
    Remove(dir);
    *err = v.err;
    return v.status;
#else
    (void)trace;
    (void)err;
    return -1;
#endif
}
