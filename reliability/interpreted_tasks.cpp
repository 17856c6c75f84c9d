// interpreted_tasks.cpp - Task0..Task3 for random programs: each interprets its own program one
// step at a time.
//
// The four bodies are identical and small, so their frames are alike at the one depth above
// OS_Execute, and the switch point is written here in the body, never in the step function.
// Nothing automatic lives across the switch point: the step function keeps the program counters
// and everything else in static storage.
#include "coopkernel.h"
#include "random_program.h"

#define INTERPRETED_TASK(name, tid)                                                                \
    void name(void)                                                                                \
    {                                                                                              \
        for (;;) {                                                                                 \
            switch (rp::StepTask(tid)) {                                                           \
            case rp::NEXT_SWITCH:                                                                  \
                OS_TASK_SWITCH;                                                                    \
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
