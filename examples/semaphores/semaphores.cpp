// SPDX-License-Identifier: MIT
// semaphores.cpp - two semaphores at work: the tick hook signals a sampler task from the interrupt
// side every other tick, and two writers share one printer under a semaphore that each holds
// across switch points; the sampler stops one writer while it rests and later starts it again.
#include <coopkernel.h>
#include <emu_timer.h>

constexpr uint8_t SEM_TICK = 0;    // signalled by the tick hook, taken by the sampler
constexpr uint8_t SEM_PRINTER = 1; // 1 while the printer is free, 0 while a writer holds it

constexpr uint32_t SIGNAL_EVERY = 2; // the hook signals at every second tick
constexpr int SAMPLES = 6;           // the sampler ends the run at its sixth signal
constexpr int STOP_AT = 2;           // from this signal on the sampler stops writer 2 ...
constexpr int START_AT = 4;          // ... and from this one it starts it again
constexpr uint32_t HOLD = 2;         // ticks writer 1 keeps the printer
constexpr uint32_t REST = 1;         // ticks each writer rests between two jobs
constexpr uint32_t PATIENCE = 1;     // ticks writer 2 waits for the printer before it gives up
constexpr int NOBODY = -1;           // holder when the printer is free

// Shared state lives in statics, where every task and the tick hook see it.
static int holder;          // the writer that holds the printer, or NOBODY
static bool writer2Resting; // writer 2 waits out its rest: it holds and awaits nothing
static int stopState;       // the sampler's work on writer 2: 0 not yet, 1 stopped, 2 started
static int samples;         // signals the sampler has taken in this run
static int jobs[3];         // jobs printed by writer 1 and writer 2 in this run

// ---- Interrupt side ----------------------------------------------------------------------------

// The tick hook, which the host library's emulated timer calls on the interrupt side right after
// each tick: a signal to the sampler at every tick whose number is a multiple of SIGNAL_EVERY.
// The library's scheduler hooks stay as they are.
void OnTimerTick(void)
{
    const uint32_t now = OS_PeekTick();
    if (now % SIGNAL_EVERY == 0) {
        OS_Trace("\n tick hook: tick %d, signalling the sampler ", static_cast<int>(now));
        OS_SignalSem_ISR(SEM_TICK);
    }
}

// ---- The printer -------------------------------------------------------------------------------

// Notes that writer id holds the printer; says so in the trace if another one still held it,
// which the semaphore must never allow.
static void Claim(int id)
{
    if (holder != NOBODY)
        OS_Trace("\n writer %d: printer still held by writer %d ", id, holder);
    holder = id;
    jobs[id]++;
    OS_Trace("\n writer %d: printing job %d ", id, jobs[id]);
}

// Gives the printer back: the next writer waiting for it takes it at the next scheduling pass.
static void Release(int id)
{
    holder = NOBODY;
    OS_Trace("\n writer %d: done with job %d ", id, jobs[id]);
    OS_SignalSem(SEM_PRINTER);
}

// ---- Tasks -------------------------------------------------------------------------------------

// Sampler: takes each signal of the tick hook; stops writer 2 at the first signal from STOP_AT on
// at which writer 2 rests, starts it again from START_AT on, and ends the run at signal SAMPLES.
// A started task abandons its wait: stopped while waiting for the printer, writer 2 would come
// back believing it holds it; stopped while holding it, it would keep it from writer 1.
void Task0(void)
{
    samples = 0;
    stopState = 0;
    for (;;) {
        OS_WaitSem(SEM_TICK, 0);
        OS_TASK_SWITCH;
        samples++;
        OS_Trace("\n sampler: signal %d at tick %d ", samples, static_cast<int>(OS_PeekTick()));
        if (stopState == 0 && samples >= STOP_AT && writer2Resting) {
            OS_StopTask(2);
            OS_Trace("\n sampler: writer 2 stopped ");
            stopState = 1;
        } else if (stopState == 1 && samples >= START_AT) {
            OS_StartTask(2);
            OS_Trace("\n sampler: writer 2 started again ");
            stopState = 2;
        }
        if (samples == SAMPLES)
            OS_Terminate();
    }
}

// Writer 1: waits as long as it takes for the printer, keeps it HOLD ticks, then rests.
void Task1(void)
{
    jobs[1] = 0;
    for (;;) {
        OS_WaitSem(SEM_PRINTER, 0);
        OS_TASK_SWITCH;
        Claim(1);
        OS_WaitTimer(HOLD);
        OS_TASK_SWITCH;
        Release(1);
        OS_WaitTimer(REST);
        OS_TASK_SWITCH;
    }
}

// Writer 2: waits at most PATIENCE ticks for the printer, prints its job in two parts with a
// yield in between, then rests. A start after a stop brings it back at the end of its rest.
void Task2(void)
{
    jobs[2] = 0;
    writer2Resting = false;
    for (;;) {
        OS_WaitSem(SEM_PRINTER, PATIENCE);
        OS_TASK_SWITCH;
        if (OS.JumpMessage == OSJ_ON_TMR) {
            OS_Trace("\n writer 2: printer still busy, trying again ");
            continue;
        }
        Claim(2);
        OS_TASK_SWITCH; // a plain yield while holding the printer
        OS_Trace("\n writer 2: second half of job %d ", jobs[2]);
        Release(2);
        writer2Resting = true;
        OS_WaitTimer(REST);
        OS_TASK_SWITCH;
        writer2Resting = false;
    }
}

// Task 3 sets up what the others share (it is started first), then stops itself for good.
void Task3(void)
{
    holder = NOBODY;
    OS_InitSem(SEM_PRINTER, 1);
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}
