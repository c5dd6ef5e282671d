/*
 * Times fp::JsonQuote on one short, mostly plain string.
 */
#include <benchmark/benchmark.h>

#include "core/strings.h"

static void BM_JsonQuote(benchmark::State& state) {
  std::string s(256, 'a');
  // JSON forbids raw newlines in strings, so this byte needs escaping.
  s[10] = '\n';
  for (auto _ : state) benchmark::DoNotOptimize(fp::JsonQuote(s));
}
BENCHMARK(BM_JsonQuote);

BENCHMARK_MAIN();
