// The port's lifecycle, transfers and failures over a real pseudo-terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "comport/comthread.h"
#include "port_probe.h"
#include "support/pty_pair.h"

namespace {

// The accents are single bytes, \xE9 rather than a UTF-8 pair, because the tests compare these
// texts byte for byte with what Message() returns.
const char* const kClosedText = "Op\xE9ration impossible sur un port ferm\xE9";
const char* const kAlreadyOpenText = "Op\xE9ration impossible sur un port d\xE9j\xE0 ouvert";

// Runs the action and hands back a copy of the EComError it throws, so that a test can check code
// and text separately. An exception of an unrelated type passes through to the test.
template <typename F>
EComError CatchComError(F action) {
  try {
    action();
  } catch (const EComError& e) {
    return e;
  }
  // ADD_FAILURE marks the test as failed without leaving the function, so a value must still be
  // returned. Its code 0 is also what the port's own guards report, so the recorded failure is
  // what tells the two apart.
  ADD_FAILURE() << "no EComError";
  return EComError(0, "");
}

// A port counts as released when all three signs agree: inactive, no handle and no event thread.
// It is used after a normal close and after failed opens, which must leave the same state.
void ExpectReleased(const TzComPort& port) {
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.EventThread(), nullptr);
}

class Port : public ::testing::Test {
 protected:
  Port() : port(nullptr) { port.SetDeviceName(pty.Path()); }

  // Members are built in this order and destroyed in reverse, so the port goes first, while the
  // pseudo-terminal and the application it works with still exist.
  TApplication application;
  TPtyPair pty;
  TzComPort port;
};

TEST_F(Port, OpensParkedAndCloses) {
  port.SetActive(true);
  ASSERT_TRUE(port.Active());
  ASSERT_NE(port.EventThread(), nullptr);
  EXPECT_TRUE(port.EventThread()->Parked()) << "no handler: the thread waits for nothing";
  // Starts at a value other than the expected one, so the 0 checked below must have been written
  // by GetCommMask.
  DWORD mask = 1;
  ASSERT_TRUE(GetCommMask(port.Handle(), &mask));
  EXPECT_EQ(mask, 0u);
  const HANDLE handle = port.Handle();
  port.SetActive(true);
  EXPECT_EQ(port.Handle(), handle) << "opening an open port does nothing";
  port.SetActive(false);
  ExpectReleased(port);
  // Closing a port that is already closed must do nothing and must not prevent the reopening that
  // follows.
  port.SetActive(false);
  port.Open();
  EXPECT_TRUE(port.Active()) << "a closed port opens again";
}

TEST_F(Port, SpeedReachesTheDeviceAtOpenAndAtOnceWhenChanged) {
  port.SetBaudRate(br1200);
  port.SetDataBits(db7);
  port.SetParity(paEven);
  // The signed -1 reaches the driver's unsigned field as 0xFFFFFFFF, which is checked at the end
  // of this test.
  port.Timeouts()->SetReadInterval(-1);
  port.SetActive(true);
  EXPECT_EQ(pty.Speed(), static_cast<speed_t>(B1200));
  port.SetBaudRate(br9600);
  EXPECT_EQ(pty.Speed(), static_cast<speed_t>(B9600));
  // No modem lines on a pseudo-terminal: no effect, no error.
  port.FlowControl()->SetDTR(dcDisable);
  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(GetCommTimeouts(port.Handle(), &timeouts));
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
}

TEST_F(Port, RateLinuxCannotExpress) {
  port.SetBaudRate(br14400);
  // The rate is refused only while the port is opening, after the setter has accepted it, so the
  // open has to undo what it had already acquired.
  const EComError at_open = CatchComError([&] { port.SetActive(true); });
  EXPECT_EQ(at_open.ErrorCode(), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(at_open.Message(), SysErrorMessage(EINVAL));
  ExpectReleased(port);

  port.SetBaudRate(br2400);
  port.SetActive(true);
  // On an open port the setter itself throws. Afterwards the property and the device disagree:
  // BaudRate() gives br56000 while the line still runs at 2400, and the port stays open.
  const EComError when_changed = CatchComError([&] { port.SetBaudRate(br56000); });
  EXPECT_EQ(when_changed.ErrorCode(), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(port.BaudRate(), br56000) << "the value is stored before the driver refuses it";
  EXPECT_TRUE(port.Active());
  EXPECT_EQ(pty.Speed(), static_cast<speed_t>(B2400));
}

TEST_F(Port, WriteStrReturnsAtOnceAndKeepsTheOrder) {
  port.SetActive(true);
  port.WriteStr("AT");
  port.WriteStr(std::string("Z\r"));   // a temporary: the bytes are copied
  const std::string big(200000, 'x');  // more than the pseudo-terminal holds
  port.WriteStr(big);
  EXPECT_TRUE(port.WritePending()) << "nobody reads yet, so the write is still under way";
  // The first four bytes join the two short writes, "AT" and "Z\r". Reading them before the big
  // block shows that queued writes keep their order.
  EXPECT_EQ(pty.Receive(4), "ATZ\r");
  EXPECT_EQ(pty.Receive(big.size()), big);
  // Wait only after the block has been received: this same thread is the reader, so waiting
  // earlier would be for a transfer that nobody drains.
  port.WaitForWrite();
  EXPECT_FALSE(port.WritePending());
}

TEST_F(Port, ReadStrDrainsExactlyWhatWaits) {
  port.SetActive(true);
  EXPECT_EQ(port.ReadStr(), "");
  EXPECT_FALSE(port.ReadPending()) << "nothing waiting: no transfer";
  // The explicit length 6 keeps the zero byte and the \xE9 after it; built from the literal alone,
  // the string would stop after "OK\r\n".
  pty.Send(std::string("OK\r\n\0\xE9", 6));
  // Bytes may arrive in pieces, and ReadStr takes only what is queued at that moment, so the test
  // waits for all six before reading once.
  ASSERT_TRUE(SpinUntil([&] { return port.InQueCount() == 6; }));
  EXPECT_EQ(port.ReadStr(), std::string("OK\r\n\0\xE9", 6));
  EXPECT_EQ(port.ReadStr(), "");
}

TEST_F(Port, ReadWaitsForItsBytesOrReportsATimeout) {
  // Four bytes are requested and two are sent, so the read cannot complete and ends when this
  // constant of 100 milliseconds runs out.
  port.Timeouts()->SetReadConstant(100);
  port.SetActive(true);
  char buffer[4] = {};
  pty.Send("ab");
  const EComError e = CatchComError([&] { port.Read(buffer, 4, true); });
  EXPECT_EQ(e.ErrorCode(), 0u);
  EXPECT_EQ(e.Message(), "Timeout");
  // A timeout does not discard what came in: the two bytes received are in the caller's buffer
  // although Read threw.
  EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST_F(Port, GuardsRefuseWithTheirMessages) {
  char byte = 0;
  // Code 0 marks an error raised by the port's own checks, as with the timeout, whereas a refusal
  // by the system carries its errno value.
  for (const auto& action : std::vector<std::function<void()>>{[&] { port.Read(&byte, 1, true); },
                                                               [&] { port.Write(&byte, 1, true); },
                                                               [&] { port.ModemStatus(); }}) {
    const EComError e = CatchComError(action);
    EXPECT_EQ(e.ErrorCode(), 0u);
    EXPECT_EQ(e.Message(), kClosedText);
  }
  // Without the closed-port guard, the driver query reports the invalid handle.
  EXPECT_EQ(CatchComError([&] { port.ReadStr(); }).ErrorCode(), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(CatchComError([&] { port.LineErrors(); }).ErrorCode(), static_cast<uint32_t>(EBADF));

  port.SetActive(true);
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { port.SetDeviceName("/dev/other"); }, [&] { port.SetSynchronizeEvents(false); },
           [&] { port.SetPriorityClass(pcHigh); }}) {
    const EComError e = CatchComError(action);
    EXPECT_EQ(e.ErrorCode(), 0u);
    EXPECT_EQ(e.Message(), kAlreadyOpenText);
  }
  // The refused setters must have changed nothing, so the name, the synchronizing flag and the
  // priority class still have their earlier values.
  EXPECT_EQ(port.DeviceName(), pty.Path());
  EXPECT_TRUE(port.SynchronizeEvents());
  EXPECT_EQ(port.PriorityClass(), pcDefault);
  port.SetDeviceName(pty.Path());  // the same value: no refusal
  EXPECT_TRUE(port.ModemStatus().Empty()) << "a pseudo-terminal has no modem lines";
  EXPECT_TRUE(port.LineErrors().Empty());
}

TEST_F(Port, MissingOrUnsuitableDevicesLeaveNothingOpen) {
  char file[] = "/tmp/ostrel-port-XXXXXX";
  // mkstemp creates a real, regular file. Only its name is needed, so the descriptor is closed at
  // once; opening it as a port then fails with ENOTTY because it is no terminal.
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  const struct {
    std::string name;
    int code;
  } rows[] = {{"/dev/ostrel-missing", ENOENT}, {"NUL", ENOENT}, {file, ENOTTY}, {"/tmp", EISDIR}};
  // Taken before the first attempt as the reference: with pcIdle requested, each failed open has
  // to leave the process at this class again.
  const DWORD priority = GetPriorityClass(GetCurrentProcess());
  port.SetPriorityClass(pcIdle);
  for (const auto& row : rows) {
    // Renaming is allowed in every round because a failed open leaves the port closed; an open
    // port would refuse it.
    port.SetDeviceName(row.name);
    const EComError e = CatchComError([&] { port.SetActive(true); });
    EXPECT_EQ(e.ErrorCode(), static_cast<uint32_t>(row.code)) << row.name;
    EXPECT_EQ(e.Message(), SysErrorMessage(static_cast<DWORD>(row.code))) << row.name;
    ExpectReleased(port);
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), priority) << "priority restored";
  }
  unlink(file);
}

TEST_F(Port, SecondPortOnTheSameDeviceIsBusy) {
  port.SetActive(true);
  TzComPort second(nullptr);
  second.SetDeviceName(pty.Path());
  EXPECT_EQ(CatchComError([&] { second.SetActive(true); }).ErrorCode(),
            static_cast<uint32_t>(EBUSY));
  ExpectReleased(second);
  // Closing the first port gives up its claim on the device, and the second then opens without
  // being set up again.
  port.SetActive(false);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
}

TEST_F(Port, OnErrorTurnsAFailureIntoTheSilentAbort) {
  TProbe probe(port);
  port.SetOnError(TComErrorEvent(&probe, &TProbe::Abort));
  port.SetDeviceName("/dev/ostrel-missing");
  EXPECT_THROW(port.SetActive(true), EAbort);
  port.SetDeviceName(pty.Path());
  char byte = 0;
  EXPECT_THROW(port.Read(&byte, 1, true), EAbort);
  // The handler saw both failures before they became EAbort: ENOENT from the open, then 0 from the
  // closed-port guard, since the failed open left the port closed.
  EXPECT_EQ(probe.error_codes, (std::vector<uint32_t>{ENOENT, 0}));
}

TEST_F(Port, ReadWriteNotificationsSurroundTheTransfer) {
  // Records each notification as text. Only the "before" entries show the wait flag, which tells a
  // transfer that waits from one that returns at once.
  struct TNotes : TObject {
    std::vector<std::string> seen;
    void Before(TObject*, const void*, int32_t length, bool wait) {
      seen.push_back("before " + std::to_string(length) + (wait ? " wait" : ""));
    }
    void After(TObject*, const void*, int32_t length, bool) {
      seen.push_back("after " + std::to_string(length));
    }
  } notes;
  port.SetBeforeWrite(TReadWriteEvent(&notes, &TNotes::Before));
  port.SetAfterWrite(TReadWriteEvent(&notes, &TNotes::After));
  port.SetBeforeRead(TReadWriteEvent(&notes, &TNotes::Before));
  port.SetAfterRead(TReadWriteEvent(&notes, &TNotes::After));
  port.SetActive(true);
  port.WriteStr("ATH\r");
  port.WriteStr("");
  EXPECT_EQ(port.ReadStr(), "");
  // Empty transfers are notified too: WriteStr("") gives the pair with length 0, and so does the
  // read that finds nothing. The writes carry no wait flag, while ReadStr does.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"before 4", "after 4", "before 0", "after 0",
                                                  "before 0 wait", "after 0"}));
}

TEST_F(Port, FloodOfIncomingBytesIsReadInOrder) {
  TProbe probe(port);
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetActive(true);
  std::string flood;
  // The pattern repeats every 64 characters, from '0' (0x30) to 'o' (0x6F), so bytes lost or
  // swapped within the flood show up in the final comparison.
  for (int i = 0; i < 300000; ++i) flood += static_cast<char>('0' + i % 64);
  // The flood is larger than a pseudo-terminal holds, so sending must run beside the message loop:
  // the handler that drains the port runs only while this thread handles messages.
  std::thread sender([&] { pty.Send(flood); });
  const bool all = ProcessUntil([&] { return probe.received.size() >= flood.size(); }, 60000);
  // Join before the assertion: ASSERT_TRUE returns from the test on failure, and destroying a
  // thread that is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(all) << probe.received.size();
  EXPECT_EQ(probe.received, flood);
}

}  // namespace
