// Encoding and splitting a message of the longest length that is sent whole.

#include <benchmark/benchmark.h>

#include <string>

#include "sms/encoding.h"

namespace {

// Whole copies of the pattern are added until there are at least 160 bytes, then the surplus is
// cut: the 61-byte French pattern grows to 183 bytes and ends at 160. An empty pattern would loop
// for ever.
std::string TextOf160Characters(const std::string& pattern) {
  std::string text;
  while (text.size() < 160) text += pattern;
  text.resize(160);
  return text;
}

// DoNotOptimize keeps the compiler from dropping a result nobody reads.
void EncodeAndSplit(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    TTextParts parts = SplitText(EncodeText(text));
    benchmark::DoNotOptimize(parts);
  }
}

void BM_EncodeAndSplitFrenchText(benchmark::State& state) {
  EncodeAndSplit(state, TextOf160Characters("Rendez-vous \xE0 la gare \xE0 18h, "
                                            "pr\xE8s du caf\xE9 o\xF9 l'on s'est vus. "));
}
BENCHMARK(BM_EncodeAndSplitFrenchText);

void BM_EncodeAndSplitOnlyAcuteEs(benchmark::State& state) {
  EncodeAndSplit(state, std::string(160, '\xE9'));
}
BENCHMARK(BM_EncodeAndSplitOnlyAcuteEs);

}  // namespace

BENCHMARK_MAIN();
