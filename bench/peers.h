// SPDX-License-Identifier: MIT
// peers.h - the peers of the kernel's switch, registered beside its benchmarks.
#pragma once

// Registers peer/coroutines, peer/protothreads, peer/builtin_setjmp_4_stacks and
// limit/register_switch_4_stacks (x86-64 with GCC or Clang), peer/boost_fcontext_4_stacks (where
// Boost.Context is installed) and peer/swapcontext_4_stacks: one operation is one turn of four
// tasks in round robin.
void BENCH_RegisterPeers(void);
