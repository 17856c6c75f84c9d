// SPDX-License-Identifier: MIT
// interpreted_tasks.cpp - Task0..Task3 for random programs: each interprets its own program one
// step at a time.
//
// The four bodies are identical, and the switch point is written here in the body, never in the
// step function. Each body keeps automatic variables across its switch points (a counter, a
// pointer into a global array, a small struct whose address the checker sees) and has them
// checked after every switch point against the switch points the interpreter sent it to.
#include "coopkernel.h"
#include "random_program.h"

// GCC warns that the locals might be clobbered by longjmp. They are not: a task runs no code
// between the setjmp of its switch point and the longjmp that resumes it, and the kernel puts
// its frame back before that longjmp.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wclobbered"
#endif

#define INTERPRETED_TASK(name, tid)                                                                \
    void name(void)                                                                                \
    {                                                                                              \
        unsigned switches = 0;                                                                     \
        int* cursor = rp::RowSlot(tid, 0);                                                         \
        rp::Kept kept = {tid, 0, 0};                                                               \
        for (;;) {                                                                                 \
            switch (rp::StepTask(tid)) {                                                           \
            case rp::NEXT_SWITCH:                                                                  \
                switches++;                                                                        \
                cursor = rp::RowSlot(tid, switches);                                               \
                (*cursor)++;                                                                       \
                kept.switches++;                                                                   \
                kept.sum += switches;                                                              \
                OS_TASK_SWITCH;                                                                    \
                rp::CheckKept(tid, switches, cursor, kept);                                        \
                break;                                                                             \
            case rp::NEXT_RETURN:                                                                  \
                return;                                                                            \
            case rp::NEXT_STEP:                                                                    \
                break;                                                                             \
            }                                                                                      \
        }                                                                                          \
    }

INTERPRETED_TASK(Task0, 0)
INTERPRETED_TASK(Task1, 1)
INTERPRETED_TASK(Task2, 2)
INTERPRETED_TASK(Task3, 3)
