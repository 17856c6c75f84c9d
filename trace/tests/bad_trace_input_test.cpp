// SPDX-License-Identifier: MIT
// bad_trace_input_test.cpp - input that is not a whole trace: not a trace at all, cut off at a
// line, in a line or in a dump, garbled lines; each gives its line number and keeps the runs
// read before it. Damaged copies of a two-run demonstration trace.
#include "demo_traces.h"
#include "trace_grammar.h"
#include "trace_lines.h"
#include "trace_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace ctrace;

namespace
{

using Lines = std::vector<std::string>;

// Splits at each newline and keeps what follows the last one, even when that is empty: "a\nb\n"
// gives "a", "b" and "". Joining all the lines again therefore gives back the same text, byte for
// byte.
Lines Split(const std::string& text)
{
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

// Puts newlines between the lines but none after the last one taken, so Join(l, at + 1) ends in
// the line at index at without its newline. A count beyond the lines takes them all.
std::string Join(const Lines& lines, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    return text;
}

// Index of the first line from index `from` on that begins with prefix.
std::size_t Find(const Lines& lines, const std::string& prefix, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    // A prefix that no line has ends the test with an exception, so callers can use the index they
    // get without checking it.
    throw std::runtime_error("no line " + prefix);
}

// Index of a scheduler entry well inside run 2.
std::size_t InRun2(const Lines& lines, const std::string& prefix)
{
    // Run 2 starts at the first entry line after run 1's " OS terminated". A search from the top
    // would stop at run 1's entry.
    std::size_t run2 = Find(lines, " ON_EXECUTE_ENTRY", Find(lines, " OS terminated"));
    // The search for prefix starts at the first round-robin resume of curRR[2] in the run, so like
    // lines of the run's start-up are passed over.
    return Find(lines, prefix, Find(lines, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[2]", run2));
}

// The counterpart of InRun2, searching from the top of the text. Nothing stops it at the end of
// run 1, so a prefix that run 1 lacks would be found in run 2.
std::size_t InRun1(const Lines& lines, const std::string& prefix)
{
    return Find(lines, prefix, Find(lines, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[2]"));
}

// The line is counted from 1, as the reader reports it, while the helpers below work with indexes
// from 0; hence the + 1 in their results.
struct Damaged {
    std::string text;
    int line; // the line the error must name
};

Damaged Replace(Lines lines, std::size_t at, const std::string& with)
{
    lines[at] = with;
    return {Join(lines, lines.size()), static_cast<int>(at) + 1};
}

// Deletes count lines from index at; the error must name the line that was at index report of
// the undamaged text.
Damaged Delete(Lines lines, std::size_t at, std::size_t count, std::size_t report)
{
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at),
                lines.begin() + static_cast<std::ptrdiff_t>(at + count));
    return {Join(lines, lines.size()), static_cast<int>(report - count) + 1};
}

// Replaces the text between open and close on line at.
Damaged Edit(Lines lines, std::size_t at, const std::string& open, const std::string& close,
             const std::string& with)
{
    // The line must contain open, and close is looked for only behind it, so a close as common as
    // a blank ends just the value wanted. With open "OS.Semaphore[2]= " and close " ", only that
    // count's digits are replaced.
    std::size_t from = lines[at].find(open) + open.size();
    lines[at].replace(from, lines[at].find(close, from) - from, with);
    return {Join(lines, lines.size()), static_cast<int>(at) + 1};
}

// Inserts text after index at; the error must name the line that was at index report of the
// undamaged text (report > at).
Damaged Insert(Lines lines, std::size_t at, const std::string& text, std::size_t report)
{
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, text);
    return {Join(lines, lines.size()), static_cast<int>(report) + 2};
}

// Damage is kept as a function because its place has to be searched for in the demonstration
// trace, which exists only once the suite has been set up.
struct Case {
    const char* name;
    std::function<Damaged(const Lines&)> damage;
    const char* message; // part of the error message
    std::size_t runs;    // runs in the model
    std::size_t complete;
};

// Reading ends at the first error. The run it falls in is still in the model but not complete:
// damage inside run 2 gives 2 runs with 1 complete, inside run 1 it gives 1 and 0, and before the
// first run 0 and 0.
const Case kCases[] = {
    {"empty file",
     [](const Lines&) {
         return Damaged{"", 1};
     },
     "not a coopkernel trace", 0, 0},
    {"C source, not a trace",
     [](const Lines&) {
         return Damaged{"// debug_result.c\nint main(void) { return 0; }\n", 1};
     },
     "not a coopkernel trace", 0, 0},
    {"binary bytes",
     [](const Lines&) {
         // The length is passed because the bytes contain NULs, at which a plain C string would
         // end. The literal is split after \x7f because the E that follows is a hex digit and
         // would be read as part of the escape.
         return Damaged{std::string("\x7f"
                                    "ELF\x02\x01\x00\x00\n\xff\xfe",
                                    10),
                        1};
     },
     "not a coopkernel trace", 0, 0},
    {"header only",
     [](const Lines& l) {
         // The error names the last line that is there, the fourth, not the one that should have
         // followed.
         return Damaged{Join(l, 4), 4};
     },
     "cut off before its first run", 0, 0},
    {"cut off at a line boundary inside run 2",
     [](const Lines& l) {
         // The last line is whole and lacks only its newline, so this must be reported as a cut
         // between lines, not as one in the middle of a line.
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         return Damaged{Join(l, at + 1), static_cast<int>(at) + 1};
     },
     "cut off inside run 2; run 2 is incomplete", 2, 1},
    {"cut off in the middle of a line",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         // The stump takes the place of the line at index at, so the number to report is the same
         // as for the whole line.
         return Damaged{Join(l, at) + "\n == ON_SCHEDULE_ENTRY: cur[2]  |  OS.Noti",
                        static_cast<int>(at) + 1};
     },
     "cut off in the middle of its last line", 2, 1},
    {"cut off inside a dump",
     [](const Lines& l) {
         std::size_t at = InRun2(l, "{ CP_TCB: ");
         // Two lines of the dump are kept, at indexes at and at + 1; the second is the last of the
         // text and has the number at + 2.
         return Damaged{Join(l, at + 2), static_cast<int>(at) + 2};
     },
     "cut off inside a CP_TCB dump; run 2 is incomplete", 2, 1},
    {"cut off between the result lines",
     [](const Lines& l) {
         std::size_t at = Find(l, " OS Error Code");
         // The result code is kept but what follows it is gone. Run 1 must then be in the model
         // without counting as complete, though its steps were all read.
         return Damaged{Join(l, at + 1), static_cast<int>(at) + 1};
     },
     "cut off before the end of run 1", 1, 0},
    {"footer missing",
     [](const Lines& l) {
         // The error must name the line that ended run 2, which is found by walking back from the
         // end. Dropping the last line below removes the footer only because the demonstration
         // text has no newline after it.
         std::size_t last = l.size() - 1;
         while (l[last].rfind(" OS terminated", 0) != 0)
             --last;
         return Damaged{Join(l, l.size() - 1), static_cast<int>(last) + 1};
     },
     "after run 2: the line \" --- END OF FILE ---\" is missing", 2, 2},
    {"text after the footer",
     [](const Lines& l) {
         // The footer is the last of l.size() lines, so the added text stands on the line after
         // that. Both runs are complete by then and must stay so.
         return Damaged{Join(l, l.size()) + "\nmore\n", static_cast<int>(l.size()) + 1};
     },
     "nothing may follow", 2, 2},
    {"garbage line in run 1",
     [](const Lines& l) {
         // The damage is in run 1, so this also checks that the reader does not skip the bad line
         // and go on to run 2.
         return Replace(l, InRun1(l, " == ON_SCHEDULE_ENTRY"), "#### @@@@ ####");
     },
     "garbled line \"#### @@@@ ####\": not a line the kernel writes; run 1 is incomplete", 1, 0},
    {"letter for a number",
     [](const Lines& l) {
         return Replace(l, InRun2(l, " == ON_SCHEDULE_ENTRY"),
                        " == ON_SCHEDULE_ENTRY: cur[x]  |  OS.NotifyCount= 0 ");
     },
     "garbled line", 2, 1},
    {"task ID out of range",
     [](const Lines& l) {
         // The line has the right form and its number can be read; only the check against the four
         // task IDs refuses it.
         return Replace(l, InRun2(l, " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME"),
                        " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= 7 ");
     },
     "task ID 7 is not 0 to 3", 2, 1},
    {"number too long",
     [](const Lines& l) {
         // The clock line comes right after the dump's opening line. Its number does not fit in 64
         // bits, so the line is refused as not being a clock line, instead of getting a range
         // message as smaller excesses do.
         return Replace(l, InRun1(l, "{ CP_TIMER") + 1,
                        " cur[3] OS_TimerTick(): clk()= 99999999999999999999999 ");
     },
     "expected the clock line of a CP_TIMER dump", 1, 0},
    {"unknown state in a dump",
     [](const Lines& l) {
         return Replace(l, InRun2(l, " [0]") + 1, " [0]STOP    [1]BOGUS    [2]RDY    [3]RDY   ");
     },
     "unknown task state \"BOGUS\"", 2, 1},
    // A deleted line of each kind leaves the rest of the run disagreeing with the model.
    {"deleted round-robin resume",
     [](const Lines& l) {
         // The gap itself cannot be seen. The error comes at the first later line that needs the
         // resume, here task 3's dump, so that is the line to report.
         std::size_t at = InRun2(l, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[3]");
         return Delete(l, at, 1, Find(l, "{ CP_TASK_JOB: cur[3]", at));
     },
     "a task's dump while no task runs", 2, 1},
    {"deleted event-priority resume",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= 0");
         return Delete(l, at, 1, Find(l, "{ CP_TASK_JOB: cur[0]", at));
     },
     "a task's dump while no task runs", 2, 1},
    {"deleted dispatch",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " ON_EVENT_DISPATCH_TIMER_EXP: T[0]");
         // Without the dispatch, task 0 is still DELAY in the model. The line after it, now in its
         // place, resumes the task and is refused.
         return Delete(l, at, 1, at + 1);
     },
     "task 0 is DELAY, not one the event priority resumes", 2, 1},
    {"deleted post",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 71");
         // 71 is the ASCII code of G. With its post gone, the buffer dump on the next line shows a
         // G that the model does not hold.
         return Delete(l, at, 1, at + 1);
     },
     "the buffer shows a message G that the trace did not post", 2, 1},
    {"deleted take",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " ON_OS_GET_BUFMESSAGE_SUCCESS");
         // The lookup that took the message is gone, which first shows when the message is
         // dispatched some lines later.
         return Delete(l, at, 1, Find(l, " ON_EVENT_DISPATCH_MSG_TIMED", at));
     },
     "a message dispatched that no lookup found", 2, 1},
    {"deleted OS_Terminate",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " # ON_OS_TERMINATE");
         return Delete(l, at, 1, Find(l, " CP_OSJ", at));
     },
     "a return to OS_Execute that no jump line led to", 2, 1},
    {"result code of no exception",
     [](const Lines& l) {
         // The search starts at run 2's OS_Terminate because run 1 has a result line of the same
         // form, which a search from the top would find first.
         std::size_t at = Find(l, " OS Error Code", InRun2(l, " # ON_OS_TERMINATE"));
         return Replace(l, at, " OS Error Code = 3");
     },
     "code 3, but the run's last exception is none", 2, 1},
    {"deleted end of OS_Execute",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " >> ON_EXECUTE_TERMINATE_OS");
         return Delete(l, at, 1, Find(l, " OS Error Code", at));
     },
     "the result of a run that OS_Execute did not end", 2, 1},
    {"deleted scheduler entry",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         return Delete(l, at, 1, Find(l, " >> ON_SCHEDULE_*RR_NEW*_RESUME", at));
     },
     "a task resumed outside the scheduler's pass", 2, 1},
    {"deleted tick",
     [](const Lines& l) {
         std::size_t at = InRun2(l, "{ CP_TIMER: OS.TickCount= 5 ");
         // Four lines go, the whole dump of tick 5, so that no torn dump is left to be reported
         // first. The model then misses that tick's event, and the idle loop's count of 1
         // contradicts its 0.
         return Delete(l, at, 4, Find(l, " ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= 1", at));
     },
     "OS.NotifyCount: expected 0, found 1", 2, 1},
    {"deleted idle-loop entry",
     [](const Lines& l) {
         std::size_t at = InRun2(l, "{  IDLE-LOOP ENTRY");
         return Delete(l, at, 1, Find(l, "{ CP_TIMER", at));
     },
     "the idle loop does not follow a pass that resumed nothing", 2, 1},
    {"deleted idle-loop line",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " ON_SCHEDULE_IDLE_LOOP:");
         // Here the next line is already the wrong one: it leaves the idle loop, and no line has
         // shown an event that would end it.
         return Delete(l, at, 1, at + 1);
     },
     "the idle loop left before an idle-loop line saw an event", 2, 1},
    {"deleted timer expiry",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " #  -->  ON_OS_TIMERTICK_TIMER_EXP");
         return Delete(l, at, 1, at + 1);
     },
     "at 1, but its expiry line does not follow", 2, 1},
    {"deleted start-up jump",
     [](const Lines& l) {
         // The start-up jump comes before the resume from which InRun2 searches, so it is looked
         // for from run 2's first line.
         std::size_t run2 = Find(l, " ON_EXECUTE_ENTRY", Find(l, " OS terminated"));
         std::size_t at = Find(l, " >> ON_SCHEDULE_TASK_INIT_JUMP", run2);
         return Delete(l, at, 1, Find(l, " CP_OSJ", at));
     },
     "a return to OS_Execute that no jump line led to", 2, 1},
    {"deleted code printer of a task dump",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " CP_OSJ: cur[0]");
         return Delete(l, at, 1, at + 1);
     },
     "expected \" CP_OSJ: cur[%d] OS.JumpMessage= %s\" in a CP_TASK_JOB dump", 2, 1},
    {"deleted reset",
     [](const Lines& l) {
         std::size_t run2 = Find(l, " ON_EXECUTE_ENTRY", Find(l, " OS terminated"));
         std::size_t at = Find(l, " ON_EXECUTE_INIT_ALL", run2);
         return Delete(l, at, 1, at + 1);
     },
     "the kernel's reset does not follow its start-up", 2, 1},
    {"deleted stop",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " # ON_OS_STOP_TASK: tid= 3");
         // The error is on the third line of the next CP_TCB dump, the one with the task states,
         // hence + 2. The dump shows STOP while the model, not having seen the stop, has RDY.
         return Delete(l, at, 1, Find(l, "{ CP_TCB", at) + 2);
     },
     "task 3 is STOP, but the trace made it RDY", 2, 1},
    {"host stop without OS_Terminate",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         // The inserted line is accepted in the scheduler; the fault is what comes next. The error
         // therefore names the line that followed the entry, now pushed down by one.
         return Insert(l, at, " >> ON_HOST_SIGNAL_STOP: signal= 2 ", at + 1);
     },
     "the host stopped the run, but OS_Terminate does not follow", 2, 1},
    {"host stop in a task",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 69") - 1;
         // Passing at itself as report makes the error name the inserted line: it lands at index
         // at + 1, which is line at + 2.
         return Insert(l, at, " >> ON_HOST_SIGNAL_STOP: signal= 2 ", at);
     },
     "the host stops a run outside the scheduler's hooks", 2, 1},
    // Numbers beyond the kernel's ranges.
    {"error code beyond 8 bits",
     [](const Lines& l) {
         return Replace(l, Find(l, " OS Error Code"), " OS Error Code = -999999999999");
     },
     "8-bit value -999999999999 is not 0 to 255", 1, 0},
    {"tick count beyond 32 bits",
     [](const Lines& l) {
         // 4294967296 is 2 to the power 32. Cut to 32 bits it would become 0 and look like a
         // proper count, so the range must be checked on the wider number.
         return Replace(l, InRun1(l, "{ CP_TIMER"), "{ CP_TIMER: OS.TickCount= 4294967296 ");
     },
     "32-bit count 4294967296 is not -2147483648 to 2147483647", 1, 0},
    {"message beyond 8 bits",
     [](const Lines& l) {
         // 325 is 256 + 69, so a value cut to 8 bits would pass for 69, an ordinary E.
         return Replace(l, InRun2(l, " #  -->  ON_OS_POST_MESSAGE_SUCCESS"),
                        " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 325 ");
     },
     "8-bit value 325 is not 0 to 255", 2, 1},
    {"semaphore count beyond 8 bits",
     [](const Lines& l) {
         return Edit(l, InRun2(l, " OS.Semaphore[0]= "), "OS.Semaphore[2]= ", " ", "256");
     },
     "8-bit value 256 is not 0 to 255", 2, 1},
    // Texts longer than the kernel writes them.
    {"overlong code name",
     [](const Lines& l) {
         return Edit(l, InRun1(l, " CP_ERR:"), "OS.ExceptionCode= ", " ", std::string(100, 'E'));
     },
     "text 1 is 100 characters long, more than 24", 1, 0},
    {"overlong build date",
     [](const Lines& l) { return Replace(l, Find(l, " --- START") + 1, std::string(100, '7')); },
     "the build date and time are longer than 40 characters", 0, 0},
    {"build date of a megabyte",
     [](const Lines& l) {
         // This line breaks the bound on line length as well as the one on the date. The message
         // shows that the line bound comes first, so the reader never has to judge a text of this
         // size.
         return Replace(l, Find(l, " --- START") + 1, std::string(1 << 20, 'j'));
     },
     "is longer than 4096 bytes", 0, 0},
    {"buffer text 5000 times too long",
     [](const Lines& l) {
         // 80000 is 5000 times the 16 slots, and again the bound on the line is reported, not the
         // one on the text.
         return Edit(l, InRun2(l, "{ CP_MSGBUF:"), "[ ", " ]", std::string(80000, 'E'));
     },
     "is longer than 4096 bytes", 2, 1},
    {"buffer text of 20 slots",
     [](const Lines& l) {
         // At 20 characters the line is well within its own bound, so this reaches the limit on
         // the text itself.
         return Edit(l, InRun2(l, "{ CP_MSGBUF:"), "[ ", " ]", std::string(20, 'x'));
     },
     "text 1 is 20 characters long, more than 16", 2, 1},
    {"buffer text of 15 slots",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 69") + 1;
         Lines edited = l;
         // The dump shows the buffer twice, on this line and on the one before. Both get the same
         // short text; otherwise the error would be that they differ.
         edited[at + 1] =
             " MESSAGE-BUF-STATUS: OS.MessageBufIndex= 1  |  Buf: Exxxxxxxxxxxxx  |  cur[3] ";
         return Edit(edited, at, "[ ", " ]", "Exxxxxxxxxxxxx");
     },
     "is not the buffer's 16 slots", 2, 1},
    {"buffer texts of a dump differ",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " MESSAGE-BUF-STATUS");
         // Only the second of the dump's two buffer texts is changed, so each is well formed and
         // the comparison between them has to find the damage.
         return Edit(l, at, "Buf: ", "  |", "Axxxxxxxxxxxxxxx");
     },
     "differs from", 2, 1},
    {"message beyond the buffer's index",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 69") + 1;
         Lines edited = l;
         // The index of 1 allows a message in slot 0 only, and the second E is in slot 1. Both
         // texts are changed alike, so that they do not fail for differing first.
         edited[at + 1] =
             " MESSAGE-BUF-STATUS: OS.MessageBufIndex= 1  |  Buf: EExxxxxxxxxxxxxx  |  cur[3] ";
         return Edit(edited, at, "[ ", " ]", "EExxxxxxxxxxxxxx");
     },
     "slot 1 is beyond the 1 messages", 2, 1},
    {"empty buffer dump says full",
     [](const Lines& l) { return Replace(l, InRun2(l, " MSGBUF-EMPTY"), " MSGBUF-FULL "); },
     "expected \" MSGBUF-EMPTY\" for 0 messages", 2, 1},
    // Names from the kernel's code tables only, and cur naming the current task.
    {"jump message without a printed name",
     [](const Lines& l) {
         return Edit(l, InRun2(l, " CP_OSJ:"), "JumpMessage= ", " ", "OSJ_BOGUS");
     },
     "no jump message is printed as \"OSJ_BOGUS\"", 2, 1},
    {"exception name the kernel prints as ERR_?",
     [](const Lines& l) {
         return Edit(l, InRun2(l, " CP_ERR:"), "ExceptionCode= ", " ", "ERR_BAD_ID");
     },
     "no exception is printed as \"ERR_BAD_ID\"", 2, 1},
    {"cur naming another task",
     [](const Lines& l) {
         // The line is searched for inside a dump of task 0. With cur[1] it is still a well-formed
         // line, so only the comparison with the model's current task can refuse it.
         std::size_t at = Find(l, " CP_ERR: cur[0]", InRun2(l, "{ CP_TASK_JOB: cur[0]"));
         return Edit(l, at, "cur[", "]", "1");
     },
     "cur[1], but task 0 is the current task", 2, 1},
    {"stray text between runs",
     [](const Lines& l) { return Replace(l, Find(l, " OS terminated") + 1, " hello"); },
     "expected the start of a run", 1, 1},
};

// GoogleTest finds this overload by the type of its argument and prints the case's name for a
// failure, where it would otherwise show the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class BadTraceInput : public testing::TestWithParam<Case>
{
  protected:
    static void SetUpTestSuite()
    {
        // Made once for the whole suite, as each case damages only a copy. The second argument
        // sets the number of runs: the tests here expect one run without it, two with "a" and 21
        // with twenty of them.
        lines = new Lines(Split(ctrace_test::DemoTrace("reference", "a")));
    }
    static void TearDownTestSuite()
    {
        delete lines;
    }
    static Lines* lines;
};
Lines* BadTraceInput::lines;

TEST_P(BadTraceInput, NamesTheLineAndKeepsTheRunsBeforeIt)
{
    const Case& c = GetParam();
    Damaged damaged = c.damage(*lines);
    Trace trace = ReadTrace(damaged.text);
    // An assertion that ends the test, because the lines below read through trace.error. The same
    // goes for the number of runs before they are looked into.
    ASSERT_TRUE(trace.error);
    EXPECT_EQ(trace.error->line, damaged.line);
    EXPECT_NE(trace.error->message.find(c.message), std::string::npos) << trace.error->message;
    ASSERT_EQ(trace.runs.size(), c.runs);
    std::size_t complete = 0;
    for (const ctrace::Run& run : trace.runs)
        complete += run.complete;
    EXPECT_EQ(complete, c.complete);
    // A run cut short keeps what was read of it; complete runs are whole.
    for (const ctrace::Run& run : trace.runs) {
        // This holds for the incomplete run too: an error must not throw away the steps read
        // before it. The 15 ticks of the demonstration are asked of complete runs only.
        EXPECT_FALSE(run.steps.empty());
        if (run.complete) {
            EXPECT_EQ(run.ticks.size(), 15u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadTraceInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and refuses duplicates, so two cases must not differ in
                             // punctuation alone. The cast is needed because isalnum is undefined
                             // for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A line inserted into run 2 after the first line that begins with `after` (nullptr: after task
// 3's first dump, task 3 being the first to run): an application's
// line is kept as an annotation of the task running then or of the interrupt side; a line
// that begins like a kernel line but is not one is damage.
struct Inserted {
    const char* name;
    const char* after;
    const char* line;
    const char* error; // nullptr: read as an annotation
    int task;          // the annotation's task, -1 for the interrupt side
};

// In the rows with an error the task is not looked at, since the test returns before it reaches
// the annotations.
const Inserted kInserted[] = {
    {"task line", nullptr, " consumer: got item 1 ", nullptr, 3},
    {"task line with brackets and numbers", nullptr, "   item [7] of 9: #ok", nullptr, 3},
    {"hook line in the scheduler", " == ON_SCHEDULE_ENTRY", " tick hook: signalled 3", nullptr, -1},
    {"hook line in the idle loop", "{  IDLE-LOOP ENTRY", "idle hook ran", nullptr, -1},
    {"post line without its marker", nullptr, " ON_OS_POST_MESSAGE_SUCCESS: Msg= 69 ",
     "not a line the kernel writes", 0},
    {"service line without its colon", nullptr, " # ON_OS_WAIT_TIMER cur[3]  |  Ticks= 1 ",
     "not a line the kernel writes", 0},
    {"timer dump without its colon", nullptr, "{ CP_TIMER OS.TickCount= 3 ",
     "not a dump the kernel writes", 0},
    {"a line that begins with a control marker", nullptr, " >> my own step",
     "not a line the kernel writes", 0},
};

void PrintTo(const Inserted& c, std::ostream* os)
{
    *os << c.name;
}

class InsertedLine : public testing::TestWithParam<Inserted>
{
};

TEST_P(InsertedLine, IsAnAnnotationOrDamage)
{
    const Inserted& c = GetParam();
    Lines lines = Split(ctrace_test::DemoTrace("reference", "a"));
    std::size_t run2 = Find(lines, " ON_EXECUTE_ENTRY", Find(lines, " OS terminated"));
    // The nullptr rows go behind the whole of task 3's first dump, not into it: a foreign line
    // within a dump would test the reading of dumps instead.
    std::size_t at =
        c.after != nullptr
            ? Find(lines, c.after, run2)
            : Find(lines, " OS.MessageBufIndex  =", Find(lines, "{ CP_TASK_JOB: cur[3]", run2)) +
                  2; // the dump's own closing line

    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, c.line);
    // Inserted behind index at, the line has index at + 1 and so the number at + 2.
    int lineNo = static_cast<int>(at) + 2;
    Trace trace = ReadTrace(Join(lines, lines.size()));
    if (c.error != nullptr) {
        ASSERT_TRUE(trace.error);
        EXPECT_EQ(trace.error->line, lineNo);
        EXPECT_NE(trace.error->message.find(c.error), std::string::npos) << trace.error->message;
        return;
    }
    ASSERT_FALSE(trace.error) << trace.error->line << ": " << trace.error->message;
    ASSERT_EQ(trace.runs.size(), 2u);
    const ctrace::Run& run = trace.runs[1];
    ASSERT_EQ(run.annotations.size(), 2u); // and the demonstration's own at tick 15
    const Annotation& a = run.annotations[0];
    EXPECT_EQ(a.line, lineNo);
    // The annotation keeps the line without its outer blanks: " consumer: got item 1 " is stored
    // as "consumer: got item 1".
    EXPECT_EQ(a.text, std::string(Trim(c.line)));
    EXPECT_EQ(a.task, c.task);
    EXPECT_EQ(a.interruptSide, c.task < 0);
    EXPECT_EQ(run.annotations[1].text, "task1 Tick >= 15 ... OS_Terminate ...");
    // Run 1 serves as the measure here, as nothing was inserted into it: an annotation must not
    // change how many resumptions are read.
    EXPECT_EQ(run.resumptions.size(), trace.runs[0].resumptions.size());
}

INSTANTIATE_TEST_SUITE_P(Lines, InsertedLine, testing::ValuesIn(kInserted),
                         [](const testing::TestParamInfo<Inserted>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(FrameOverflowLine, IsReadWithItsTaskAndSizesAndItsCurMustBeTheCurrentTask)
{
    Lines lines = Split(ctrace_test::DemoTrace("reference", "a"));
    // In task 3's step that posts E to M, in run 2.
    std::size_t run2 = Find(lines, " ON_EXECUTE_ENTRY", Find(lines, " OS terminated"));
    // The index of the line before task 3's post of 69, which is E, so that the insertion below
    // lands between the two, while task 3 is running.
    std::size_t at = Find(lines, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 69", run2) - 1;
    const std::pair<const char*, const char*> rows[] = {
        {" #  -->  ON_OS_FRAME_OVFL: cur[3]  |  frame= 400  |  room= 256 ", nullptr},
        {" #  -->  ON_OS_FRAME_OVFL: cur[2]  |  frame= 400  |  room= 256 ",
         "cur[2], but task 3 is the current task"},
        {" #  -->  ON_OS_FRAME_OVFL: cur[3]  |  frame= -4  |  room= 256 ", "size -4 is not 0"},
    };
    for (auto [line, error] : rows) {
        // Each row starts from a fresh copy, so the inserted lines do not add up and the expected
        // number is at + 2 for all of them.
        Lines edited = lines;
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at) + 1, line);
        Trace trace = ReadTrace(Join(edited, edited.size()));
        if (error != nullptr) {
            ASSERT_TRUE(trace.error) << line;
            EXPECT_EQ(trace.error->line, static_cast<int>(at) + 2);
            EXPECT_NE(trace.error->message.find(error), std::string::npos) << trace.error->message;
            continue;
        }
        ASSERT_FALSE(trace.error) << trace.error->line << ": " << trace.error->message;
        ASSERT_EQ(trace.runs[1].frameOverflows.size(), 1u);
        const FrameOverflow& o = trace.runs[1].frameOverflows[0];
        EXPECT_EQ(o.task, 3);
        EXPECT_EQ(o.frame, 400);
        EXPECT_EQ(o.room, 256);
        EXPECT_EQ(o.line, static_cast<int>(at) + 2);
        // The overflow line has a record of its own and must not be kept a second time as an
        // application's line.
        EXPECT_EQ(trace.runs[1].annotations.size(), 1u); // only the demonstration's own
    }
}

TEST(TraceInputStream, ReadsAsTheTextDoesAndRefusesALineBeyondTheBound)
{
    std::string text = ctrace_test::DemoTrace("reference", "a");
    std::istringstream in(text);
    // The same trace is read once as a string and once as a stream, and the string's result is the
    // measure for the stream's.
    Trace a = ReadTrace(text);
    Trace b = ReadTrace(in);
    ASSERT_FALSE(b.error) << b.error->line << ": " << b.error->message;
    ASSERT_EQ(b.runs.size(), 2u);
    EXPECT_EQ(b.runs[1].steps.size(), a.runs[1].steps.size());
    EXPECT_EQ(b.runs[1].lastLine, a.runs[1].lastLine);
    EXPECT_EQ(b.runs[1].buffer, "EFMHIJKLxxxxxxxx");

    // The bound is a line of 4096 bytes, its newline not counted: one of 4096 is read (and is
    // then too long for a build date), one of 4097 is not.
    const std::pair<std::size_t, const char*> rows[] = {
        {4096, "the build date and time are longer than 40 characters"},
        {4097, "line 2 is longer than 4096 bytes"},
    };
    for (auto [length, message] : rows) {
        std::istringstream one(" --- START OF FILE ---\n" + std::string(length, 'j') +
                               "\n Start OS ... \n");
        Trace t = ReadTrace(one);
        ASSERT_TRUE(t.error);
        EXPECT_EQ(t.error->line, 2);
        EXPECT_NE(t.error->message.find(message), std::string::npos) << t.error->message;
    }
}

TEST(TraceInputStream, LinesAcrossTheBlocksAndATailOfNulsReadAsTheTextDoes)
{
    // Enough runs for several blocks of the input; blanks after the first line, which the reader
    // ignores, move every block's end to another place in the lines.
    const std::string text = ctrace_test::DemoTrace("reference", std::string(20, 'a'));
    // Without this the loop could pass on a text that fits in one block, where no line would ever
    // cross a block's end.
    ASSERT_GT(text.size(), 3 * InputBlocks::kBlock);
    const Trace whole = ReadTrace(text);
    ASSERT_FALSE(whole.error);
    const std::string first = " --- START OF FILE ---";
    // The blanks are inserted at offset 1 + first.size(), which is the end of the first line only
    // if exactly one character comes before it.
    ASSERT_EQ(text.find(first), 1u);
    const std::string dir = ctrace_test::FreshDir();
    // The heading's 22 characters and 4000 blanks make 4022, still below the 4096 bytes a line may
    // have; a much larger shift would fail for that reason instead.
    for (std::size_t shift : {0, 1, 2, 17, 63, 1000, 4000}) {
        std::string moved = text;
        moved.insert(1 + first.size(), shift, ' ');
        // From a stream and from a file, which are read a block at a time.
        std::istringstream in(moved);
        const Trace a = ReadTrace(in);
        const std::string path = ctrace_test::WriteFile(dir, "moved.c", moved);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The blocks are read through the descriptor that the test opened, so it is closed only
        // after ReadTrace has returned.
        InputBlocks blocks(fd);
        const Trace b = ReadTrace(blocks);
        close(fd);
        for (const Trace* t : {&a, &b}) {
            ASSERT_FALSE(t->error) << shift << ": " << t->error->message;
            ASSERT_EQ(t->runs.size(), 21u) << shift;
            // The blanks lengthen a line but add none, so the line numbers must agree with those
            // of the text that was not moved.
            EXPECT_EQ(t->runs[20].lastLine, whole.runs[20].lastLine) << shift;
            for (std::size_t r = 0; r < t->runs.size(); ++r)
                EXPECT_EQ(t->runs[r].steps.size(), whole.runs[r].steps.size()) << shift << " " << r;
        }
    }
    // NUL bytes to the end, more than a block of them, are no part of the trace; a line that goes
    // on after them is one too long.
    const std::string nuls(InputBlocks::kBlock + 5000, '\0');
    // Cuts at the first newline from the middle on and keeps that newline, so the NULs begin a new
    // line and their offset is cut.size().
    const std::string cut = text.substr(0, text.find('\n', text.size() / 2) + 1);
    struct Row {
        std::string input;
        int64_t nulTailAt;
        std::string says; // in the error; none when empty
    };
    // NULs after a whole trace are no error, only noted by their offset. After a cut trace, the
    // error tells where they begin. With an x behind them they are no tail, so the offset is -1
    // and they count as one overlong line.
    const Row rows[] = {
        {text + nuls, static_cast<int64_t>(text.size()), ""},
        {cut + nuls, static_cast<int64_t>(cut.size()),
         "(NUL bytes from byte " + std::to_string(cut.size()) + " to the end"},
        {cut + nuls + "x", -1, "is longer than 4096 bytes"},
    };
    for (const Row& row : rows) {
        std::istringstream in(row.input);
        const Trace t = ReadTrace(in);
        EXPECT_EQ(t.nulTailAt, row.nulTailAt) << row.says;
        if (row.says.empty())
            EXPECT_FALSE(t.error) << t.error->message;
        else
            EXPECT_NE(t.error ? t.error->message.find(row.says) : std::string::npos,
                      std::string::npos)
                << (t.error ? t.error->message : "no error");
    }
    std::filesystem::remove_all(dir);
}

TEST(TraceInputTolerance, WindowsLineEndsAndStrippedTrailingBlanksReadTheSame)
{
    std::string text = ctrace_test::DemoTrace("reference");
    std::string edited;
    for (const std::string& line : Split(text)) {
        std::string l = line;
        // On a line of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased as intended.
        l.erase(l.find_last_not_of(' ') + 1);
        // The last line gets its "\r\n" too, so this also checks that a line end after the footer
        // does not count as text that follows it.
        edited += l + "\r\n";
    }
    Trace a = ReadTrace(text);
    Trace b = ReadTrace(edited);
    ASSERT_FALSE(b.error) << b.error->line << ": " << b.error->message;
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(b.runs[0].steps.size(), a.runs[0].steps.size());
    EXPECT_EQ(b.runs[0].resumptions.size(), a.runs[0].resumptions.size());
    EXPECT_EQ(b.runs[0].ticks.size(), 15u);
    EXPECT_EQ(b.runs[0].buffer, a.runs[0].buffer);
}

} // namespace
