// The record and size texts on the console's hot paths: an offer is written for every file
// sent and parsed for every text message received; sizes are written for every frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "format/FileExtension.h"
#include "format/NumberCulture.h"
#include "format/Utf8.h"
#include "format/ZelkDictionary.h"

namespace {

// Building the record and converting the size to text are timed together with ToString, since all
// three happen for each offer.
void BM_WriteOffer(benchmark::State& state) {
  const std::string name = "quarterly report 2024 (final).pdf";
  for (auto _ : state) {
    const ft::ZelkDictionary offer("Name", name, "Size", std::to_string(123456789));
    benchmark::DoNotOptimize(offer.ToString());
  }
}
BENCHMARK(BM_WriteOffer);

// The same record shape with a name full of brackets, bars and plus signs. The size is a ready
// literal here, so the difference from BM_WriteOffer is not purely the cost of escaping.
void BM_WriteOfferNeedingEscapes(benchmark::State& state) {
  const std::string name = "c++ [+draft+] |{+notes+}|.txt";
  for (auto _ : state) {
    const ft::ZelkDictionary offer("Name", name, "Size", "2048");
    benchmark::DoNotOptimize(offer.ToString());
  }
}
BENCHMARK(BM_WriteOfferNeedingEscapes);

void BM_ParseOffer(benchmark::State& state) {
  // Written once outside the loop, so that only parsing and the lookup of "Size" are timed.
  const std::string text =
      ft::ZelkDictionary("Name", "quarterly report 2024 (final).pdf", "Size", "123456789")
          .ToString();
  for (auto _ : state) {
    const ft::ZelkDictionary offer{std::string_view(text)};
    benchmark::DoNotOptimize(offer.Item("Size"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOffer);

void BM_ParsePlainMessage(benchmark::State& state) {
  // The length comes from the Arg values below, 64 and 4096, which shows how the cost grows for
  // text that holds no record.
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ft::ZelkDictionary::ToList(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlainMessage)->Arg(64)->Arg(4096);

// The size changes with each call (1, 10, 37, 118), so the timing covers many magnitudes instead
// of one constant input.
void BM_FileSize(benchmark::State& state) {
  std::int64_t size = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ft::FileExtension::FileSize(size, ft::NumberCulture::Invariant()));
    size = size * 3 + 7;
    if (size < 0) size = 1;
  }
}
BENCHMARK(BM_FileSize);

// Plain ASCII is already valid UTF-8, so this times the case where nothing needs replacing.
void BM_ToValidUtf8(benchmark::State& state) {
  const std::string text(1024, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ft::ToValidUtf8(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToValidUtf8);

}  // namespace

BENCHMARK_MAIN();
