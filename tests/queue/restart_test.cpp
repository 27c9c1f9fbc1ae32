// A worker started again while the call of the worker before it still runs:
// the built ostrel-queue, its calls a small program that holds "the modem"
// until the test lets it go.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/program_harness.h"
#include "support/files.h"
#include "support/machine_stalls.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;

using support::WaitUntil;

TEST(QueueRestart, WorkerStartedAgainWaitsForItsModemsOrphanedCall) {
  support::TempDir temp;
  const fs::path spool = temp.Path() / "spool", program = temp.Path() / "program";
  const std::string log = temp.File("calls"), release = temp.File("release");
  fs::create_directory(spool);
  std::ofstream(program) << "#!/bin/sh\necho \"start $(printf %s \"$2\")\" >> " << log << "\n"
                         << "while [ ! -e " << release << " ]; do sleep 0.05; done\n"
                         << "echo \"end $(printf %s \"$2\")\" >> " << log << "\n"
                         << "printf 'OUTCOME=sent\\nSTEP=done\\n' > \"$OSTREL_REPORT\"\n";
  fs::permissions(program, fs::perms::owner_all);
  const auto add = [&](const std::string& text) {
    return e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", spool.string(), "0612345678", text}).exit_code;
  };
  const std::vector<std::string> run = {"run", "--spool", spool.string(), "--config", "", "--port", "/dev/null", "--program",
                                        program.string()};
  ASSERT_EQ(add("one"), 0);
  auto first = std::make_unique<e2e::ChildProcess>(OSTREL_QUEUE_BINARY, run);
  ASSERT_TRUE(WaitUntil([&] { return e2e::ReadFileBytes(log) == "start one\n"; }, 20000));
  // The worker dies; its call goes on, holding the modem.
  ::kill(first->Pid(), SIGKILL);
  first->WaitExit(5000);
  ASSERT_EQ(add("two"), 0);
  auto second = std::make_unique<e2e::ChildProcess>(OSTREL_QUEUE_BINARY, run);
  // Past the second a message found at start waits, and the claim's own.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(e2e::ReadFileBytes(log), "start one\n");
  std::ofstream(release).flush();
  const auto sent = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(spool / "sent")) count += entry.path().filename().string()[0] != '.';
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return sent() == 2; }, 20000)) << e2e::ReadFileBytes(log);
  EXPECT_EQ(e2e::ReadFileBytes(log), "start one\nend one\nstart two\nend two\n");
}

}  // namespace
