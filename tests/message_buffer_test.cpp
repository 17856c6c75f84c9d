// SPDX-License-Identifier: MIT
// message_buffer_test.cpp - posting, taking, peeking and clearing messages: removal by moving
// the last message into the hole, top-down scans, the full buffer and every trace line.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Drives the kernel's 16-slot message buffer outside a run and compares its text, its counters and
// the captured trace with exact expectations. Messages occupy the slots below OS.MessageBufIndex
// without gaps and free slots read 'x', so one string comparison shows both content and fill
// level. OS and Task are globals shared by the tests, so the fixture resets them before each one.
class MessageBuffer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        // Fills the buffer with sixteen 'x' and zeroes the index and NotifyCount, the starting
        // point for the counts below.
        OS_Init();
    }

    // Stops at the terminating 0, so a zero message has to be posted with OS_PostMessage directly.
    // Being static, it can be called from lambdas that capture nothing.
    static void Post(const char* text)
    {
        for (; *text != '\0'; text++)
            OS_PostMessage(static_cast<uint8_t>(*text));
    }
};

TEST_F(MessageBuffer, PostingEToMThenTakingGMovesMIntoTheHole)
{
    std::string posts = Capture([] { Post("EFGHIJKLM"); });
    EXPECT_STREQ(OS.MessageBuf, "EFGHIJKLMxxxxxxx");
    EXPECT_EQ(OS_GetMessageCount(), 9);
    EXPECT_EQ(OS_GetMailboxSpace(), 7);
    EXPECT_EQ(OS.NotifyCount, 9);
    EXPECT_EQ(Count(posts, "\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= "), 9u);
    // Messages are traced as decimal codes: 77 is 'M', the last one posted.
    std::string last = "\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 77 "
                       "\n{ CP_MSGBUF:  [ EFGHIJKLMxxxxxxx ]  "
                       "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 9  |  Buf: EFGHIJKLMxxxxxxx  |  "
                       "cur[0] "
                       "\n} ";
    EXPECT_EQ(posts.substr(posts.size() - last.size()), last);

    // Static, so that the lambda can store the result without capturing anything.
    static uint8_t got;
    std::string get = Capture([] { got = OS_GetMessage('G'); });
    EXPECT_EQ(got, 'G');
    // G sat in slot 2 and M in slot 8: M moves down to slot 2, slot 8 becomes 'x' and the index
    // drops from 9 to 8. Arrival order is therefore not kept.
    EXPECT_STREQ(OS.MessageBuf, "EFMHIJKLxxxxxxxx");
    EXPECT_EQ(OS.MessageBufIndex, 8);
    EXPECT_EQ(get, "\n ON_OS_GET_BUFMESSAGE_SUCCESS: Message found and removed from Buf. "
                   "\n{ CP_MSGBUF:  [ EFMHIJKLxxxxxxxx ]  "
                   "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 8  |  Buf: EFMHIJKLxxxxxxxx  |  "
                   "cur[0] "
                   "\n} ");
}

TEST_F(MessageBuffer, TakingTheTopMessageOnlyFreesItsSlot)
{
    Post("ABC");
    EXPECT_EQ(OS_GetMessage('C'), 'C');
    EXPECT_STREQ(OS.MessageBuf, "ABxxxxxxxxxxxxxx");
}

TEST_F(MessageBuffer, OfEqualMessagesTheHighestIsTaken)
{
    Post("GAGB");
    EXPECT_EQ(OS_GetMessage('G'), 'G');
    // The scan starts at the top and finds the G in slot 2, which B from slot 3 fills. Taking the
    // G in slot 0 would have left BAG instead.
    EXPECT_STREQ(OS.MessageBuf, "GABxxxxxxxxxxxxx");
}

TEST_F(MessageBuffer, FailedLookupsWriteTheirLinesAndReturnZero)
{
    static uint8_t got;
    EXPECT_EQ(Capture([] { got = OS_GetMessage('G'); }),
              "\n !!!! ON_OS_GET_BUFMESSAGE_EMPTY: Buf empty. ");
    EXPECT_EQ(got, 0);
    Post("AB");
    EXPECT_EQ(Capture([] { got = OS_GetMessage('G'); }),
              "\n !!!! ON_OS_GET_BUFMESSAGE_NOMSG: Not found this Message Msg= 71 ");
    EXPECT_EQ(got, 0);
    EXPECT_STREQ(OS.MessageBuf, "ABxxxxxxxxxxxxxx");
}

TEST_F(MessageBuffer, TheSeventeenthPostOverflowsAndChangesNothing)
{
    Post("0123456789abcdef");
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(OS_GetMailboxSpace(), 0);
    // Outside a run the exception is recorded and control comes back here, so the state after the
    // refused post can be checked.
    EXPECT_EQ(Capture([] { OS_PostMessage('z'); }),
              "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_MSGBUF_OVFL ");
    EXPECT_EQ(OS.ExceptionCode, ERR_MSGBUF_OVFL);
    EXPECT_STREQ(OS.MessageBuf, "0123456789abcdef");
    EXPECT_EQ(OS.MessageBufIndex, 16);
    // The refused post raises no notification: the count stays at one per stored message.
    EXPECT_EQ(OS.NotifyCount, 16);
}

TEST_F(MessageBuffer, ClearRemovesEveryCopyAndKeepsTheRestContiguous)
{
    Post("QAQBQC");
    static uint8_t removed;
    EXPECT_EQ(Capture([] { removed = OS_ClearMessage('Q'); }), "");
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(OS.MessageBufIndex, 3);
    EXPECT_EQ(std::string(OS.MessageBuf, 3).find('Q'), std::string::npos);
    EXPECT_EQ(std::string(OS.MessageBuf + 3), "xxxxxxxxxxxxx");
    // The order of the survivors is left open, as removal moves messages; only their presence in
    // the first three slots is checked.
    std::string rest(OS.MessageBuf, 3);
    for (char c : {'A', 'B', 'C'})
        EXPECT_NE(rest.find(c), std::string::npos) << c;
    EXPECT_EQ(OS_ClearMessage('Q'), 0);
}

TEST_F(MessageBuffer, PeekCountsWithoutRemovingAndIsSilentOnAnEmptyBuffer)
{
    static uint8_t count;
    EXPECT_EQ(Capture([] { count = OS_PeekMessage('A'); }), "");
    EXPECT_EQ(count, 0);
    Post("ABA");
    OS.CurrentTask = 3;
    EXPECT_EQ(Capture([] { count = OS_PeekMessage('A'); }),
              "\n # ON_OS_PEEK_MESSAGE: cur[3]  |  Msg= 65 ");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(OS.MessageBufIndex, 3);
}

TEST_F(MessageBuffer, WaitRecordsTheWaitWithoutLookingAtTheBuffer)
{
    Post("G");
    OS.CurrentTask = 1;
    Task[1].Timer = 4;
    // A timeout of 0 gives TS_WAIT and leaves the timer at 4, while the 3 below is loaded into it
    // and gives TS_DELY_MSG. The matching G stays in the buffer both times.
    EXPECT_EQ(Capture([] { OS_WaitMessage('G', 0); }),
              "\n # ON_OS_WAIT_MESSAGE: cur[1]  |  Msg= 71 ");
    EXPECT_EQ(Task[1].State, TS_WAIT);
    EXPECT_EQ(Task[1].Timer, 4u);
    EXPECT_EQ(Task[1].Event, 'G');
    OS_WaitMessage('H', 3);
    EXPECT_EQ(Task[1].State, TS_DELY_MSG);
    EXPECT_EQ(Task[1].Timer, 3u);
    EXPECT_EQ(OS.MessageBufIndex, 1);
}

TEST_F(MessageBuffer, AZeroMessageIsStoredButCannotBeReceived)
{
    Post("A");
    OS_PostMessage(0);
    EXPECT_EQ(OS.MessageBufIndex, 2);
    EXPECT_STREQ(OS.MessageBuf, "A"); // the 0 ends the text early
    EXPECT_EQ(OS_GetMessage(0), 0);   // removed, but reads as not found
    // Only the index, down from 2 to 1, tells this removal from a failed lookup.
    EXPECT_EQ(OS.MessageBufIndex, 1);
}

} // namespace
