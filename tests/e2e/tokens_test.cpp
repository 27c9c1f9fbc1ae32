// The prepaid tokens over several calls of the built program.
#include <gtest/gtest.h>

#include "e2e/call_harness.h"

namespace {

using e2e::Call;
using e2e::kEnvoi;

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

}  // namespace
