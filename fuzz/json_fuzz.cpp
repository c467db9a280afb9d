// Parses arbitrary bytes; on success checks the invariants callers rely on:
// raw() is the input less outer white space, every decoded string survives a
// write and a second parse, and the decoders fail or succeed without harm.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void walk(const base::json::Value& v) {
  (void)base::json::toInt64(v);
  (void)base::json::toUint64(v);
  (void)base::json::toString(v);
  (void)base::json::toBool(v);
  if (v.kind() == base::json::Kind::String) {
    std::string out;
    base::json::appendString(out, v.string());
    auto again = base::json::parse(out);
    check(again.ok() && again->string() == v.string());
  }
  for (const auto& item : v.items()) walk(item);
  for (const auto& m : v.members()) {
    check(v.field(m.name) != nullptr && v.member(m.name) != nullptr);
    walk(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::json::parse(text);
  if (!v.ok()) return 0;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  check(v->raw() == text.substr(first, last - first + 1));
  walk(*v);
  return 0;
}
