// The window module as the built program loads it: the two meet only through
// the module's factory, a run that shows no window maps no toolkit or X11
// library, and a module that is missing or broken, or needs a library that is
// not there, is said in one line on a terminal while the call goes on as if
// there were no display.

#include "platform/classlib/window_module.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/call_harness.h"
#include "support/broken_elf.h"
#include "support/command_output.h"
#include "support/pty_pair.h"
#include "support/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kRecipient = "0612345678";
const std::string kModule = OSTREL_WINDOW_MODULE;
const std::string kNoWindowLine = "ostrel: no window: ";
const char* const kWindowLibraries[] = {"libfltk", "libX11", "libxcb", "libfontconfig",
                                        "libfreetype"};

// `bytes` with every `from` replaced by `to`, of the same length.
std::string Replaced(std::string bytes, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size()) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

/// The process running `program`, found by its executable; 0 when none.
pid_t ProcessOf(const std::filesystem::path& program) {
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == wanted) return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return 0;
}

/// The libraries of `kWindowLibraries` that process `pid` maps.
std::vector<std::string> WindowLibrariesMapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  std::vector<std::string> mapped;
  for (const char* library : kWindowLibraries) {
    if (text.find(std::string("/") + library) != std::string::npos) mapped.push_back(library);
  }
  return mapped;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// What a pseudo-terminal showed while the program wrote its standard error
// there; the test holds the device open so nothing is lost between runs.
class TerminalCapture {
 public:
  TerminalCapture() : device_(open(pty_.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    reader_ = std::async(std::launch::async, [this] {
      std::string shown;
      while (!stop_) shown += pty_.Receive(1 << 16, 100);
      return shown + pty_.Receive(1 << 16, 200);
    });
  }
  ~TerminalCapture() {
    if (reader_.valid()) Stop();
    close(device_);
  }

  /// Runs the program with its standard error on the terminal.
  std::vector<std::string> Launcher() const {
    return {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + pty_.Path()};
  }
  std::string Stop() {
    stop_ = true;
    return reader_.get();
  }

 private:
  TPtyPair pty_;
  int device_;
  std::atomic<bool> stop_{false};
  std::future<std::string> reader_;
};

// A name that the C or C++ library owns rather than the project: one of the
// standard library's, which the linker exports where the program holds a
// copy; a library's data copied into the program (versioned); a sanitizer's hook.
bool IsLibraryName(const std::string& name) {
  if (name.find('@') != std::string::npos) return true;
  for (const char* prefix :
       {"std::", "typeinfo for std::", "typeinfo name for std::", "vtable for std::",
        "VTT for std::", "__asan_", "__lsan_", "__ubsan_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

/// The project's own names among the dynamic symbols that `file` defines.
std::vector<std::string> OwnExports(const std::string& file) {
  std::istringstream lines(CommandOutput("nm -D -C --defined-only '" + file + "' 2>&1"));
  std::vector<std::string> own;
  for (std::string line; std::getline(lines, line);) {
    // "VALUE TYPE NAME"; the name may hold spaces.
    const size_t type = line.find(' ');
    const std::string name = type == std::string::npos ? line : line.substr(type + 3);
    if (!IsLibraryName(name)) own.push_back(name);
  }
  return own;
}

// The seam by symbol: the program exports nothing of its own, so the module
// can reach none of it but through the host its factory is handed, and the
// module exports its factory alone.
TEST(WindowModuleSeam, TheProgramExportsNothingOfItsOwnAndTheModuleItsFactoryAlone) {
  ASSERT_FALSE(CommandOutput("command -v nm").empty()) << "nm (binutils) is not installed";
  EXPECT_EQ(OwnExports(OSTREL_BINARY), std::vector<std::string>{});
  if (kModule.empty()) GTEST_SKIP() << "this build has no window module";
  EXPECT_EQ(OwnExports(kModule), std::vector<std::string>{kWindowModuleFactory});
}

struct BrokenModule {
  std::string name;
  std::string bytes;  // none: no module beside the program
  std::string problem;
  bool present = true;
};

void PrintTo(const BrokenModule& module, std::ostream* out) { *out << module.name; }

std::vector<BrokenModule> BrokenModules() {
  if (kModule.empty()) return {};
  const std::string whole = e2e::ReadFileBytes(kModule);
  std::vector<BrokenModule> modules = {
      {"Missing", "", "No such file or directory", false},
      {"MissingLibrary",
       Replaced(whole, std::string("libfltk.so.1.3\0", 15), std::string("libfltq.so.1.3\0", 15)),
       "libfltq.so.1.3: cannot open shared object file"},
      {"WithoutTheFactory",
       Replaced(whole, "OstrelCreateWindowFrontEnd", "OstrelCreateWindowFrontEnX"),
       "no OstrelCreateWindowFrontEnd"},
      {"NeedingWhatItsLibrariesLack", Replaced(whole, "XInternAtom", "XInternAtoq"),
       "undefined symbol: XInternAtoq"},
  };
  for (auto& broken : support::BrokenElfFiles(whole)) {
    modules.push_back({broken.name, broken.bytes, broken.problem});
  }
  return modules;
}

class BrokenWindowModule : public testing::TestWithParam<BrokenModule> {
 protected:
  void SetUp() override {
    if (!SharedXvfb()) GTEST_SKIP() << "Xvfb is not available";
  }

  // A quick call that the window would show; the module beside the program is the broken one.
  e2e::RunResult Send(e2e::Call& call, const std::vector<std::string>& launcher) {
    if (GetParam().present) {
      e2e::WriteFile(call.Folder().Path() / "ostrel-window.so", GetParam().bytes);
    }
    e2e::RunOptions options;
    options.environment = {"OSTREL_UI=window"};
    options.launcher = launcher;
    return call.Send({kRecipient, "Bonjour"}, options);
  }

  static void ExpectTheCallWentOn(const e2e::Call& call, const e2e::RunResult& result) {
    EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal;
    EXPECT_NE(
        e2e::ReadFileBytes(call.Failed()).find("n'a pas pu \xEAtre envoy\xE9 au " + kRecipient),
        std::string::npos);
    EXPECT_TRUE(call.HungUp());
  }
};

TEST_P(BrokenWindowModule, IsSaidInOneLineOnATerminalAndTheCallGoesOn) {
  e2e::Call call({"--fail", "dial-busy"});
  TerminalCapture terminal;
  const e2e::RunResult result = Send(call, terminal.Launcher());
  const std::string shown = terminal.Stop();
  ExpectTheCallWentOn(call, result);
  EXPECT_EQ(Count(shown, kNoWindowLine), 1u) << shown;
  const size_t line = shown.find(kNoWindowLine);
  ASSERT_NE(line, std::string::npos);
  const std::string said = shown.substr(line, shown.find('\n', line) - line);
  EXPECT_NE(said.find(GetParam().problem), std::string::npos) << said;
}

TEST_P(BrokenWindowModule, IsNotSaidWhenStandardErrorIsNoTerminal) {
  e2e::Call call({"--fail", "dial-busy"});
  const e2e::RunResult result = Send(call, {});
  ExpectTheCallWentOn(call, result);
  EXPECT_EQ(result.standard_error.find(kNoWindowLine), std::string::npos) << result.standard_error;
}

INSTANTIATE_TEST_SUITE_P(Modules, BrokenWindowModule, testing::ValuesIn(BrokenModules()),
                         [](const testing::TestParamInfo<BrokenModule>& info) {
                           return info.param.name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BrokenWindowModule);

struct FrontEndCase {
  const char* name;
  std::vector<std::string> environment;
  bool display;  // a private X server is there and DISPLAY names it
  bool maps_toolkit;
};

void PrintTo(const FrontEndCase& row, std::ostream* out) { *out << row.name; }

class WindowLibraries : public testing::TestWithParam<FrontEndCase> {};

// During a call that waits for a server that never answers, the program's
// mappings are read; a close then ends the call.
TEST_P(WindowLibraries, AreMappedOnlyWhenAWindowIsToBeShown) {
  const FrontEndCase& row = GetParam();
  if (row.maps_toolkit && kModule.empty()) GTEST_SKIP() << "this build has no window module";
  if (row.display && !SharedXvfb()) GTEST_SKIP() << "Xvfb is not available";
  e2e::Call call({"--fail", "sync"});
  if (!kModule.empty())
    std::filesystem::copy_file(kModule, call.Folder().Path() / "ostrel-window.so");
  e2e::RunOptions options;
  options.environment = row.environment;
  if (!row.display)
    options.environment.insert(options.environment.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  options.limit = 120s;
  auto run = std::async(std::launch::async, [&] {
    return call.Send({kRecipient, "Bonjour"}, options);
  });

  const auto start = e2e::Clock::now();
  bool waiting = false;
  while (!waiting && e2e::Since(start) < 90s && run.wait_for(50ms) != std::future_status::ready) {
    for (const auto& event : call.ModemEvents())
      waiting = waiting || event.rfind("FAIL sync", 0) == 0;
  }
  const pid_t pid = ProcessOf(call.Folder().Program());
  ASSERT_TRUE(waiting && pid > 0) << "the call did not reach the server's wait";
  const std::vector<std::string> mapped = WindowLibrariesMapped(pid);
  kill(pid, SIGTERM);
  const e2e::RunResult result = run.get();

  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  if (row.maps_toolkit) {
    EXPECT_FALSE(mapped.empty());
  } else {
    EXPECT_TRUE(mapped.empty()) << testing::PrintToString(mapped);
  }
  EXPECT_NE(e2e::ReadFileBytes(call.Failed()).find("n'a pas pu"), std::string::npos);
  EXPECT_TRUE(call.HungUp());
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnds, WindowLibraries,
    testing::Values(FrontEndCase{"NoDisplay", {}, false, false},
                    FrontEndCase{"NoneOnADisplay", {"OSTREL_UI=none"}, true, false},
                    FrontEndCase{"TerminalOnADisplay", {"OSTREL_UI=terminal"}, true, false},
                    FrontEndCase{"WindowOnADisplay", {}, true, true},
                    FrontEndCase{"WindowWithTheDisplayUnreachable",
                                 {"OSTREL_UI=window", "DISPLAY=:65000"},
                                 false,
                                 true}),
    [](const testing::TestParamInfo<FrontEndCase>& info) { return std::string(info.param.name); });

}  // namespace
