// SPDX-License-Identifier: MIT
// random_program.h - random task programs for the four tasks: a seeded generator of program
// bytes, an interpreter that runs the decoded program on a scripted tick, and a checker that
// compares the kernel after every trace write with an independent model of the message buffer
// and the semaphores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rp
{

// The bytes of a program made from seed; the same seed gives the same bytes on every build.
std::vector<uint8_t> Generate(uint32_t seed);

// Bits of Report::dispatches, one per kind of event dispatch seen in the trace.
enum Dispatch : uint32_t {
    SEM_SIGNALED = 1u << 0,
    SEM_TIMED = 1u << 1,
    MSG_FOUND = 1u << 2,
    MSG_TIMED = 1u << 3,
    TIMER_EXP = 1u << 4,
};

// What a program did and the first broken invariant.
struct Report {
    std::string failure;        // "" when every check held
    std::string trace;          // the text of every trace write, in order
    unsigned writes = 0;        // trace writes checked
    uint32_t endCodes = 0;      // bit n set: a run ended with exception code n
    uint32_t dispatches = 0;    // Dispatch bits
    unsigned fullestBuffer = 0; // most messages the buffer held
    bool semaphoreAt255 = false;
};

// Decodes size bytes at data as a program (missing bytes read as 0, so any input is a program)
// and runs it: one or two kernel runs, each bounded in interpreter steps and hook calls.
// Checks the kernel against the model after every trace write and at the end of each run.
Report Run(const uint8_t* data, size_t size);

// Test seam: when set, called at every scheduler hook call after the scripted action, so that a
// test can change kernel state behind the model's back and see the checker catch it.
extern void (*tamper)(void);

// When false, Run keeps every trace write in Report::trace and checks nothing, so that a kernel
// whose trace is not text (the compact form) runs a program as the checked text kernel does;
// true by default.
extern bool checking;

// What the interpreted task bodies do next after one step.
enum Next : uint8_t { NEXT_STEP, NEXT_SWITCH, NEXT_RETURN };

// What an interpreted task body keeps in its own frame across its switch points: a counter of
// the switch points it has passed, a pointer into the global array RowSlot points into, and this
// small struct with its ID and the sum of the counter's values so far.
struct Kept {
    uint8_t tid;
    unsigned switches;
    uint32_t sum;
};

// Slot n (taken modulo the row's length) of task tid's row in a global array.
int* RowSlot(uint8_t tid, unsigned n);

// Called by task tid's body just after each switch point with what it keeps: fails the program
// unless the values agree with the switch points the interpreter has seen the task pass.
void CheckKept(uint8_t tid, unsigned switches, const int* cursor, const Kept& kept);

// Runs the next step of task tid's program. Called by the task bodies only, between their switch
// points; it keeps all its state in static storage.
Next StepTask(uint8_t tid);

} // namespace rp
