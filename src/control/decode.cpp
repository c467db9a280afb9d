/*
 * Reads members of a parsed JSON record by name and converts them to the wanted kind. Each reader
 * first looks the member up and returns the zero value when it is absent; otherwise the conversion
 * decides, and its error goes back to the caller. Both forms of `object` share `asObject`, so they
 * accept the same kinds.
 */
#include "control/decode.h"

namespace control::decode {

namespace {

Result<Value> asObject(const Value& v) {
  if (v.isNull() || v.kind() == base::json::Kind::Object) return v;
  // Quotes at most the first 16 bytes of the value, which keeps the error short for a large input.
  return base::Error("json: cannot unmarshal " + std::string(v.raw().substr(0, 16)) +
                     " into an object");
}

}  // namespace

Result<Value> object(std::string_view raw) {
  auto v = base::json::parse(raw);
  if (!v) return v.error();
  return asObject(*v);
}

Result<Value> object(const Value& record, std::string_view name) {
  const Value* v = record.field(name);
  return v ? asObject(*v) : Value();
}

Result<std::string> text(const Value& record, std::string_view name) {
  const Value* v = record.field(name);
  return v ? base::json::toString(*v) : std::string();
}

Result<std::uint64_t> uint(const Value& record, std::string_view name) {
  const Value* v = record.field(name);
  return v ? base::json::toUint64(*v) : std::uint64_t{0};
}

// A member that is present but null gives the text "null", not an empty string, so the two cases
// can still be told apart.
std::string raw(const Value& record, std::string_view name) {
  const Value* v = record.field(name);
  return v ? std::string(v->raw()) : std::string();
}

}  // namespace control::decode
