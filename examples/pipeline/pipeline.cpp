// SPDX-License-Identifier: MIT
// pipeline.cpp - a producer and a consumer over the kernel's message buffer: the producer posts
// items in bursts and holds back while the buffer is filling up, the consumer waits for each item
// with a timeout and ends the run once every item is taken and no more come.
#include <coopkernel.h>

// The message value of one item. Messages carry no sender or number, so both sides count.
constexpr uint8_t ITEM = 'i';

constexpr int ITEMS = 10;        // items the producer makes in one run
constexpr int BURST = 5;         // items posted one after the other before a pause
constexpr uint32_t PAUSE = 6;    // ticks the producer rests after a burst
constexpr uint8_t MAX_HELD = 3;  // the producer waits while the buffer holds this many items
constexpr uint32_t WORK = 1;     // ticks the consumer spends on one item
constexpr uint32_t PATIENCE = 2; // ticks the consumer waits for the next item

// Task state lives in statics: no automatic variable keeps its value across a switch point.
static int produced; // items posted in this run
static int consumed; // items taken in this run

// Producer: posts one item per slice while fewer than MAX_HELD are waiting in the buffer, waits a
// tick whenever it finds that many, rests PAUSE ticks after every BURST items, and stops itself
// after the last one.
void Task0(void)
{
    produced = 0;
    for (;;) {
        if (OS_GetMailboxSpace() <= MSGBUF_SIZE - MAX_HELD) {
            OS_Trace("\n producer: %d slots free, holding back ", OS_GetMailboxSpace());
            OS_WaitTimer(1);
        } else {
            produced++;
            OS_PostMessage(ITEM);
            OS_Trace("\n producer: posted item %d ", produced);
            if (produced == ITEMS) {
                OS_Trace("\n producer: all %d items posted ", produced);
                OS_StopCurrentTask();
            } else if (produced % BURST == 0) {
                OS_WaitTimer(PAUSE);
            }
        }
        OS_TASK_SWITCH;
    }
}

// Consumer: waits up to PATIENCE ticks for an item and works WORK ticks on each one it gets. A
// wait that times out after the last item ends the run.
void Task1(void)
{
    consumed = 0;
    for (;;) {
        OS_WaitMessage(ITEM, PATIENCE);
        OS_TASK_SWITCH;
        if (OS.JumpMessage == OSJ_ON_TMR) {
            OS_Trace("\n consumer: no item within %d ticks ", static_cast<int>(PATIENCE));
            if (consumed == ITEMS)
                OS_Terminate();
        } else {
            consumed++;
            OS_Trace("\n consumer: got item %d ", consumed);
            OS_WaitTimer(WORK);
            OS_TASK_SWITCH;
        }
    }
}

// Tasks 2 and 3 are not needed here: they stop themselves for good.
void Task2(void)
{
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}

void Task3(void)
{
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}
