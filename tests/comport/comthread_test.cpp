// The event thread: handlers on the main thread, parking and waking, the
// dispatch order, closing from every state, and a device that goes away.

#include "comport/comthread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "port_probe.h"
#include "support/pty_pair.h"

namespace {

// Collects the messages the application would show, so a test can check them. It keeps only a
// reference, so the list must outlive it.
class TRecordingFrontEnd : public TFrontEnd {
 public:
  explicit TRecordingFrontEnd(std::vector<std::string>& shown) : shown_(shown) {}
  void ShowException(const std::string& message) override { shown_.push_back(message); }

 private:
  std::vector<std::string>& shown_;
};

// A port whose event set a test can fill, to dispatch events a
// pseudo-terminal cannot produce.
class TDispatchPort : public TzComPort {
 public:
  using TzComPort::TzComPort;
  // DispatchEvents works from this set, so filling it by hand replaces the wait that would
  // normally supply the events.
  void SetEventSet(DWORD events) { event_set_ = events; }
};

DWORD MaskOf(const TzCustomComPort& port) {
  // An impossible starting value: if the query fails, the result matches none of the expected
  // masks, not even 0.
  DWORD mask = 0xDEAD;
  GetCommMask(port.Handle(), &mask);
  return mask;
}

// Adds user and system time over all threads of the process, so a spinning event thread shows up
// even while the main thread sleeps.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class EventThread : public ::testing::Test {
 protected:
  EventThread()
      : application(std::make_unique<TRecordingFrontEnd>(shown)), port(nullptr), probe(port) {
    port.SetDeviceName(pty.Path());
  }

  // Declared before the application, whose front end refers to it, so it is built earlier and
  // destroyed later.
  std::vector<std::string> shown;
  TApplication application;
  TPtyPair pty;
  TDispatchPort port;
  TProbe probe;
};

TEST_F(EventThread, RxCharRunsOnTheMainThreadOnlyWhileItHandlesMessages) {
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetActive(true);
  pty.Send("CONNECT 1200\r\n");
  // Gives the event thread time to notice the bytes. Sleeping handles no messages, so a
  // synchronized handler cannot run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(probe.calls.empty()) << "no message handled yet";
  // The text may arrive over several events, so the condition looks at what has accumulated and
  // not at the number of calls.
  ASSERT_TRUE(ProcessUntil([&] { return probe.received == "CONNECT 1200\r\n"; }));
  EXPECT_TRUE(probe.on_main_thread);
}

TEST_F(EventThread, WithoutSynchronizingHandlersRunOnTheEventThread) {
  port.SetSynchronizeEvents(false);
  // Written by the event thread and polled by the main thread, hence atomic.
  std::atomic<bool> called{false};
  struct TOnThread : TObject {
    std::atomic<bool>* called;
    bool on_main = true;
    void RxChar(TObject*) {
      // Stored before the atomic flag is set, so a thread that sees the flag also sees this value.
      on_main = Application->IsMainThread();
      *called = true;
    }
  } handler;
  handler.called = &called;
  port.SetOnRxChar(TNotifyEvent(&handler, &TOnThread::RxChar));
  port.SetActive(true);
  pty.Send("x");
  // SpinUntil handles no messages, so success also shows that the handler did not need the message
  // loop.
  ASSERT_TRUE(SpinUntil([&] { return called.load(); }));
  port.SetActive(false);
  EXPECT_FALSE(handler.on_main);
}

TEST_F(EventThread, AssigningAndClearingHandlersWakesAndParksTheThread) {
  port.SetActive(true);
  // The same thread object is watched throughout: changing handlers parks and wakes it but does
  // not replace it while the port stays open.
  TThread* thread = port.EventThread();
  EXPECT_TRUE(thread->Parked());
  EXPECT_EQ(MaskOf(port), 0u);

  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  EXPECT_EQ(MaskOf(port), EV_RXCHAR);
  // The request changes within the setter call and is checked directly, while Parked follows when
  // the thread gets there and has to be polled.
  EXPECT_FALSE(thread->ParkRequested());
  ASSERT_TRUE(SpinUntil([&] { return !thread->Parked(); }));

  port.SetOnTxEmpty(TNotifyEvent(&probe, &TProbe::TxEmpty));
  EXPECT_EQ(MaskOf(port), EV_RXCHAR | EV_TXEMPTY);
  port.SetOnTxEmpty(TNotifyEvent(&probe, &TProbe::TxEmpty));  // the same handler: no change
  EXPECT_EQ(MaskOf(port), EV_RXCHAR | EV_TXEMPTY);

  // An empty event removes a handler. The mask falls to 0 and parking is requested once neither of
  // the two is left.
  port.SetOnRxChar(TNotifyEvent());
  port.SetOnTxEmpty(TNotifyEvent());
  EXPECT_TRUE(thread->ParkRequested());
  EXPECT_EQ(MaskOf(port), 0u);
  ASSERT_TRUE(SpinUntil([&] { return thread->Parked(); }));
  EXPECT_TRUE(probe.calls.empty());
}

TEST_F(EventThread, EventsOfOneWaitAreDispatchedInTableOrder) {
  port.SetOnTxEmpty(TNotifyEvent(&probe, &TProbe::TxEmpty));
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetOnBreak(TNotifyEvent(&probe, &TProbe::Break));
  port.SetActive(true);
  // EV_CTS has no handler and is passed over. The handlers were assigned in another order than the
  // calls expected below, so the order comes from the table.
  port.SetEventSet(EV_TXEMPTY | EV_RXCHAR | EV_BREAK | EV_CTS);
  port.DispatchEvents();
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"Break", "RxChar", "TxEmpty"}));
}

TEST_F(EventThread, AnExceptionFromAHandlerIsShownAndEndsThatDispatch) {
  probe.throw_on_break = true;
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetOnBreak(TNotifyEvent(&probe, &TProbe::Break));
  port.SetActive(true);
  port.SetEventSet(EV_BREAK | EV_RXCHAR);
  port.DispatchEvents();
  // RxChar was in the same set but comes after Break, so the exception kept it from being called.
  // The exception does not reach the caller; its message goes to the front end.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"Break"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"coupure"}));
}

TEST_F(EventThread, ClosesFromEveryThreadStateWithoutDeadLock) {
  // Parked: no handler.
  port.SetActive(true);
  port.SetActive(false);
  EXPECT_EQ(port.EventThread(), nullptr);

  // Waiting: a handler and nothing arriving.
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetActive(true);
  ASSERT_TRUE(SpinUntil([&] { return !port.EventThread()->Parked(); }));
  // Not being parked only shows that the thread has left its parking place; the short sleep lets
  // it settle into the wait this case is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  port.SetActive(false);
  EXPECT_TRUE(probe.calls.empty());

  // Blocked in a synchronized dispatch: the main thread handles no message
  // until the close, which still runs the dispatch that was waiting.
  port.SetActive(true);
  pty.Send("RING\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(probe.calls.empty());
  port.SetActive(false);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"RxChar"}));
  EXPECT_EQ(probe.received, "") << "the close purged the input before it stopped the thread";
  EXPECT_FALSE(port.Active());
}

TEST_F(EventThread, OtherEndClosedDuringAWaitNeitherSpinsNorDispatches) {
  port.SetOnRxChar(TNotifyEvent(&probe, &TProbe::RxChar));
  port.SetActive(true);
  pty.Send("OK\r\n");
  ASSERT_TRUE(ProcessUntil([&] { return probe.received == "OK\r\n"; }));
  pty.CloseMaster();
  ASSERT_TRUE(SpinUntil([&] { return port.EventThread()->Parked(); }))
      << "a failed wait parks the thread";
  // The measured stretch lasts about 0.7 seconds, 500 ms asleep and 200 ms handling messages. A
  // thread spinning throughout would use far more than the 0.25 seconds allowed.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The condition never holds, so this handles messages for the full 200 ms and would run any
  // dispatch still waiting, which the call count below would reveal.
  ProcessUntil([] { return false; }, 200);
  const double used = ProcessCpuSeconds() - before;
  EXPECT_LT(used, 0.25) << "the event thread must not spin";
  EXPECT_EQ(probe.calls.size(), 1u) << "no stale event dispatched";
  EXPECT_THROW(port.ReadStr(), EComError) << "the device is gone";
  // Closing must still work when the device is gone, although reading from it throws.
  port.SetActive(false);
  EXPECT_FALSE(port.Active());
}

}  // namespace
