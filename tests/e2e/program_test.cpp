// The program run as a user would run it, without a modem behind it.
#include <gtest/gtest.h>

#include "e2e/program_harness.h"

namespace {

using namespace std::chrono_literals;

TEST(Program, NothingToSendEndsAboutOneSecondAfterStart) {
  e2e::ProgramFolder folder;
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"0612345678"}, {"0812345678", "Bonjour"}, {"+33612345678", "Bonjour"},
      {"06\r\n123456", "Bonjour"}, {"0033\x7F" "612345678", "Bonjour"}};
  for (const auto& arguments : command_lines) {
    const auto result = e2e::Run(folder.Program(), arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_GE(result.elapsed, 900ms);
    EXPECT_LT(result.elapsed - result.stalled, 20s);
  }
}

TEST(Program, CloseRequestDuringTheFirstSecondEndsAtOnce) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    e2e::ProgramFolder folder;
    const auto ok = folder.Path() / "ok.txt";
    e2e::WriteFile(ok, "from an earlier run");
    e2e::WriteFile(folder.Ini(), "[OSTREL]\r\nPort=" + (folder.Path() / "no-modem").string() +
                                     "\r\nFichierOK=" + ok.string() + "\r\nFichierErreur=" +
                                     (folder.Path() / "erreur.txt").string() + "\r\nLOG=OUI\r\n");
    e2e::RunOptions options;
    options.signal_after_ms = 200;
    options.signal = signal;
    const auto result = e2e::Run(folder.Program(), {"0612345678", "Bonjour"}, options);
    EXPECT_EQ(result.exit_code, 0) << signal;
    // At once, not when the job's timer falls due 1 s after the start.
    ASSERT_TRUE(result.after_signal) << signal;
    EXPECT_LT(*result.after_signal - result.stalled_after_signal, 500ms) << signal;
    // The job never ran: nothing deleted, nothing written.
    EXPECT_EQ(e2e::ReadFileBytes(ok), "from an earlier run") << signal;
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "erreur.txt")) << signal;
    EXPECT_FALSE(std::filesystem::exists(folder.Log())) << signal;
  }
}

TEST(Program, AnyCommandLineEndsWithExitCodeZero) {
  e2e::ProgramFolder folder;
  // Linux takes at most 128 KiB in one argument, so the longest arguments
  // stop just below that.
  const size_t longest = 128 * 1024 - 1;
  std::vector<std::string> thousands(5000, "mot");
  thousands.insert(thousands.begin(), "0612345678");
  const std::vector<std::vector<std::string>> command_lines = {
      thousands,
      {"0612345678", std::string(longest, 'a')},
      {std::string(longest, '0'), "x"},
      {"06\xFF\xFE\x80\x81xx", "\xC3\x28 \xFF"},
      {"00\x01\x13\x41\x7F", "\x13\x41"},
      {"\t\r\n", "\x1B[2J"},
  };
  for (const auto& arguments : command_lines) {
    const auto result = e2e::Run(folder.Program(), arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments.size();
    EXPECT_EQ(result.signal, 0);
  }
}

TEST(Program, HelpAndVersionIntoAPipeNobodyReadsEndWithExitCodeZero) {
  e2e::ProgramFolder folder;
  e2e::RunOptions options;
  options.output_gone = true;
  for (const std::string argument : {"--help", "--version"}) {
    const auto result = e2e::Run(folder.Program(), {argument}, options);
    EXPECT_EQ(result.signal, 0) << argument;
    EXPECT_EQ(result.exit_code, 0) << argument;
  }
}

}  // namespace
