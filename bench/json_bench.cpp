// Throughput of the JSON kit and base64 on host-line shaped input.
#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.h"
#include "base/json.h"

namespace {

// A "fetch"-like line: a few members and a large base64url body.
std::string hostLine(std::size_t bodyBytes) {
  const base::Bytes body(bodyBytes, 0x5a);
  base::json::Writer w;
  w.beginObject()
      .key("id")
      .number(42)
      .key("cmd")
      .string("fetch")
      .key("url")
      .string("http://node.example/path?q=1&r=2")
      .key("body")
      .string(base::encodeBase64URL(body))
      .endObject();
  return w.take();
}

void BM_ParseHostLine(benchmark::State& state) {
  const std::string line = hostLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(line));
  // The rate counts the encoded line, not the body: a 1 MiB body becomes about 1.4 million
  // base64url characters, plus the small members around it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseHostLine)->Arg(64)->Arg(1 << 20);

void BM_ParseManySmallValues(benchmark::State& state) {
  std::string doc = "[";
  for (int i = 0; i < 10000; ++i) doc += R"({"name":"n1","key":"abc","port":41641},)";
  // Each of the 10,000 elements ends in a comma, so the last one is overwritten to close the
  // array. This relies on the loop running at least once; otherwise the opening bracket would be
  // replaced.
  doc.back() = ']';
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseManySmallValues);

void BM_AppendString(benchmark::State& state) {
  // range(0): one byte in this many needs an escape (0: none).
  std::string text(1 << 20, 'a');
  // Zero must skip the loop, since a step of 0 would never advance. A step of 64 places 16,384
  // escapes in the 1 MiB text, a step of 4 places 262,144.
  if (state.range(0)) {
    for (std::size_t i = 0; i < text.size(); i += static_cast<std::size_t>(state.range(0))) {
      text[i] = '<';
    }
  }
  std::string out;
  for (auto _ : state) {
    // Appending would otherwise grow the output on every iteration; clearing keeps the capacity,
    // so later iterations needn't reallocate.
    out.clear();
    base::json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendString)->Arg(0)->Arg(64)->Arg(4);

void BM_DecodeBase64URL(benchmark::State& state) {
  const std::string text = base::encodeBase64URL(base::Bytes(1 << 20, 0xa5));
  for (auto _ : state) benchmark::DoNotOptimize(base::decodeBase64URL(text));
  // Counts base64 characters read, about 4/3 of the bytes decoded.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64URL);

}  // namespace
