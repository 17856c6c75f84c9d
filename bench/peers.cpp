// SPDX-License-Identifier: MIT
// peers.cpp - other ways to take turns, each with four tasks in round robin, measured beside the
// kernel's switch: C++20 coroutines, a protothreads-style switch on line numbers, the compiler's
// __builtin_setjmp/__builtin_longjmp on four stacks, a hand-written register switch on four stacks
// (the cheapest real switch, the limit), Boost.Context's fcontext where it is installed, and
// swapcontext. One operation is one turn: one task stops and the next one goes on.
#include "peers.h"

#include <benchmark/benchmark.h>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <ucontext.h>

#if defined(BENCH_HAS_BOOST_CONTEXT)
#include <boost/context/detail/fcontext.hpp>
#endif

namespace
{

constexpr int kTasks = 4;
constexpr uint64_t kStackBytes = 64 * 1024;

// The stacks of tasks 1 to 3 of the peers that give each task a stack of its own; task 0 is the
// benchmark's own, which runs the timed loop.
alignas(64) char stacks[kTasks][kStackBytes];

// The turns taken, so that no task body is empty.
volatile uint64_t turns;

// ---- C++20 coroutines: one stack, locals kept in each coroutine's frame -------------------------

struct Coroutine {
    struct promise_type {
        Coroutine get_return_object()
        {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept
        {
            return {};
        }
        std::suspend_always final_suspend() noexcept
        {
            return {};
        }
        void return_void() {}
        void unhandled_exception()
        {
            std::terminate();
        }
    };
    std::coroutine_handle<promise_type> handle;
};

Coroutine CoroutineTask(void)
{
    for (uint64_t mine = 0;; mine++) { // a local that survives every suspension
        turns = mine;
        co_await std::suspend_always{};
    }
}

void BM_Coroutines(benchmark::State& state)
{
    Coroutine tasks[kTasks] = {CoroutineTask(), CoroutineTask(), CoroutineTask(), CoroutineTask()};
    // Each handle is hidden from the optimiser before its resumption, as a scheduler that picks
    // it at run time would have it; otherwise the compiler may inline the coroutines into this
    // loop (Clang does), and no switch is left to measure.
    while (state.KeepRunningBatch(kTasks))
        for (Coroutine& task : tasks) {
            benchmark::DoNotOptimize(task.handle);
            task.handle.resume();
        }
    for (Coroutine& task : tasks)
        task.handle.destroy();
}

// ---- A protothreads-style switch: one stack, no locals kept
// --------------------------------------

// A task resumes at the case label of the line where it last yielded.
#define PT_BEGIN(line)                                                                             \
    switch (*(line)) {                                                                             \
    case 0:
#define PT_YIELD(line)                                                                             \
    do {                                                                                           \
        *(line) = __LINE__;                                                                        \
        return;                                                                                    \
    case __LINE__:;                                                                                \
    } while (0)
#define PT_END }

int pt_line[kTasks];

// Not inlined, so that every turn is a call and a return, as a scheduler of such tasks makes it.
__attribute__((noinline)) void ProtothreadTask(int* line)
{
    PT_BEGIN(line);
    for (;;) {
        turns = turns + 1; // only static state survives a yield
        PT_YIELD(line);
    }
    PT_END
}

void BM_Protothreads(benchmark::State& state)
{
    for (int& line : pt_line)
        line = 0;
    while (state.KeepRunningBatch(kTasks))
        for (int& line : pt_line)
            ProtothreadTask(&line);
}

// ---- swapcontext: a stack each, locals kept, signal mask saved and restored
// ----------------------

ucontext_t uc[kTasks];

template <int I> void SwapcontextTask(void)
{
    for (;;)
        swapcontext(&uc[I], &uc[(I + 1) % kTasks]);
}

void BM_Swapcontext(benchmark::State& state)
{
    void (*entry[kTasks])(void) = {nullptr, SwapcontextTask<1>, SwapcontextTask<2>,
                                   SwapcontextTask<3>};
    for (int i = 1; i < kTasks; i++) {
        getcontext(&uc[i]);
        uc[i].uc_stack.ss_sp = stacks[i];
        uc[i].uc_stack.ss_size = kStackBytes;
        uc[i].uc_link = nullptr;
        makecontext(&uc[i], entry[i], 0);
    }
    while (state.KeepRunningBatch(kTasks))
        swapcontext(&uc[0], &uc[1]);
}

// ---- Boost.Context's fcontext: a stack each, locals kept
// -----------------------------------------

#if defined(BENCH_HAS_BOOST_CONTEXT)
namespace fc = boost::context::detail;

// Each jump hands the jumping task's context to the task it enters, which keeps it for the turn
// that comes back to that task.
fc::fcontext_t fctx[kTasks];

template <int I> void FcontextTask(fc::transfer_t from)
{
    constexpr int previous = (I + kTasks - 1) % kTasks;
    fctx[previous] = from.fctx;
    for (;;)
        fctx[previous] = fc::jump_fcontext(fctx[(I + 1) % kTasks], nullptr).fctx;
}

void BM_Fcontext(benchmark::State& state)
{
    void (*entry[kTasks])(fc::transfer_t) = {nullptr, FcontextTask<1>, FcontextTask<2>,
                                             FcontextTask<3>};
    for (int i = 1; i < kTasks; i++)
        fctx[i] = fc::make_fcontext(stacks[i] + kStackBytes, kStackBytes, entry[i]);
    while (state.KeepRunningBatch(kTasks))
        fctx[kTasks - 1] = fc::jump_fcontext(fctx[1], nullptr).fctx;
}
#endif

} // namespace

// ---- The register switch and the compiler's pair on four stacks (x86-64)
// -------------------------

#if defined(__x86_64__) && defined(__GNUC__)

// BenchSwitchStack saves the six callee-saved registers on the current stack, stores the stack
// pointer in *save, loads load as the stack pointer, and pops the registers saved there before
// returning on that stack: everything a switch between two calls must keep under the System V
// calling convention, and nothing more (no signal mask, no floating-point control words, which
// no task here changes). It returns with an indirect jump rather than ret: a ret to another
// task's call site than the one that called would be mispredicted on every switch, while the
// jump's few targets are learnt.
extern "C" void BenchSwitchStack(void** save, void* load);

asm(R"(
    .text
    .p2align 4
    .globl BenchSwitchStack
    .type BenchSwitchStack, @function
BenchSwitchStack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rax
    jmpq *%rax
    .size BenchSwitchStack, .-BenchSwitchStack
)");

namespace
{

// A stack whose first switch into it enters entry, as if entry had been called there: six
// register slots, entry's address for the ret, and a return address of 0 above it, so that entry
// starts with the stack 8 bytes below a 16-byte boundary, as after a call.
void* PrepareStack(int task, void (*entry)(void))
{
    auto top = reinterpret_cast<uintptr_t>(stacks[task] + kStackBytes) & ~uintptr_t{15};
    auto* slot = reinterpret_cast<uintptr_t*>(top);
    *--slot = 0;                                  // entry's return address: it never returns
    *--slot = reinterpret_cast<uintptr_t>(entry); // where the first ret goes
    for (int r = 0; r < 6; r++)
        *--slot = 0; // r15 to rbp
    return slot;
}

void* ring_sp[kTasks];

template <int I> void RegisterSwitchTask(void)
{
    for (;;)
        BenchSwitchStack(&ring_sp[I], ring_sp[(I + 1) % kTasks]);
}

void BM_RegisterSwitch(benchmark::State& state)
{
    void (*entry[kTasks])(void) = {nullptr, RegisterSwitchTask<1>, RegisterSwitchTask<2>,
                                   RegisterSwitchTask<3>};
    for (int i = 1; i < kTasks; i++)
        ring_sp[i] = PrepareStack(i, entry[i]);
    while (state.KeepRunningBatch(kTasks))
        BenchSwitchStack(&ring_sp[0], ring_sp[1]);
}

// The compiler's pair: a context is the frame pointer, the resume address and the stack pointer;
// the compiler keeps every other register of the saving function in its frame. Each task is
// started on its stack once with the register switch, then they jump round the ring.
void* builtin_ring[kTasks][5];
void* start_sp; // what a task's first switch saves; never resumed

// Not inlined: the compiler's jump may not be in the function that saves the context.
__attribute__((noinline)) void BuiltinJump(int task)
{
    __builtin_longjmp(builtin_ring[task], 1);
}

template <int I> void BuiltinTask(void)
{
    if (__builtin_setjmp(builtin_ring[I]) == 0) {
        if (I + 1 < kTasks)
            BenchSwitchStack(&start_sp, ring_sp[I + 1]);
        else
            BuiltinJump(0);
    }
    for (;;)
        if (__builtin_setjmp(builtin_ring[I]) == 0)
            BuiltinJump((I + 1) % kTasks);
}

void BM_BuiltinSetjmp(benchmark::State& state)
{
    void (*entry[kTasks])(void) = {nullptr, BuiltinTask<1>, BuiltinTask<2>, BuiltinTask<3>};
    for (int i = 1; i < kTasks; i++)
        ring_sp[i] = PrepareStack(i, entry[i]);
    if (__builtin_setjmp(builtin_ring[0]) == 0)
        BenchSwitchStack(&start_sp, ring_sp[1]);
    while (state.KeepRunningBatch(kTasks))
        if (__builtin_setjmp(builtin_ring[0]) == 0)
            BuiltinJump(1);
}

} // namespace
#endif

void BENCH_RegisterPeers(void)
{
    benchmark::RegisterBenchmark("peer/coroutines", BM_Coroutines);
    benchmark::RegisterBenchmark("peer/protothreads", BM_Protothreads);
#if defined(__x86_64__) && defined(__GNUC__)
    benchmark::RegisterBenchmark("peer/builtin_setjmp_4_stacks", BM_BuiltinSetjmp);
    benchmark::RegisterBenchmark("limit/register_switch_4_stacks", BM_RegisterSwitch);
#endif
#if defined(BENCH_HAS_BOOST_CONTEXT)
    benchmark::RegisterBenchmark("peer/boost_fcontext_4_stacks", BM_Fcontext);
#endif
    benchmark::RegisterBenchmark("peer/swapcontext_4_stacks", BM_Swapcontext);
}
