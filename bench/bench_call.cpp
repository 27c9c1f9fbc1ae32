// One whole successful call of the built program through the virtual modem:
// the processor time the program and the modem use while they mostly wait, and
// how long the program takes to answer the modem beyond the pauses it keeps.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/call_harness.h"

namespace {

const std::string kRecipient = "0612345678";
const std::string kMessage(100, 'a');  // sent in two parts

// Every send-and-wait pauses 100 ms once its answer is in, then its step
// pauses 500 ms after its success notification; the next step writes at once.
// A pause of N ms ends at the first tick count more than N past its start,
// so on a millisecond counter it lasts N + 1 ms at least.
constexpr long long kPrescribedMs = (100 + 1) + (500 + 1);
constexpr long long kNone = -1;

/// Processor time (user and system) of the children waited for so far, in seconds.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// For each write of the program (a command or a field) that follows an answer
/// of the modem (a result code or a prompt), the milliseconds between them
/// beyond the prescribed pauses. The log stamps whole milliseconds, so each
/// figure is accurate to within 1 ms.
std::vector<long long> AnswerDelays(const std::string& logPath) {
  std::vector<long long> delays;
  long long answered = kNone;  // when the answer the next write follows was taken in
  std::istringstream lines(e2e::ReadFileBytes(logPath));
  long long ms;
  std::string event;
  for (std::string rest; lines >> ms >> event && std::getline(lines, rest);) {
    if (event == "RESULT" || event == "PROMPT") {
      // An answer before the program wrote again ("Id?" after CONNECT: the
      // synchronisation step writes nothing) is only looked for once the
      // previous step's pauses are over.
      answered = answered == kNone ? ms : std::max(answered + kPrescribedMs, ms);
    } else if ((event == "COMMAND" || event == "FIELD") && answered != kNone) {
      delays.push_back(ms - answered - kPrescribedMs);
      answered = kNone;
    }
  }
  return delays;
}

double Median(std::vector<long long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

void BM_WholeCall(benchmark::State& state) {
  double programCpu = 0, programWall = 0, modemCpu = 0, modemWall = 0;
  std::vector<long long> delays;
  for (auto _ : state) {
    const auto modemStart = e2e::Clock::now();
    e2e::Call call;
    const double cpuBefore = ChildrenCpuSeconds();
    const auto result = call.Send({kRecipient, kMessage});
    const double cpuAfterProgram = ChildrenCpuSeconds();
    // The modem ends by itself once the program has released the line.
    if (!call.Modem().Process().WaitExit(10000)) {
      state.SkipWithError("the virtual modem did not end after the call");
      return;
    }
    modemWall += e2e::Since(modemStart).count() / 1000.0;
    if (call.Trace() != e2e::SuccessTrace(kRecipient)) {
      state.SkipWithError("the call did not succeed");
      return;
    }
    const double wall = result.elapsed.count() / 1000.0;
    state.SetIterationTime(wall);
    programWall += wall;
    programCpu += cpuAfterProgram - cpuBefore;
    modemCpu += ChildrenCpuSeconds() - cpuAfterProgram;
    const auto callDelays = AnswerDelays(call.ModemLog());
    delays.insert(delays.end(), callDelays.begin(), callDelays.end());
  }
  state.counters["program_cpu_pct"] = 100 * programCpu / programWall;
  state.counters["modem_cpu_pct"] = 100 * modemCpu / modemWall;
  state.counters["delay_median_ms"] = Median(delays);
  state.counters["delay_max_ms"] =
      delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  state.counters["delays"] = static_cast<double>(delays.size());
}
BENCHMARK(BM_WholeCall)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
