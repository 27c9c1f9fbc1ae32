// Reading a large token store: 40 000 keys, about 1.4 MB, the list at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/registry_format.h"
#include "support/files.h"

namespace {

// The 40 000 keys are empty and the one value comes last, so a parser going from top to bottom
// passes every key before it meets the list.
std::string LargeStore() {
  std::string text = "REGEDIT4\r\n";
  for (int key = 0; key < 40000; ++key) {
    text += "\r\n[HKEY_CURRENT_USER\\Software\\K" + std::to_string(key) + "]\r\n";
  }
  return text + "\r\n[HKEY_CURRENT_USER\\Software\\NORVALE\\NvlSms]\r\n\"Jetons\"=\"T1/T2\"\r\n";
}

void BM_ParseLargeStore(benchmark::State& state) {
  // Built once before the loop, so that only parsing is timed.
  const std::string text = LargeStore();
  for (auto _ : state) {
    auto document = ParseRegistry(text);
    if (!document) state.SkipWithError("the store did not parse");
    benchmark::DoNotOptimize(document);
  }
  // Bytes over all iterations, from which the library works out a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLargeStore)->Unit(benchmark::kMillisecond);

// The whole read the dial step does: lock, read the file, parse, find the list.
void BM_ReadListFromLargeStore(benchmark::State& state) {
  support::TempDir folder;
  // Set before any registry object exists, so that the reads find the file written below.
  setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
  std::filesystem::create_directories(folder.Path() / "ostrel");
  support::WriteFile(folder.Path() / "ostrel" / "registry.reg", LargeStore());
  for (auto _ : state) {
    TRegIniFile registry("");
    const std::string list = registry.ReadString("Software\\NORVALE\\NvlSms", "Jetons", "");
    // Marks the run as failed, so that a read of the wrong text is not reported as a valid time.
    if (list != "T1/T2") state.SkipWithError("the list was not read");
    benchmark::DoNotOptimize(list);
  }
  // The library may call this function several times; each call sets the variable to its own
  // folder.
  unsetenv("XDG_CONFIG_HOME");
}
BENCHMARK(BM_ReadListFromLargeStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
