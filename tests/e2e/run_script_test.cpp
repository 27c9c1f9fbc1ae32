// The README's first command, scripts/run.sh, on the program this build made:
// its exit status follows the result files, and its clean-up never fails; a
// failure shows the program's own reason.
#include <gtest/gtest.h>

#include "e2e/program_harness.h"
#include "support/files.h"

namespace {

const std::filesystem::path kScript = OSTREL_SOURCE_DIR "/scripts/run.sh";

// Runs the script on this build, its folder for the call inside `temp`.
e2e::RunResult RunScript(const support::TempDir& temp, const std::vector<std::string>& arguments,
                         const std::string& port = "") {
  e2e::RunOptions options;
  options.environment = {"OSTREL_UI=none", "OSTREL_BUILD=" OSTREL_BINARY_DIR,
                         "TMPDIR=" + temp.Path().string()};
  if (!port.empty()) options.environment.push_back("OSTREL_PORT=" + port);
  return e2e::Run(kScript, arguments, options);
}

TEST(RunScript, ExitsZeroAfterASendOnTheVirtualModem) {
  support::TempDir temp;
  const auto run = RunScript(temp, {"0612345678", "Bonjour"});
  EXPECT_EQ(run.exit_code, 0) << run.standard_output << run.standard_error;
  EXPECT_NE(run.standard_output.find("result (ok.txt):\n"), std::string::npos)
      << run.standard_output;
  EXPECT_TRUE(run.standard_output.ends_with("\nsent\n")) << run.standard_output;
  EXPECT_EQ(run.standard_error, "");
}

TEST(RunScript, ExitsOneWhenTheMessageWasNotSent) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string port;  // "" for the virtual modem
    std::string said;  // part of what the program says on standard error
  } cases[] = {
      {"port that cannot be opened", {"0612345678", "Bonjour"}, "no-modem", "/no-modem: "},
      {"refused recipient", {"0812345678", "Bonjour"}, "", "\"0812345678\": the recipient must be"},
  };
  for (const auto& c : cases) {
    support::TempDir temp;
    const auto run = RunScript(temp, c.arguments, c.port.empty() ? "" : temp.File(c.port));
    EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.standard_output << run.standard_error;
    EXPECT_TRUE(run.standard_output.ends_with("\nnot sent\n"))
        << c.name << "\n" << run.standard_output;
    EXPECT_NE(run.standard_error.find(c.said), std::string::npos) << c.name << "\n"
                                                                  << run.standard_error;
  }
}

}  // namespace
