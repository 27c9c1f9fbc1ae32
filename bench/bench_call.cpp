// One whole successful call on the virtual modem, by the built program and, for
// comparison, by ppp's `chat` with an equivalent script: the processor time,
// peak and private memory of the caller while it mostly waits, its start-up,
// and how long it takes to answer the modem beyond the pauses it keeps.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/call_harness.h"
#include "sms/encoding.h"
#include "support/xvfb_fixture.h"

namespace {

const std::string kRecipient = "0612345678";
const std::string kMessage(100, 'a');  // sent in two parts
const char kChat[] = "/usr/sbin/chat";

// Every send-and-wait pauses 100 ms once its answer is in, then its step
// pauses 500 ms after its success notification; the next step writes at once.
// A pause of N ms ends at the first tick count more than N past its start,
// so on a millisecond counter it lasts N + 1 ms at most.
constexpr long long kProgramPausesUs = (100 + 1 + 500 + 1) * 1000;
// The chat script keeps the same 600 ms as 60 pauses of 10 ms ("\p"), and
// chat itself waits 10 ms before each byte it sends.
constexpr long long kChatPausesUs = 600 * 1000;
constexpr int kChatPauses = 60;
constexpr long long kChatByteUs = 10 * 1000;
constexpr long long kNone = -1;

/// Processor time (user and system) of the children waited for so far, in seconds.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// The bytes a logged write put on the line: a command and its CR, a field
/// and its 0x13 0x41. `args` is the event's " KIND TEXT" or " STEP TEXT", the
/// text escaped as \xHH and \\.
long long WrittenBytes(const std::string& event, const std::string& args) {
  long long bytes = event == "COMMAND" ? 1 : 2;
  const size_t text = args.find(' ', 1);
  if (text == std::string::npos) return bytes;
  for (size_t i = text + 1; i < args.size(); ++i, ++bytes) {
    if (args[i] == '\\') i += i + 1 < args.size() && args[i + 1] == 'x' ? 3 : 1;
  }
  return bytes;
}

/// For each write of the caller (a command or a field) that follows an answer
/// of the modem (a result code or a prompt), the microseconds between them
/// beyond the caller's pauses and `per_byte_us` for each byte of the write,
/// from the modem's event log (which stamps a write once its last byte is in).
std::vector<long long> AnswerDelays(const std::string& log_path, long long pauses_us,
                                    long long per_byte_us = 0) {
  std::vector<long long> delays;
  long long answered = kNone;  // when the answer the next write follows was taken in
  std::istringstream lines(e2e::ReadFileBytes(log_path));
  long long us;
  std::string event;
  for (std::string args; lines >> us >> event && std::getline(lines, args);) {
    if (event == "RESULT" || event == "PROMPT") {
      // An answer before the caller wrote again ("Id?" after CONNECT: the
      // synchronisation step writes nothing) is only looked for once the
      // previous step's pauses are over.
      answered = answered == kNone ? us : std::max(answered + pauses_us, us);
    } else if ((event == "COMMAND" || event == "FIELD") && answered != kNone) {
      delays.push_back(us - answered - pauses_us - per_byte_us * WrittenBytes(event, args));
      answered = kNone;
    }
  }
  return delays;
}

/// What the kernel says of a running process: its name and its peak resident
/// memory (VmHWM, of the image it runs now; kilobytes).
struct TProcessStatus {
  std::string name;
  long peak_kb = 0;
};

TProcessStatus ReadStatus(pid_t pid) {
  TProcessStatus status;
  std::istringstream lines(e2e::ReadFileBytes("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Name:") fields >> status.name;
    if (key == "VmHWM:") fields >> status.peak_kb;
  }
  return status;
}

/// The memory only `pid` holds and has written (Private_Dirty of
/// /proc/PID/smaps_rollup; kilobytes): its heap, stacks and written data,
/// without the pages of files and libraries it shares with other processes.
long PrivateDirtyKb(pid_t pid) {
  std::istringstream lines(e2e::ReadFileBytes("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    long kb = 0;
    if (fields >> key >> kb && key == "Private_Dirty:") return kb;
  }
  return 0;
}

/// True when `pid` maps the window's toolkit.
bool MapsToolkit(pid_t pid) {
  return e2e::ReadFileBytes("/proc/" + std::to_string(pid) + "/maps").find("/libfltk") !=
         std::string::npos;
}

/// Processor time of the live threads of `pid` so far, in seconds (nanosecond
/// counts of the scheduler, where /proc/PID/stat counts in 10 ms ticks).
double ThreadsCpuSeconds(pid_t pid) {
  double seconds = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) seconds += on_cpu_ns / 1e9;
  }
  return seconds;
}

/// Samples a caller while it runs: the highest peak memory and private memory
/// seen while it runs its own image (a child reads as its parent until it
/// executes the program, and wait4's ru_maxrss keeps that figure), and its
/// processor time once the modem has received a first byte.
class TWatch {
 public:
  TWatch(std::string image, std::string record) : image_(std::move(image)), record_(std::move(record)) {}

  void Sample(pid_t pid) {
    const TProcessStatus status = ReadStatus(pid);
    if (status.name != image_) return;
    peak_kb_ = std::max(peak_kb_, status.peak_kb);
    private_kb_ = std::max(private_kb_, PrivateDirtyKb(pid));
    if (!toolkit_mapped_) toolkit_mapped_ = MapsToolkit(pid);
    std::error_code error;
    if (startup_cpu_ < 0 && std::filesystem::file_size(record_, error) > 0 && !error) {
      startup_cpu_ = ThreadsCpuSeconds(pid);
    }
  }

  long PeakKb() const { return peak_kb_; }
  long PrivateKb() const { return private_kb_; }
  /// True once the caller was seen with the window's toolkit mapped.
  bool ToolkitMapped() const { return toolkit_mapped_; }
  double StartupCpuSeconds() const { return startup_cpu_; }

 private:
  std::string image_;
  std::string record_;
  long peak_kb_ = 0;
  long private_kb_ = 0;
  bool toolkit_mapped_ = false;
  double startup_cpu_ = -1;
};

double Median(std::vector<long long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

/// The figures of the calls of one benchmark.
struct TCallFigures {
  double caller_cpu = 0, caller_wall = 0, modem_cpu = 0, modem_wall = 0, startup_cpu = 0;
  long peak_kb = 0, private_kb = 0;
  int calls = 0;
  std::vector<long long> delays;

  void Add(const TWatch& watch, double cpu, double wall) {
    ++calls;
    caller_cpu += cpu;
    caller_wall += wall;
    peak_kb = std::max(peak_kb, watch.PeakKb());
    private_kb = std::max(private_kb, watch.PrivateKb());
    startup_cpu += watch.StartupCpuSeconds();
  }

  void Report(benchmark::State& state) const {
    if (calls == 0) return;
    state.counters["cpu_pct"] = 100 * caller_cpu / caller_wall;
    state.counters["startup_cpu_ms"] = 1000 * startup_cpu / calls;
    state.counters["peak_rss_MB"] = peak_kb / 1024.0;
    state.counters["private_dirty_MB"] = private_kb / 1024.0;
    state.counters["modem_cpu_pct"] = 100 * modem_cpu / modem_wall;
    state.counters["delay_median_us"] = Median(delays);
    state.counters["delay_max_us"] = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    state.counters["delays"] = static_cast<double>(delays.size());
  }
};

/// Waits for the modem to end by itself after the call and counts its time.
bool ModemEnded(e2e::Call& call, e2e::Clock::time_point started, double cpu_before,
                TCallFigures& figures) {
  if (!call.Modem().Process().WaitExit(10000)) return false;
  figures.modem_wall += e2e::Since(started).count() / 1000.0;
  figures.modem_cpu += ChildrenCpuSeconds() - cpu_before;
  return true;
}

/// Whole calls by the program; with `window`, its window module sits beside
/// it (the call's copy of the program), and a call that showed no window is
/// no figure of one.
void WholeCall(benchmark::State& state, std::vector<std::string> environment, bool window = false) {
  TCallFigures figures;
  for (auto _ : state) {
    const auto modem_started = e2e::Clock::now();
    e2e::Call call;
    TWatch watch("ostrel", call.Record());
    const auto module = call.Folder().Path() / "ostrel-window.so";
    if (window) std::filesystem::copy_file(OSTREL_WINDOW_MODULE, module);
    e2e::RunOptions options;
    options.environment = environment;
    options.watch = [&](pid_t pid) { watch.Sample(pid); };
    const double cpu_before = ChildrenCpuSeconds();
    const auto result = call.Send({kRecipient, kMessage}, options);
    const double cpu_after = ChildrenCpuSeconds();
    if (!ModemEnded(call, modem_started, cpu_after, figures)) {
      return state.SkipWithError("the virtual modem did not end after the call");
    }
    if (call.Trace() != e2e::SuccessTrace(kRecipient)) return state.SkipWithError("the call did not succeed");
    if (window && !watch.ToolkitMapped()) return state.SkipWithError("the call showed no window");
    const double wall = result.elapsed.count() / 1000.0;
    state.SetIterationTime(wall);
    figures.Add(watch, cpu_after - cpu_before, wall);
    const auto delays = AnswerDelays(call.ModemLog(), kProgramPausesUs);
    figures.delays.insert(figures.delays.end(), delays.begin(), delays.end());
  }
  figures.Report(state);
}

void BM_WholeCall(benchmark::State& state) { WholeCall(state, {"OSTREL_UI=none"}); }
BENCHMARK(BM_WholeCall)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

void BM_WholeCallWithWindow(benchmark::State& state) {
  TXvfb server;
  if (std::string(OSTREL_WINDOW_MODULE).empty()) {
    return state.SkipWithError("this build has no window module");
  }
  if (!TXvfb::Installed() || !server.Start()) return state.SkipWithError("Xvfb is not available");
  WholeCall(state, {"OSTREL_UI=window", "DISPLAY=" + server.Display()}, true);
}
BENCHMARK(BM_WholeCallWithWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/// `chat`'s script for the same dialogue: each send after the same 600 ms of
/// pauses as the program's, the line held for about as long, fields ended by
/// the ENVOI key (^S A). `chat` itself waits 10 ms before each byte it sends.
std::vector<std::string> ChatScript() {
  std::string pause;
  for (int i = 0; i < kChatPauses; ++i) pause += "\\p";
  const TTextParts parts = SplitText(EncodeText(kMessage));
  std::vector<std::string> script = {"ABORT", "BUSY", "ABORT", "NO DIAL", "ABORT", "NO CARRIER",
                                     "ABORT", "ERROR", "ABORT", "VOICE",
                                     "", "\\dATZ",
                                     "OK", pause + "ATE0Q0X4&C1&D2",
                                     "OK", pause + "ATDT" + e2e::kPremium,
                                     "CONNECT", pause + "\\c",
                                     "Id?", pause + "SMS2^SA\\c",
                                     "numero?", pause + kRecipient + "^SA\\c",
                                     "message?", pause + parts.first + "^SA\\c",
                                     "suite?", pause + parts.second + "^SA\\c"};
  // The program holds the line 15 s after "Id?", about 12.5 s after this last prompt.
  std::string hold = pause;
  for (int i = 0; i < 12; ++i) hold += "\\d";
  for (int i = 0; i < 50; ++i) hold += "\\p";
  script.insert(script.end(), {"numero?", hold + "\\c"});
  return script;
}

/// Runs `chat` on the modem's device, watched; its exit status, or -1.
int RunChat(const std::string& device, const std::vector<std::string>& script, TWatch& watch) {
  std::vector<std::string> words = {kChat, "-t", "60"};
  words.insert(words.end(), script.begin(), script.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    execv(kChat, argv.data());
    _exit(127);
  }
  if (child < 0) return -1;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    watch.Sample(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChatCall(benchmark::State& state) {
  if (access(kChat, X_OK) != 0) return state.SkipWithError("chat is not installed (Debian package ppp)");
  TCallFigures figures;
  for (auto _ : state) {
    const auto modem_started = e2e::Clock::now();
    e2e::Call call;
    TWatch watch("chat", call.Record());
    const double cpu_before = ChildrenCpuSeconds();
    const auto started = e2e::Clock::now();
    const int status = RunChat(call.Modem().DevicePath(), ChatScript(), watch);
    const double wall = e2e::Since(started).count() / 1000.0;
    const double cpu_after = ChildrenCpuSeconds();
    if (!ModemEnded(call, modem_started, cpu_after, figures)) {
      return state.SkipWithError("the virtual modem did not end after the call");
    }
    if (status != 0) return state.SkipWithError("chat did not succeed");
    state.SetIterationTime(wall);
    figures.Add(watch, cpu_after - cpu_before, wall);
    const auto delays = AnswerDelays(call.ModemLog(), kChatPausesUs, kChatByteUs);
    figures.delays.insert(figures.delays.end(), delays.begin(), delays.end());
  }
  figures.Report(state);
}

void BM_ChatCall(benchmark::State& state) { ChatCall(state); }
BENCHMARK(BM_ChatCall)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
