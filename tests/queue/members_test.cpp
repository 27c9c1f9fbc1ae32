// Two members of the spool's group, as the package lays it out: the worker's
// user, and a user who queues and then, during the call, does what a member
// can to the message it dropped. Only root can run the two; elsewhere the
// test is skipped.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/program_harness.h"
#include "support/files.h"
#include "support/machine_stalls.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char kWorkerUser[] = "61001", kMember[] = "61002", kGroup[] = "61000";

using support::WaitUntil;

std::vector<std::string> As(const char* user, std::vector<std::string> command) {
  std::vector<std::string> arguments = {std::string("--reuid=") + user, std::string("--regid=") + user,
                                        std::string("--groups=") + kGroup};
  if (std::string(user) == kWorkerUser) arguments[1] = std::string("--regid=") + kGroup;
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename().string());
  }
  return names;
}

e2e::RunResult Member(const fs::path& folder, const std::string& script) {
  return e2e::Run("/usr/bin/setpriv", As(kMember, {"/bin/sh", "-c", "cd " + folder.string() + " && " + script}));
}

TEST(QueueMembers, WhatAnotherMemberDoesDuringTheCallChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: two users need root (setpriv)";
  support::TempDir temp;
  fs::permissions(temp.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path spool = temp.Path() / "spool", calls = temp.Path() / "calls", program = temp.Path() / "program";
  fs::create_directory(spool);
  fs::create_directory(calls);
  ASSERT_EQ(::chown(spool.c_str(), std::stoi(kWorkerUser), std::stoi(kGroup)), 0);
  ASSERT_EQ(::chown(calls.c_str(), std::stoi(kWorkerUser), std::stoi(kGroup)), 0);
  // The first call waits to be let go, and is not sent; the next is sent.
  std::ofstream(program) << "#!/bin/sh\necho \"$(printf %s \"$2\")\" >> " << calls / "log" << "\n"
                         << "if [ -e " << calls / "first" << " ]; then printf 'OUTCOME=sent\\nSTEP=done\\n' > "
                         << "\"$OSTREL_REPORT\"; exit 0; fi\ntouch " << calls / "first" << "\n"
                         << "while [ ! -e " << calls / "release" << " ]; do sleep 0.05; done\n"
                         << "printf 'OUTCOME=not-sent\\nSTEP=dial\\n' > \"$OSTREL_REPORT\"\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  e2e::ChildProcess worker("/usr/bin/setpriv",
                           As(kWorkerUser, {OSTREL_QUEUE_BINARY, "run", "--spool", spool.string(), "--config", "", "--port",
                                            "/dev/null", "--program", program.string(), "--retry-delay", "1"}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(spool / "work"); }, 10000));
  const auto dropped = Member(spool / "outgoing", "printf 'To: 0612345678\\n\\nhello\\n' > .m && mv .m m");
  ASSERT_EQ(dropped.exit_code, 0) << dropped.standard_error;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(calls / "first"); }, 10000));

  // The claim's files rewritten, linked to, and every name the message could
  // be queued again under taken, as far as the member may.
  Member(spool, "for f in work/*/*; do printf 'To: 0799999999\\n\\nrewritten\\n' > \"$f\"; done; "
                "for f in work/*/*; do ln \"$f\" " + temp.File("link") + "-$(basename $f); done; "
                "cd outgoing && mkdir m $(seq -f 'm-%g' 2 999)");
  std::ofstream(calls / "release").flush();

  const auto sent = [&] { return NamesIn(spool / "sent"); };
  ASSERT_TRUE(WaitUntil([&] { return sent().size() == 1; }, 20000)) << e2e::ReadFileBytes(calls / "log");
  const std::string name = sent()[0];
  const std::string filed = e2e::ReadFileBytes(spool / "sent" / name);
  EXPECT_EQ(filed.substr(0, 15), "To: 0612345678\n") << filed;
  EXPECT_EQ(filed.substr(filed.find("\n\n")), "\n\nhello\n") << filed;
  EXPECT_NE(filed.find("\nAttempts: 2\n"), std::string::npos) << filed;
  EXPECT_EQ(e2e::ReadFileBytes(calls / "log"), "hello\nhello\n");
  EXPECT_TRUE(NamesIn(spool / "work").empty());
}

}  // namespace
