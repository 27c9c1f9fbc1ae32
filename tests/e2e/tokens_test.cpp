// The prepaid tokens over several calls of the built program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "e2e/call_harness.h"
#include "support/lock_holder.h"
#include "support/syslog_socket.h"

namespace {

using e2e::Call;
using e2e::kEnvoi;
using e2e::RunOptions;

const std::string kRecipient = "0612345678";

std::string Store(const Call& call) {
  return e2e::ReadFileBytes(std::filesystem::path(call.ConfigHome()) / "ostrel" / "registry.reg");
}

std::string WithList(const std::string& list) {
  return "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n\"Jetons\"=\"" + list +
         "\"\r\n";
}

TEST(Tokens, LifeCycleOverThreeCalls) {
  Call call({"--expect-id", "SMS2", "--token", "T1"});
  call.Send({kRecipient, "un"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_NE(call.Received().find("ATDT" + e2e::kPremium + "\r"), std::string::npos);
  EXPECT_EQ(Store(call), WithList("T1"));

  call.Restart({"--expect-id", "<T1>", "--token", "T2"});
  call.Send({kRecipient, "deux"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  EXPECT_NE(call.Received().find("ATDT" + e2e::kStandard + "\r<T1>" + kEnvoi), std::string::npos);
  EXPECT_NE(Store(call).find("\"Jetons\"=\"T2\""), std::string::npos);

  call.Restart({"--expect-id", "<T2>"});
  call.Send({kRecipient, "trois"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  // The list is used up: the value goes, the key stays.
  const std::string store = Store(call);
  EXPECT_EQ(store.find("Jetons"), std::string::npos);
  EXPECT_NE(store.find("[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]"), std::string::npos);
}

// The list in a store's text, as the store holds it in a plain string value.
std::vector<std::string> StoredTokens(const std::string& store) {
  const std::string value = "\"Jetons\"=\"";
  const size_t start = store.find(value);
  if (start == std::string::npos) return {};
  const size_t from = start + value.size();
  const std::string list = store.substr(from, store.find('"', from) - from);
  std::vector<std::string> tokens;
  for (size_t begin = 0;;) {
    const size_t slash = list.find('/', begin);
    tokens.push_back(list.substr(begin, slash - begin));
    if (slash == std::string::npos) return tokens;
    begin = slash + 1;
  }
}

// The identifier a call on the standard-rate number sent: the field after its dial.
std::string SentIdentifier(const Call& call) {
  const std::string received = call.Received();
  const std::string dial = "ATDT" + e2e::kStandard + "\r";
  const size_t start = received.find(dial);
  if (start == std::string::npos) return "";
  const size_t from = start + dial.size();
  return received.substr(from, received.find(kEnvoi, from) - from);
}

// Calls on eight modems at once, all on one store of eight tokens: each sends
// a token of its own and uses up just that one, wherever the others' changes
// have moved it in the list, and every token the server hands out is kept.
TEST(Tokens, CallsOnEightModemsAtOnceUseEightDifferentTokens) {
  constexpr int kCalls = 8;
  support::TempDir config;
  const auto folder = config.Path() / "ostrel";
  std::filesystem::create_directories(folder);
  std::string list;
  std::set<std::string> held_identifiers;
  std::vector<std::string> handed_out;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 1; i <= kCalls; ++i) {
    const std::string token = std::string("T").append(std::to_string(i));
    list += (list.empty() ? "" : "/") + token;
    held_identifiers.insert("<" + token + ">");
    handed_out.push_back(std::string("N").append(std::to_string(i)));
    calls.push_back(std::make_unique<Call>(std::vector<std::string>{"--token", handed_out.back()}));
    calls.back()->ShareConfigHome(config.Path().string());
  }
  e2e::WriteFile(folder / "registry.reg", WithList(list));

  std::vector<std::thread> runs;
  for (auto& call : calls) runs.emplace_back([&call] { call->Send({kRecipient, "Bonjour"}); });
  for (auto& run : runs) run.join();

  std::set<std::string> sent;
  for (const auto& call : calls) {
    EXPECT_EQ(call->Trace(), e2e::SuccessTrace(kRecipient, false));
    sent.insert(SentIdentifier(*call));
  }
  EXPECT_EQ(sent, held_identifiers);
  const std::string store = e2e::ReadFileBytes(folder / "registry.reg");
  std::vector<std::string> kept = StoredTokens(store);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, handed_out) << store;
  // The calls' reservations went with them.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"registry.reg", "registry.reg.lock"}));
}

// Two calls and one token: the first call holds it through a dial that
// lasts `dial_ms` and fails busy, leaving the token unused; the second
// starts once the first has dialled, and is run by `second_call`.
void WhileAnotherCallHoldsTheOnlyToken(int dial_ms, const std::function<void(Call&)>& second_call) {
  support::TempDir config;
  const auto folder = config.Path() / "ostrel";
  std::filesystem::create_directories(folder);
  e2e::WriteFile(folder / "registry.reg", WithList("T1"));
  Call first({"--expect-id", "<T1>", "--fail", "dial-busy", "--dial-delay", std::to_string(dial_ms)});
  Call second({"--expect-id", "<T1>"});
  first.ShareConfigHome(config.Path().string());
  second.ShareConfigHome(config.Path().string());
  std::thread run_first([&first] { first.Send({kRecipient, "un"}); });
  const auto dialled = [&first] {
    for (const std::string& event : first.ModemEvents()) {
      if (event.rfind("COMMAND dial", 0) == 0) return true;
    }
    return false;
  };
  const auto start = e2e::Clock::now();
  while (!dialled() && e2e::Since(start) < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(dialled());
  second_call(second);
  run_first.join();
  EXPECT_TRUE(std::filesystem::exists(first.Failed()));
}

// The trace of a call that the token store stopped at the dial step.
std::vector<std::string> StoppedByTheStore() {
  auto expected = e2e::TraceUntilDial();
  expected.resize(7);
  expected.insert(expected.end(), {"ERREUR: Une erreur est apparue pendant l'envoi du message",
                                   "Le port de communication est ferm\xE9", ""});
  return expected;
}

// A token held by a running call is no reason to pay the premium rate: the
// call waits for it, and sends it once the other call has given it back.
TEST(Tokens, ACallWaitsForTheTokenAnotherCallHoldsInsteadOfPayingThePremiumRate) {
  WhileAnotherCallHoldsTheOnlyToken(8000, [](Call& second) {
    second.Send({kRecipient, "deux"});
    EXPECT_EQ(second.Trace(), e2e::SuccessTrace(kRecipient, false));
    EXPECT_NE(second.Received().find("ATDT" + e2e::kStandard + "\r<T1>" + kEnvoi), std::string::npos);
    EXPECT_EQ(second.Received().find("ATDT" + e2e::kPremium), std::string::npos);
    EXPECT_EQ(Store(second).find("Jetons"), std::string::npos) << Store(second);
  });
}

// The second call begins to wait some 3 s after its start; the first holds
// the token for 12 s after that start at least.
TEST(Tokens, ACloseRequestEndsTheWaitForATokenAnotherCallHolds) {
  WhileAnotherCallHoldsTheOnlyToken(12000, [](Call& second) {
    support::TSyslogSocket syslog;
    RunOptions options;
    options.environment.push_back(syslog.Variable());
    options.signal_after_ms = 6000;
    second.Send({kRecipient, "deux"}, options);
    EXPECT_EQ(second.Trace(), StoppedByTheStore());
    EXPECT_EQ(second.Received().find("ATDT"), std::string::npos);
    const std::vector<std::string> log = syslog.Lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("waiting for a lease to end: the program is closing"), std::string::npos)
        << log[0];
    EXPECT_EQ(Store(second), WithList("T1"));
  });
}

// The server has taken the message sent with T1, and then the call cannot
// use T1 up: another program holds the store's lock until the call gives
// up, or the call is killed while it waits for that lock. The next call
// uses the spent token up and offers the next one; each goes exactly once.
class SpentToken : public testing::TestWithParam<bool> {};

TEST_P(SpentToken, IsUsedUpByTheNextCall) {
  const bool killed = GetParam();
  Call call({"--expect-id", "<T1>"});
  const auto folder = std::filesystem::path(call.ConfigHome()) / "ostrel";
  std::filesystem::create_directories(folder);
  e2e::WriteFile(folder / "registry.reg", WithList("T1/T2"));
  std::optional<support::TLockHolder> holder;
  std::optional<e2e::Clock::time_point> delivered;
  bool kill_sent = false;
  RunOptions options;
  options.watch = [&](pid_t pid) {
    const std::vector<std::string> events = call.ModemEvents();
    const auto count = [&](const std::string& event) {
      return std::count(events.begin(), events.end(), event);
    };
    // Once the identifier has come in, the call holds its token's lease.
    if (!holder && count("FIELD id <T1>") == 1) holder.emplace((folder / "registry.reg.lock").string());
    if (!delivered && count("PROMPT numero?") == 2) delivered = e2e::Clock::now();
    // The call then waits 10 s for the lock: 2 s into that wait it is killed.
    if (killed && delivered && !kill_sent && e2e::Since(*delivered) > std::chrono::seconds(2)) {
      kill(pid, SIGKILL);
      kill_sent = true;
    }
  };
  const e2e::RunResult first = call.Send({kRecipient, "un"}, options);
  ASSERT_TRUE(holder && holder->Held());
  ASSERT_TRUE(delivered);
  holder.reset();
  if (killed) {
    EXPECT_EQ(first.signal, SIGKILL);
  } else {
    EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  }
  EXPECT_EQ(Store(call), WithList("T1/T2"));

  call.Restart({"--expect-id", "<T2>"});
  call.Send({kRecipient, "deux"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  EXPECT_EQ(Store(call).find("Jetons"), std::string::npos) << Store(call);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"registry.reg", "registry.reg.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Tokens, SpentToken, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "CallKilledAfterDelivery" : "StoreLockGivenUp";
                         });

// A token is whatever the server puts between "<" and ">", line ends included.
TEST(Tokens, ATokenHoldingALineEndIsKeptWholeAndSentBack) {
  Call call({"--expect-id", "SMS2", "--token", "T1\r\nT2"});
  call.Send({kRecipient, "un"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_NE(Store(call).find("\"Jetons\"=hex(1):54,31,0d,0a,54,32,00\r\n"), std::string::npos)
      << Store(call);

  call.Restart({"--expect-id", "<T1\r\nT2>"});
  call.Send({kRecipient, "deux"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  EXPECT_NE(call.Received().find("ATDT" + e2e::kStandard + "\r<T1\r\nT2>" + kEnvoi),
            std::string::npos);
  EXPECT_EQ(Store(call).find("Jetons"), std::string::npos) << Store(call);
}

// A list another program wrote as an expandable string: its text, "%"
// signs and all, is the list; the rest is written back as a plain string.
TEST(Tokens, AListHeldAsAnExpandableStringIsUsedAsItStands) {
  Call call({"--expect-id", "<T1>"});
  const auto store = std::filesystem::path(call.ConfigHome()) / "ostrel" / "registry.reg";
  std::filesystem::create_directories(store.parent_path());
  e2e::WriteFile(store,
                 "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n"
                 "\"Jetons\"=hex(2):54,31,2f,25,48,4f,4d,45,25,00\r\n");  // T1/%HOME%
  call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient, false));
  EXPECT_NE(call.Received().find("ATDT" + e2e::kStandard + "\r<T1>" + kEnvoi), std::string::npos);
  EXPECT_EQ(Store(call), WithList("%HOME%"));
}

TEST(Tokens, FailureAfterTheFirstPartKeepsTheTokenAndTheNewOne) {
  Call call({"--expect-id", "<T3>", "--token", "T4", "--fail", "part2"});
  std::filesystem::create_directories(std::filesystem::path(call.ConfigHome()) / "ostrel");
  e2e::WriteFile(std::filesystem::path(call.ConfigHome()) / "ostrel" / "registry.reg",
                 WithList("T3"));
  call.Send({kRecipient, "Bonjour"});
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
  EXPECT_NE(Store(call).find("\"Jetons\"=\"T3/T4\""), std::string::npos);
}

TEST(Tokens, ANumberInPlaceOfTheListStopsTheCallBeforeDialling) {
  Call call;
  const auto store = std::filesystem::path(call.ConfigHome()) / "ostrel" / "registry.reg";
  std::filesystem::create_directories(store.parent_path());
  const std::string number =
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n\"Jetons\"=dword:0000002a\r\n";
  e2e::WriteFile(store, number);
  call.Send({kRecipient, "Bonjour"});
  const auto trace = call.Trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[trace.size() - 3], "ERREUR: Une erreur est apparue pendant l'envoi du message");
  EXPECT_EQ(call.Received().find("ATDT"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
  EXPECT_EQ(e2e::ReadFileBytes(store), number);
}

// Another program holds the store's lock for ever: the call does not wait
// for ever, and stops before dialling; the system log says why, once.
void ExpectStopAtAHeldLock(int signal_after_ms, const std::string& cause) {
  Call call;
  const auto folder = std::filesystem::path(call.ConfigHome()) / "ostrel";
  std::filesystem::create_directories(folder);
  e2e::WriteFile(folder / "registry.reg", WithList("T1"));
  support::TLockHolder holder((folder / "registry.reg.lock").string());
  ASSERT_TRUE(holder.Held());
  support::TSyslogSocket syslog;
  RunOptions options;
  options.environment.push_back(syslog.Variable());
  options.signal_after_ms = signal_after_ms;
  call.Send({kRecipient, "Bonjour"}, options);
  EXPECT_EQ(call.Trace(), StoppedByTheStore());
  EXPECT_EQ(call.Received().find("ATDT"), std::string::npos);
  const std::vector<std::string> log = syslog.Lines();
  ASSERT_EQ(log.size(), 1u);
  const size_t found = log[0].find("registry.reg.lock: " + cause);
  EXPECT_NE(found, std::string::npos) << log[0];
  EXPECT_EQ(found, log[0].rfind("registry.reg.lock: " + cause)) << log[0];
  EXPECT_EQ(log[0].find("T1"), std::string::npos) << log[0];
}

TEST(Tokens, AStoreLockHeldElsewhereStopsTheCallAfterTenSeconds) {
  ExpectStopAtAHeldLock(-1, "another program has held it for 10 s");
}

// The wait for the lock begins some 3 s after the start and gives up 10 s
// later: a signal at 8 s falls inside it even on a machine slow enough to
// begin the wait seconds late.
TEST(Tokens, ACloseRequestEndsTheWaitForAStoreLockHeldElsewhere) {
  ExpectStopAtAHeldLock(8000, "the program is closing");
}

// A store that is there but cannot be read: the call stops before dialling,
// so tokens the user holds never turn into a premium-rate call, and the file
// stays as it was.
struct TUnreadableStore {
  const char* name;
  std::string content;
  bool lock_is_a_folder = false;
  bool unreadable_mode = false;
};

void PrintTo(const TUnreadableStore& c, std::ostream* out) { *out << c.name; }

std::string LargeStore() {
  std::string text = WithList("T1");
  while (text.size() <= 16 * 1024 * 1024) text += "; " + std::string(1000, 'x') + "\r\n";
  return text;
}

class UnreadableStore : public testing::TestWithParam<TUnreadableStore> {};

TEST_P(UnreadableStore, StopsTheCallBeforeDialling) {
  const TUnreadableStore& c = GetParam();
  Call call({"--token", "T9"});
  const auto folder = std::filesystem::path(call.ConfigHome()) / "ostrel";
  const auto store = folder / "registry.reg";
  std::filesystem::create_directories(folder);
  e2e::WriteFile(store, c.content);
  if (c.lock_is_a_folder) std::filesystem::create_directory(folder / "registry.reg.lock");
  RunOptions options;
  if (c.unreadable_mode) {
    chmod(store.c_str(), 0);
    // Root reads any file: without these capabilities it obeys the mode.
    if (geteuid() == 0) {
      options.launcher = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                          "--bounding-set=-dac_override,-dac_read_search"};
    }
  }
  call.Send({kRecipient, "Bonjour"}, options);
  chmod(store.c_str(), 0600);
  EXPECT_EQ(call.Trace(), StoppedByTheStore());
  EXPECT_EQ(call.Received().find("ATDT"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
  EXPECT_EQ(e2e::ReadFileBytes(store), c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, UnreadableStore,
    testing::Values(
        TUnreadableStore{"Garbage", "garbage\r\n"},
        TUnreadableStore{"ByteOrderMark", "\xEF\xBB\xBF" + WithList("T1")},
        TUnreadableStore{"DuplicateValue", WithList("T1") + "\"jetons\"=\"T2\"\r\n"},
        TUnreadableStore{"LockPathIsAFolder", WithList("T1"), true},
        TUnreadableStore{"NoReadPermission", WithList("T1"), false, true},
        TUnreadableStore{"LargerThanSixteenMebibytes", LargeStore()}),
    [](const testing::TestParamInfo<TUnreadableStore>& info) { return info.param.name; });

}  // namespace
