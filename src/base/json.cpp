// JSON reading and writing.
//
// The parser is a recursive descent over one shared copy of the document;
// every Value records its offsets in that copy, so raw() costs nothing and
// keeps white space and escapes exactly as received. Depth is counted so that
// recursion stays within kMaxDepth frames whatever the input.
#include "base/json.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/utf8.h"

namespace base::json {

struct Value::Node {
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;

  // What values without a node (numbers, booleans, null) show.
  static const Node& none() {
    static const Node empty;
    return empty;
  }
};

std::string_view Value::raw() const {
  if (!doc_) return {};
  return std::string_view(*doc_).substr(begin_, end_ - begin_);
}

const std::string& Value::string() const { return (node_ ? *node_ : Node::none()).string; }
const std::vector<Value>& Value::items() const { return (node_ ? *node_ : Node::none()).items; }
const std::vector<Member>& Value::members() const {
  return (node_ ? *node_ : Node::none()).members;
}

const Value* Value::field(std::string_view name) const {
  const auto& all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (namesMatch(it->name, name)) return &it->value;
  }
  return nullptr;
}

const Value* Value::member(std::string_view name) const {
  const auto& all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

namespace {

// Bytes that stand for themselves inside a string on input: printable ASCII
// other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainIn = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Bytes written unchanged on output: as above, less the HTML-sensitive ones.
constexpr std::array<bool, 256> kPlainOut = [] {
  std::array<bool, 256> t = kPlainIn;
  t['<'] = t['>'] = t['&'] = false;
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte for an error message: 'x', or '\xNN' when it would not print.
std::string describe(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 15], '\''};
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text)
      : doc_(std::make_shared<const std::string>(text)), s_(*doc_) {}

  Result<Value> run() {
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Error("json: text too long");
    }
    Value v;
    skipSpace();
    if (!value(v)) return err_;
    skipSpace();
    if (pos_ < s_.size()) {
      invalid("after top-level value");
      return err_;
    }
    return v;
  }

 private:
  bool fail(std::string text) {
    err_ = Error("json: " + std::move(text));
    return false;
  }
  bool endOfInput() { return fail("unexpected end of input"); }
  bool invalid(const char* context) {
    return fail("invalid character " + describe(s_[pos_]) + " " + context + " at offset " +
                std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }

  void start(Value& v, Kind k) {
    v.kind_ = k;
    v.doc_ = doc_;
    v.begin_ = static_cast<std::uint32_t>(pos_);
  }

  // The node of a string, array or object being read.
  Value::Node& node(Value& v) {
    auto n = std::make_shared<Value::Node>();
    Value::Node& ref = *n;
    v.node_ = std::move(n);
    return ref;
  }

  bool value(Value& v) {
    if (atEnd()) return endOfInput();
    switch (s_[pos_]) {
      case '{':
        return object(v);
      case '[':
        return array(v);
      case '"':
        start(v, Kind::String);
        if (!string(node(v).string)) return false;
        break;
      case 't':
        start(v, Kind::Bool);
        v.bool_ = true;
        if (!literal("true")) return false;
        break;
      case 'f':
        start(v, Kind::Bool);
        if (!literal("false")) return false;
        break;
      case 'n':
        start(v, Kind::Null);
        if (!literal("null")) return false;
        break;
      default:
        if (s_[pos_] != '-' && !isDigit(s_[pos_])) return invalid("looking for beginning of value");
        start(v, Kind::Number);
        if (!number()) return false;
    }
    v.end_ = static_cast<std::uint32_t>(pos_);
    return true;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (atEnd()) return endOfInput();
      if (s_[pos_] != c)
        return fail("invalid character " + describe(s_[pos_]) + " in literal " + std::string(word) +
                    " at offset " + std::to_string(pos_));
      ++pos_;
    }
    return true;
  }

  bool digits() {
    if (atEnd()) return endOfInput();
    if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (s_[pos_] == '-') ++pos_;
    if (atEnd()) return endOfInput();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // The four hexadecimal digits from `at` on; pos_ ends after them, or on the
  // offending byte.
  bool hex4(std::size_t at, char32_t& r) {
    r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      pos_ = at + k;
      if (atEnd()) return endOfInput();
      const int h = hexValue(s_[pos_]);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(h);
    }
    pos_ = at + 4;
    return true;
  }

  // A low surrogate escape at pos_, consumed only when it is one.
  bool lowSurrogate(char32_t& low) {
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    char32_t r = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hexValue(s_[pos_ + k]);
      if (h < 0) return false;  // reported when the escape is read on its own
      r = (r << 4) | static_cast<char32_t>(h);
    }
    if (r < 0xDC00 || r > 0xDFFF) return false;
    low = r;
    pos_ += 6;
    return true;
  }

  bool escape(std::string& out) {
    ++pos_;  // the backslash
    if (atEnd()) return endOfInput();
    const char c = s_[pos_];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r;
        if (!hex4(pos_ + 1, r)) return false;
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low;
          r = lowSurrogate(low) ? 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)
                                : utf8::kReplacement;
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          r = utf8::kReplacement;
        }
        utf8::append(out, r);
        return true;
      }
      default:
        return invalid("in string escape code");
    }
    ++pos_;
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size() && kPlainIn[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      out.append(s_, run, pos_ - run);
      if (atEnd()) return endOfInput();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return invalid("in string literal");
      char32_t r;
      if (const std::size_t n = utf8::decode(s_, pos_, r)) {
        out.append(s_, pos_, n);
        pos_ += n;
      } else {
        utf8::append(out, utf8::kReplacement);
        ++pos_;
      }
    }
  }

  bool enter() {
    if (++depth_ > kMaxDepth) {
      return fail("nesting too deep at offset " + std::to_string(pos_));
    }
    ++pos_;  // the opening bracket
    skipSpace();
    return atEnd() ? endOfInput() : true;
  }

  bool array(Value& v) {
    start(v, Kind::Array);
    auto& items = node(v).items;
    if (!enter()) return false;
    if (s_[pos_] != ']') {
      for (;;) {
        if (!value(items.emplace_back())) return false;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (s_[pos_] == ']') break;
        if (s_[pos_] != ',') return invalid("after array element");
        ++pos_;
        skipSpace();
      }
    }
    return leave(v);
  }

  bool object(Value& v) {
    start(v, Kind::Object);
    auto& members = node(v).members;
    if (!enter()) return false;
    if (s_[pos_] != '}') {
      for (;;) {
        if (atEnd()) return endOfInput();
        if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
        Member& m = members.emplace_back();
        if (!string(m.name)) return false;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (s_[pos_] != ':') return invalid("after object key");
        ++pos_;
        skipSpace();
        if (!value(m.value)) return false;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (s_[pos_] == '}') break;
        if (s_[pos_] != ',') return invalid("after object key:value pair");
        ++pos_;
        skipSpace();
      }
    }
    return leave(v);
  }

  bool leave(Value& v) {
    ++pos_;  // the closing bracket
    v.end_ = static_cast<std::uint32_t>(pos_);
    --depth_;
    return true;
  }

  std::shared_ptr<const std::string> doc_;
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Error err_;
};

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

namespace {

Error cannotUnmarshal(const Value& v, const char* into) {
  std::string what = kindName(v.kind());
  if (v.kind() == Kind::Number) {
    what += ' ';
    what += v.raw();
  }
  return Error("json: cannot unmarshal " + what + " into " + into);
}

// The decimal digits of an integer literal, or nullopt for a fraction or
// exponent form; `negative` tells whether it had a minus sign.
std::optional<std::string_view> integerDigits(std::string_view raw, bool& negative) {
  negative = !raw.empty() && raw[0] == '-';
  if (negative) raw.remove_prefix(1);
  if (raw.empty() || raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return raw;
}

}  // namespace

Result<std::int64_t> toInt64(const Value& v) {
  if (v.isNull()) return std::int64_t{0};
  if (v.kind() != Kind::Number) return cannotUnmarshal(v, "int64");
  bool negative;
  const auto digits = integerDigits(v.raw(), negative);
  std::uint64_t magnitude;
  if (!digits || std::from_chars(digits->data(), digits->data() + digits->size(), magnitude).ec !=
                     std::errc()) {
    return cannotUnmarshal(v, "int64");
  }
  constexpr std::uint64_t kMax = 9223372036854775807u;
  if (magnitude > kMax + (negative ? 1 : 0)) return cannotUnmarshal(v, "int64");
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> toUint64(const Value& v) {
  if (v.isNull()) return std::uint64_t{0};
  if (v.kind() != Kind::Number) return cannotUnmarshal(v, "uint64");
  bool negative;
  const auto digits = integerDigits(v.raw(), negative);
  std::uint64_t n;
  // As the host's decoder does, a minus sign fails even on zero.
  if (!digits || negative ||
      std::from_chars(digits->data(), digits->data() + digits->size(), n).ec != std::errc()) {
    return cannotUnmarshal(v, "uint64");
  }
  return n;
}

Result<std::string> toString(const Value& v) {
  if (v.isNull()) return std::string();
  if (v.kind() != Kind::String) return cannotUnmarshal(v, "string");
  return v.string();
}

Result<bool> toBool(const Value& v) {
  if (v.isNull()) return false;
  if (v.kind() != Kind::Bool) return cannotUnmarshal(v, "bool");
  return v.boolean();
}

std::optional<std::string> text(const Value* v) {
  if (!v || v->kind() != Kind::String || v->string().empty()) return std::nullopt;
  return v->string();
}

namespace {

// The rune at s[i] folded for name matching, advancing i. ASCII letters fold
// to lower case, and the two non-ASCII runes that fold to ASCII letters (the
// Kelvin sign and the long s) fold to them; bytes that are not UTF-8 map to
// values no rune has, so they only match themselves.
char32_t foldedAt(std::string_view s, std::size_t& i) {
  char32_t r;
  const std::size_t n = utf8::decode(s, i, r);
  if (n == 0) return 0x80000000u | static_cast<unsigned char>(s[i++]);
  i += n;
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

bool namesMatch(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldedAt(a, i) != foldedAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0, i = 0;
  const auto flush = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlainOut[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      const std::size_t n = utf8::decode(s, i, r);
      if (n != 0 && r != 0x2028 && r != 0x2029) {
        i += n;
        continue;
      }
      flush();
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      }
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

namespace {
template <class N>
void appendNumber(std::string& out, N n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}
}  // namespace

Writer& Writer::number(std::int64_t n) {
  separate();
  appendNumber(out_, n);
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  separate();
  appendNumber(out_, n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace base::json
