// The host's outcomes kept until the database has them, and the host's id.

#include <gtest/gtest.h>

#include "queue/pg/reports.h"
#include "support/files.h"

namespace {

using queue::TVerdict;
using queue::pg::TKeptOutcome;
using queue::pg::TReportFolder;

TEST(KeptOutcomes, ReadBackAsWrittenWithControlCharactersEscaped) {
  const TKeptOutcome kept{"20270101-0000-ab", 42, {TVerdict::vUnknown, "r\nforged=1", "lost carrier", {"w1", "w2"}}};
  const std::string bytes = queue::pg::FormatKept(kept);
  EXPECT_EQ(bytes.find("\nforged"), std::string::npos);
  const auto back = queue::pg::ParseKept(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id, kept.Id);
  EXPECT_EQ(back->Claim, 42);
  EXPECT_EQ(back->Outcome.Verdict, TVerdict::vUnknown);
  EXPECT_EQ(back->Outcome.Cause, "lost carrier");
  EXPECT_EQ(back->Outcome.Warnings, (std::vector<std::string>{"w1", "w2"}));
}

TEST(KeptOutcomes, WhatIsNotOneIsRefused) {
  for (const char* bytes : {"", "ID=a\nCLAIM=1\n", "ID=a\nCLAIM=x\nVERDICT=sent\n", "ID=../a\nCLAIM=1\nVERDICT=sent\n",
                            "ID=a\nCLAIM=1\nVERDICT=maybe\n", "ID=a\nCLAIM=0\nVERDICT=sent\n", "junk\n"}) {
    EXPECT_FALSE(queue::pg::ParseKept(bytes)) << bytes;
  }
}

TEST(ReportFolder, KeepsUntilForgottenOldestClaimFirst) {
  support::TempDir temp;
  const TReportFolder folder(temp.File("reports"));
  ASSERT_EQ(folder.Keep({"b", 9, {TVerdict::vSent, "ok", "", {}}}), "");
  ASSERT_EQ(folder.Keep({"a", 3, {TVerdict::vRetry, "", "busy", {}}}), "");
  support::WriteFile(temp.File("reports/c.5.outcome"), "not one\n");
  const auto pending = folder.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Id, "a");
  EXPECT_EQ(pending[1].Id, "b");
  folder.Forget("a", 3);
  ASSERT_EQ(folder.Pending().size(), 1u);
  EXPECT_EQ(folder.Pending()[0].Id, "b");
}

TEST(HostId, TheConfiguredOneElseTheMachineId) {
  support::TempDir temp;
  support::WriteFile(temp.File("machine-id"), "0123456789abcdef\n");
  EXPECT_EQ(queue::pg::HostId("rack-2", temp.File("machine-id")), "rack-2");
  EXPECT_EQ(queue::pg::HostId("", temp.File("machine-id")), "0123456789abcdef");
  EXPECT_EQ(queue::pg::HostId("", temp.File("none")), "");
}

}  // namespace
