// The run's report for other programs, and the outcome and exit status a call gives.
#include "app/outcome_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"

namespace {

TEST(OutcomeReport, EveryKeyOneLineEachValueEscaped) {
  TOutcomeReport report;
  report.Outcome = TRunOutcome::roUnknown;
  report.Step = "part2";
  report.Result = "01/01/2027 - 10:00:00 - Le message n'a pas pu \xEAtre envoy\xE9 au 06\r\n12";
  report.Causes = {"nothing came back from the server in time", "a\nb"};
  report.Warnings = {"the message has 179 characters: only the first 160 are sent",
                     "the server's character set lacks \"\xE2\x82\xAC\": sent as \".\""};
  EXPECT_EQ(OutcomeReportText(report),
            "OUTCOME=unknown\n"
            "STEP=part2\n"
            "RESULT=01/01/2027 - 10:00:00 - Le message n'a pas pu \xC3\xAAtre envoy\xC3\xA9 au "
            "06\\x0D\\x0A12\n"
            "CAUSE=nothing came back from the server in time\n"
            "CAUSE=a\\x0Ab\n"
            "WARNING=the message has 179 characters: only the first 160 are sent\n"
            "WARNING=the server's character set lacks \"\xE2\x82\xAC\": sent as \".\"\n");
}

TEST(OutcomeReport, WithoutResultLineTheKeyIsStillThere) {
  TOutcomeReport report;
  report.Outcome = TRunOutcome::roRefused;
  report.Step = kStepCommandLine;
  report.Causes = {"no message"};
  EXPECT_EQ(OutcomeReportText(report), "OUTCOME=refused\nSTEP=command-line\nRESULT=\nCAUSE=no message\n");
  EXPECT_EQ(OutcomeReportText({}), "OUTCOME=not-sent\nSTEP=start\nRESULT=\n");
}

// Written beside the name and renamed over it: what was there is replaced
// whole, a link as a link (its target untouched), and nothing else is left.
TEST(OutcomeReport, ReplacesTheNameWholeAndLeavesNothingBeside) {
  support::TempDir folder;
  const std::string path = folder.File("report");
  const std::string target = folder.File("target");
  TOutcomeReport report;
  report.Outcome = TRunOutcome::roSent;
  report.Step = "done";
  const std::string text = OutcomeReportText(report);

  EXPECT_EQ(WriteOutcomeReport(path, report).Local, "");
  EXPECT_EQ(support::ReadFileBytes(path), text);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);  // it names a recipient

  support::WriteFile(path, std::string(4096, 'x'));
  EXPECT_EQ(WriteOutcomeReport(path, report).Local, "");
  EXPECT_EQ(support::ReadFileBytes(path), text);

  std::filesystem::remove(path);
  support::WriteFile(target, "kept");
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(WriteOutcomeReport(path, report).Local, "");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(support::ReadFileBytes(path), text);
  EXPECT_EQ(support::ReadFileBytes(target), "kept");
  EXPECT_EQ(support::SortedNames(folder.Path()), (std::vector<std::string>{"report", "target"}));
}

TEST(OutcomeReport, ANameThatCannotBeReplacedSaysWhyAndLeavesNothing) {
  support::TempDir folder;
  std::filesystem::create_directory(folder.File("report"));
  EXPECT_NE(WriteOutcomeReport(folder.File("report"), {}).English, "");
  EXPECT_NE(WriteOutcomeReport(folder.File("missing/report"), {}).English, "");
  EXPECT_EQ(support::SortedNames(folder.Path()), std::vector<std::string>{"report"});
}

// Refused when the component refused before dialling; unknown from the
// first part on; a delivered message is sent whatever step it ended at.
TEST(RunOutcome, FromStateStepAndTheFirstPart) {
  const struct {
    TState state;
    TCallStep step;
    bool first_part_begun;
    TRunOutcome outcome;
    int exit_status;
  } cases[] = {
      {sError, csCheck, false, TRunOutcome::roRefused, 2},
      {sError, csPrepare, false, TRunOutcome::roNotSent, 1},
      {sError, csPort, false, TRunOutcome::roNotSent, 1},
      {sError, csRecipient, false, TRunOutcome::roNotSent, 1},
      {sError, csPart1, false, TRunOutcome::roNotSent, 1},
      {sError, csPart1, true, TRunOutcome::roUnknown, 3},
      {sError, csPart2, true, TRunOutcome::roUnknown, 3},
      {sSent, csDone, true, TRunOutcome::roSent, 0},
  };
  for (const auto& c : cases) {
    const TRunOutcome outcome = CallOutcome(c.state, c.step, c.first_part_begun);
    EXPECT_EQ(outcome, c.outcome) << CallStepName(c.step);
    EXPECT_EQ(ExitStatus(outcome, "1"), c.exit_status) << CallStepName(c.step);
    EXPECT_EQ(ExitStatus(outcome, nullptr), 0);
    EXPECT_EQ(ExitStatus(outcome, "yes"), 0);
  }
}

}  // namespace
