// JSON by the system's conventions.
//
// Reading: `parse` builds a tree of Values that remember their exact bytes
// (`raw`), so values that travel on "as received" keep every byte. Records are
// read with `field` (names compared without regard to letter case, the last
// duplicate wins); maps with `member` (exact names, the last duplicate wins).
// The `to*` decoders are strict in the way the protocols need: integers must
// be written without fraction or exponent, and null leaves a value unset.
//
// Writing: `Writer` emits compact JSON; members appear in the order written
// (callers write maps in ascending byte order of their names), and strings
// escape <, > and & as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Deeper nesting than this fails to parse (keeps recursion bounded).
inline constexpr int kMaxDepth = 1000;

struct Member;

class Value {
 public:
  Value() = default;  // a null value with empty raw text

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  // The value's bytes exactly as they stood in the parsed text.
  std::string_view raw() const;

  bool boolean() const { return bool_; }       // Kind::Bool
  const std::string& string() const;           // Kind::String, decoded
  const std::vector<Value>& items() const;     // Kind::Array
  const std::vector<Member>& members() const;  // Kind::Object, in order

  // Record lookup: the last member whose name equals `name` without regard to
  // letter case; nullptr when there is none or this is not an object.
  const Value* field(std::string_view name) const;

  // Map lookup: the last member named exactly `name`.
  const Value* member(std::string_view name) const;

 private:
  friend class Parser;
  // Decoded text or children, present only for strings, arrays and objects
  // so that a number, a boolean or null costs no more than this object.
  struct Node;
  std::shared_ptr<const std::string> doc_;  // the whole parsed text, shared
  std::shared_ptr<const Node> node_;
  std::uint32_t begin_ = 0, end_ = 0;  // raw() within *doc_
  Kind kind_ = Kind::Null;
  bool bool_ = false;
};

struct Member {
  std::string name;
  Value value;
};

// Parses exactly one JSON value (white space around it allowed). Invalid UTF-8
// inside strings is replaced by U+FFFD, as the host's own encoder does. Texts
// of 4 GiB or more are refused.
Result<Value> parse(std::string_view text);

// Decoders of one value. Null decodes to the type's zero value.
Result<std::int64_t> toInt64(const Value& v);
Result<std::uint64_t> toUint64(const Value& v);
Result<std::string> toString(const Value& v);
Result<bool> toBool(const Value& v);

// A required text member: a JSON string of at least one character. Null,
// another type, the empty string and absence (nullptr) all give nullopt.
std::optional<std::string> text(const Value* v);

// Case-insensitive member-name comparison as the record decoder uses it.
bool namesMatch(std::string_view a, std::string_view b);

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& number(std::int64_t n);
  Writer& number(std::uint64_t n);
  Writer& number(int n) { return number(static_cast<std::int64_t>(n)); }
  Writer& boolean(bool b);
  Writer& null();
  // Already-encoded JSON, written byte for byte.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal (quotes included).
void appendString(std::string& out, std::string_view s);

}  // namespace base::json
