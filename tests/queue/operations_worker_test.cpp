// The worker's priority, expiry, hook, reload and device rules, on the real
// worker in fake time.

#include <fcntl.h>

#include "queue/census.h"
#include "queue/health.h"
#include "queue/worker_fixture.h"
#include "queue/worker_state.h"
#include "support/syslog_socket.h"

namespace {

using namespace std::chrono_literals;
using worker_fixture::kStart;
using worker_fixture::TFakeClock;

// Runs the worker inside the test's own process against a clock the test drives. Steps planned
// with At() and the end set with EndWhen() must be in place before Run(), which returns when the
// run is over.
class WorkerOperations : public worker_fixture::FakeTimeWorker {
 protected:
  // Each header must end with its own newline, because the one added after them makes the empty
  // line. "Priority: low\n" gives the To: line, the Priority: line, the empty line and the text.
  void DropWith(const std::string& name, const std::string& headers, const std::string& text) {
    std::ofstream(Folder("outgoing") / name) << "To: 0612345678\n" << headers << "\n" << text << "\n";
  }
  // In the order of the calls, so one comparison checks both which messages were dialled and in
  // what order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& call : Calls()) texts.push_back(call.Text);
    return texts;
  }
  // The state is the name of a folder: an expired message is looked up under "failed".
  std::string Filed(const std::string& state, const std::string& name) const {
    return support::ReadFileBytes(Folder(state) / name);
  }
};

TEST_F(WorkerOperations, HighPriorityGoesFirstAndLowLast) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  TFakeClock clock(kStart);
  // The low message has the first name and the high one the last, so going by name alone would
  // give the wrong order. The normal ones between them must keep theirs.
  clock.At(0s, [&] {
    DropWith("a", "Priority: low\n", "low");
    Drop("b", "normal 1");
    Drop("c", "normal 2");
    Drop("d", "normal 3");
    DropWith("e", "Priority: high\n", "high");
  });
  clock.EndWhen([&] { return Count("sent") == 5; });
  EXPECT_EQ(Run(clock), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"high", "normal 1", "normal 2", "normal 3", "low"}));
}

TEST_F(WorkerOperations, ExpiredMessageIsFiledExpiredAndNeverDialled) {
  Program("OUTCOME=not-sent\\nSTEP=dial\\nCAUSE=the modem answered BUSY\\n", 1);
  // A retry waits 600 seconds, well past the 100 after which "soon" expires, so its expiry comes
  // between its first call and its second.
  options_.Rules = {600, 5};
  TFakeClock clock(kStart);
  // The second at which the fake clock starts; the expiries are set round it: one second before
  // and 100 after.
  const std::time_t start = 1800000000;
  clock.At(0s, [&] {
    DropWith("past", "Expires: " + queue::IsoTime(start - 1) + "\n", "too late");
    // Dialled once, then its expiry comes before its retry.
    DropWith("soon", "Expires: " + queue::IsoTime(start + 100) + "\n", "soon");
    DropWith("bad", "Expires: tomorrow\n", "bad");
  });
  clock.EndWhen([&] { return Count("failed") == 3; });
  EXPECT_EQ(Run(clock), 0);
  // "past" and "bad" were filed without a call, and "soon" was dialled once and not again.
  EXPECT_EQ(Texts(), std::vector<std::string>{"soon"});
  const std::string past = Filed("failed", "past"), soon = Filed("failed", "soon");
  EXPECT_NE(past.find("\nOutcome: expired\n"), std::string::npos) << past;
  EXPECT_EQ(past.find("Attempts:"), std::string::npos) << past;
  EXPECT_NE(soon.find("\nOutcome: expired\n"), std::string::npos) << soon;
  EXPECT_NE(soon.find("\nAttempts: 1\n"), std::string::npos) << soon;
  // Filed at the second of its expiry, 100 after the start, and not when its retry would have come
  // at 600.
  EXPECT_NE(soon.find("\nFailed: " + queue::IsoTime(start + 100) + "\n"), std::string::npos) << soon;
  // An expiry that cannot be read fails the message; it is not taken as having none.
  EXPECT_NE(Filed("failed", "bad").find("the expiry is not an ISO 8601 date"), std::string::npos);
  // Three files lie in failed but two count as expired: the one with the bad date has another
  // outcome.
  EXPECT_EQ(queue::CountMessages(options_.Spool).Expired, 2);
}

// The hook of each state notes its environment in a file named by its state.
TEST_F(WorkerOperations, HookHearsOfEveryFilingWithItsEnvironment) {
  const std::string notes = temp_.File("notes");
  std::filesystem::create_directory(notes);
  options_.OnFiled = temp_.File("hook");
  // The read tests whether the hook is given any input. Two lines of errors and exit 4 show what
  // the log keeps, and that a failing hook does not stop the run.
  std::ofstream(options_.OnFiled) << "#!/bin/sh\nenv | grep -E '^OSTREL_(STATE|ID|RECIPIENT|FILE|RESULT|CAUSE)=' | sort > " << notes
                                  << "/$OSTREL_STATE.$OSTREL_ID\nread line && echo stdin is open\n"
                                     "echo \"first line\" >&2; echo second >&2; exit 4\n";
  std::filesystem::permissions(options_.OnFiled, std::filesystem::perms::owner_all);
  // Sent, then not sent (retry) and failed, then unknown: by the text of the call.
  std::ofstream(options_.Program) << "#!/bin/sh\ncase \"$2\" in\n"
                                     "sent*) printf 'OUTCOME=sent\\nSTEP=done\\nRESULT=ok line\\n' > \"$OSTREL_REPORT\"; exit 0;;\n"
                                     "busy*) printf 'OUTCOME=not-sent\\nSTEP=dial\\nCAUSE=busy\\033[2J\\n' > \"$OSTREL_REPORT\"; exit 1;;\n"
                                     "*) printf 'OUTCOME=unknown\\nSTEP=part1\\nCAUSE=silent\\n' > \"$OSTREL_REPORT\"; exit 3;;\n"
                                     "esac\n";
  std::filesystem::permissions(options_.Program, std::filesystem::perms::owner_all);
  // Two attempts, 10 seconds apart: the first busy call ends in a retry and the second in failed,
  // so one message gives the hook two different states.
  options_.Rules = {10, 2};
  TFakeClock clock(kStart);
  clock.At(0s, [&] {
    Drop("m-sent", "sent");
    Drop("m-busy", "busy");
    Drop("m-unknown", "unknown");
    DropWith("m-expired", "Expires: 2020-01-01T00:00:00+00:00\n", "expired");
  });
  // One sent, and three in failed: the busy, the unknown and the expired message.
  clock.EndWhen([&] { return Count("sent") + Count("failed") == 4; });
  // The worker runs in this process, so the variable set below reaches it; it has to be set before
  // Run().
  support::TSyslogSocket syslog;
  ::setenv("OSTREL_SYSLOG_SOCKET", syslog.Path().c_str(), 1);
  EXPECT_EQ(Run(clock), 0);
  ::unsetenv("OSTREL_SYSLOG_SOCKET");

  const auto env = [&](const std::string& name) { return support::ReadFileBytes(notes + "/" + name); };
  EXPECT_EQ(env("sent.m-sent"), "OSTREL_CAUSE=\nOSTREL_FILE=" + (Folder("sent") / "m-sent").string() +
                                    "\nOSTREL_ID=m-sent\nOSTREL_RECIPIENT=0612345678\nOSTREL_RESULT=ok line\n"
                                    "OSTREL_STATE=sent\n");
  // The program reported a real escape character; the hook gets it as the four visible characters
  // \x1B.
  EXPECT_NE(env("retry.m-busy").find("OSTREL_CAUSE=busy\\x1B[2J\n"), std::string::npos) << env("retry.m-busy");
  // On a retry the hook is given the file queued again in outgoing, under its old name.
  EXPECT_NE(env("retry.m-busy").find("OSTREL_FILE=" + (Folder("outgoing") / "m-busy").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env("failed.m-busy").find("OSTREL_STATE=failed\n"), std::string::npos);
  EXPECT_NE(env("unknown.m-unknown").find("OSTREL_CAUSE=silent\n"), std::string::npos);
  EXPECT_NE(env("expired.m-expired").find("OSTREL_CAUSE=it expired at "), std::string::npos);
  std::string lines;
  for (const auto& line : syslog.Lines()) lines += line + "\n";
  EXPECT_NE(lines.find("/dev/null: hook " + options_.OnFiled + " for m-sent (sent): exit 4: first line"),
            std::string::npos)
      << lines;
  // The hook's read found nothing, so its echo did not run.
  EXPECT_EQ(lines.find("stdin is open"), std::string::npos);
  // Of the hook's errors, just the first line goes to the log.
  EXPECT_EQ(lines.find("second"), std::string::npos);
}

TEST_F(WorkerOperations, ReloadGivesTheNextClaimTheNewAttempts) {
  Program("OUTCOME=not-sent\\nSTEP=dial\\n", 1);
  options_.ConfigPath = temp_.File("queue.conf");
  // Five attempts at first, so the message can end after three only if the second reload takes
  // effect.
  std::ofstream(options_.ConfigPath) << "[queue]\nRetryDelay=10\nAttempts=5\n";
  TFakeClock clock(kStart);
  clock.At(0s, [&] { Drop("m", "hello"); });
  // After the first call: a file that does not read changes nothing, then one that does.
  clock.At(5s, [&] {
    // One bad value makes the whole file void. RetryDelay is missing from it as well, and the
    // second call still comes after the 10 seconds in use.
    std::ofstream(options_.ConfigPath) << "[queue]\nAttempts=none\n";
    ::pthread_kill(::pthread_self(), SIGHUP);
  });
  // Falls between the second call at 10 and the third at 30, so the third is the first claim made
  // under the new limit, and the last.
  clock.At(20s, [&] {
    std::ofstream(options_.ConfigPath) << "[queue]\nRetryDelay=10\nAttempts=3\n";
    ::pthread_kill(::pthread_self(), SIGHUP);
  });
  clock.EndWhen([&] { return Count("failed") == 1; });
  // Without a log socket set here, the worker's lines are read from standard error. The capture
  // ends before the checks on them.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(clock), 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The waits are 10 and then 20 seconds: the delay doubles after the second failure, and neither
  // reload shifts it.
  EXPECT_EQ(CallTimes(1800000000), (std::vector<long>{0, 10, 30}));
  EXPECT_NE(Filed("failed", "m").find("\nAttempts: 3\n"), std::string::npos);
  EXPECT_NE(lines.find("configuration not reloaded, the values in use are kept: " + options_.ConfigPath +
                       ": Attempts=none: a number from 1 to 1000 is needed"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("configuration reloaded: RetryDelay=10 Attempts=3"), std::string::npos) << lines;
}

TEST_F(WorkerOperations, MissingDeviceClaimsNothingUntilItIsBack) {
  Program("OUTCOME=sent\\nSTEP=done\\n", 0);
  bool present = false;
  // The worker's device here is /dev/null, which does not go away, so its look is replaced. An
  // empty string means present; any other is the reason it is missing. The flag is held by
  // reference, so the step at 31 seconds changes the answer.
  options_.LookAtDevice = [&](const std::string&) {
    return present ? std::string() : std::string("device missing: No such file or directory");
  };
  TFakeClock clock(kStart);
  std::vector<queue::TWorkerState> seen;
  clock.At(1s, [&] { Drop("m", "hello"); });
  // Read from inside the run, while the message has been waiting for 29 seconds, because the state
  // changes once the worker ends.
  clock.At(30s, [&] { seen = queue::ReadWorkerStates(options_.Spool); });
  clock.At(31s, [&] { present = true; });
  clock.EndWhen([&] { return Count("sent") == 1; });
  EXPECT_EQ(Run(clock), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].State, "device-missing");
  // The time at which the device was first found missing, not that of the latest look.
  EXPECT_EQ(seen[0].Since, queue::IsoTime(1800000000));
  EXPECT_EQ(seen[0].Device, "/dev/null");
  // Looked at again within seconds once it is back.
  const auto times = CallTimes(1800000000);
  ASSERT_EQ(times.size(), 1u);
  // The message was there from second 1, so a call before 31 would mean that it was claimed
  // without a device. The upper bound is one interval between looks.
  EXPECT_GE(times[0], 31);
  EXPECT_LE(times[0], 31 + queue::TWorkerHealth::kLookWhileMissing);
  // Ended, the worker reads as stopped.
  const auto after = queue::ReadWorkerStates(options_.Spool);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].State, "stopped");
  // The count outlives the worker, though its state now reads as stopped.
  EXPECT_EQ(after[0].Sent, 1);
}

TEST_F(WorkerOperations, WorkerThatDiedReadsAsStoppedAndASecondOneOnItsDeviceIsRefused) {
  queue::TWorkerState state;
  state.Device = "/dev/ttyUSB0";
  state.State = "sending";
  state.MessageId = "m";
  {
    // Leaving this block closes the file with no last Write, as when a worker dies: what it wrote
    // still says "sending".
    queue::TWorkerStateFile file;
    ASSERT_EQ(file.Open(options_.Spool, state.Device), "");
    ASSERT_EQ(file.Write(state), "");
    const auto alive = queue::ReadWorkerStates(options_.Spool);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].State, "sending");
    // A worker in the middle of a call counts as ready.
    EXPECT_TRUE(alive[0].Ready());
    queue::TWorkerStateFile second;
    // Refused while the first is still open, even within one process; a second worker on the
    // device would dial over the first.
    EXPECT_NE(second.Open(options_.Spool, "/dev/ttyUSB0").find("another worker"), std::string::npos);
  }
  const auto dead = queue::ReadWorkerStates(options_.Spool);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].State, "stopped");
  // The message id is dropped in reading too, so that a dead worker does not seem to hold a
  // message.
  EXPECT_EQ(dead[0].MessageId, "");
  EXPECT_FALSE(dead[0].Ready());
}

}  // namespace
