#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace base::json {
namespace {

Value parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : Value();
}

TEST(JsonParse, AcceptsStrictGrammar) {
  const struct {
    std::string_view text;
    Kind kind;
  } cases[] = {
      {"null", Kind::Null},
      {" \t\r\ntrue\n", Kind::Bool},
      {"false", Kind::Bool},
      {"0", Kind::Number},
      {"-0", Kind::Number},
      {"-12.5e+3", Kind::Number},
      {"1E-2", Kind::Number},
      {"0.0", Kind::Number},
      {"\"\"", Kind::String},
      {"[]", Kind::Array},
      {"[ 1 , [ ] ]", Kind::Array},
      {"{}", Kind::Object},
      {"{\"a\":{\"b\":[null]}}", Kind::Object},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
}

TEST(JsonParse, RefusesWithPlace) {
  const struct {
    std::string_view text, error;
  } cases[] = {
      {"", "json: unexpected end of input"},
      {"  ", "json: unexpected end of input"},
      {"nul", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {"{\"a\"", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"nulx", "json: invalid character 'x' in literal null at offset 3"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"1 2", "json: invalid character '2' after top-level value at offset 2"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}",
       "json: invalid character '}' looking for beginning of object key string at "
       "offset 7"},
      {"{'a':1}",
       "json: invalid character '\\'' looking for beginning of object key string at "
       "offset 1"},
      {"{\"a\" 1}", "json: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\"}", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"NaN", "json: invalid character 'N' looking for beginning of value at offset 0"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"+1", "json: invalid character '+' looking for beginning of value at offset 0"},
      {".5", "json: invalid character '.' looking for beginning of value at offset 0"},
      {"1.e3", "json: invalid character 'e' in numeric literal at offset 2"},
      {"1e", "json: unexpected end of input"},
      {"/*c*/1", "json: invalid character '/' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {"\"\t\"", "json: invalid character '\\x09' in string literal at offset 1"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12g4\"",
       "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"\\ud800\\u12\"",
       "json: invalid character '\"' in \\u hexadecimal character escape at "
       "offset 11"},
      {"\xef\xbb\xbf{}",
       "json: invalid character '\\xef' looking for beginning of value at "
       "offset 0"},
      {"\f1", "json: invalid character '\\x0c' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonParse, NestingIsBounded) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "json: nesting too deep at offset 1000");

  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().text(), "json: nesting too deep at offset 5000");
  EXPECT_FALSE(parse(std::string(8 << 20, '[')).ok());
}

TEST(JsonParse, LargeDocument) {
  const std::string body(8 << 20, 'x');
  Value v = parsed("[\"" + body + "\"]");
  ASSERT_EQ(v.items().size(), 1u);
  EXPECT_EQ(v.items()[0].string().size(), body.size());
  EXPECT_EQ(v.items()[0].raw().size(), body.size() + 2);
}

TEST(JsonParse, StringDecoding) {
  const struct {
    std::string_view text, decoded;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},            // lone high
      {R"("\ude00x")", "\xef\xbf\xbdx"},          // lone low
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high then non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},  // valid UTF-8 kept
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                                         // invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.text);
    EXPECT_EQ(v.string(), c.decoded) << c.text;
    EXPECT_EQ(v.raw(), c.text) << "raw keeps the original bytes";
  }
}

TEST(JsonParse, RawKeepsExactBytesOfEveryValue) {
  const std::string text =
      " { \"a\" : [ 1 ,\t{ \"b\" :\n\"x\\u0041\" } ] , \"c\":-0.5e1 ,\"d\" : null } ";
  Value v = parsed(text);
  EXPECT_EQ(v.raw(), "{ \"a\" : [ 1 ,\t{ \"b\" :\n\"x\\u0041\" } ] , \"c\":-0.5e1 ,\"d\" : null }");
  const Value* a = v.member("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->raw(), "[ 1 ,\t{ \"b\" :\n\"x\\u0041\" } ]");
  ASSERT_EQ(a->items().size(), 2u);
  EXPECT_EQ(a->items()[0].raw(), "1");
  EXPECT_EQ(a->items()[1].raw(), "{ \"b\" :\n\"x\\u0041\" }");
  EXPECT_EQ(a->items()[1].member("b")->raw(), "\"x\\u0041\"");
  EXPECT_EQ(a->items()[1].member("b")->string(), "xA");
  EXPECT_EQ(v.member("c")->raw(), "-0.5e1");
  EXPECT_EQ(v.member("d")->raw(), "null");

  // Values outlive the parse and copies share the document.
  Value inner = a->items()[1];
  v = Value();
  EXPECT_EQ(inner.raw(), "{ \"b\" :\n\"x\\u0041\" }");
  EXPECT_EQ(Value().raw(), "");
}

TEST(JsonParse, MembersKeepOrderAndDuplicates) {
  Value v = parsed(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].name, "b");
  EXPECT_EQ(v.members()[1].name, "a");
  EXPECT_EQ(v.member("b")->raw(), "3");
}

TEST(JsonParse, FieldAndMemberLookup) {
  Value v =
      parsed(R"({"Key":1,"KEY":2,"name":3,"k\u212ay":4,"\u017fub":5,"x\u00e9":6,"a\ud800":7})");
  const struct {
    std::string_view name;
    std::string_view field, member;  // raw of the hit; "" for none
  } cases[] = {
      {"key", "2", ""},
      {"Key", "2", "1"},
      {"KEY", "2", "2"},
      {"kKy", "4", ""},
      {"kky", "4", ""},
      {"SUB", "5", ""},
      {"sub", "5", ""},
      {"NAME", "3", ""},
      {"nam", "", ""},
      {"names", "", ""},
      {"X\xc3\xa9", "6", ""},
      {"x\xc3\x89", "", ""},  // non-ASCII letters other than the two specials do not fold
      {"a\xef\xbf\xbd", "7", "7"},
  };
  for (const auto& c : cases) {
    const Value* f = v.field(c.name);
    const Value* m = v.member(c.name);
    EXPECT_EQ(f ? f->raw() : "", c.field) << c.name;
    EXPECT_EQ(m ? m->raw() : "", c.member) << c.name;
  }
  EXPECT_EQ(parsed("[1]").field("a"), nullptr);
  EXPECT_EQ(parsed("null").member("a"), nullptr);
}

TEST(JsonNames, MatchRules) {
  const struct {
    std::string_view a, b;
    bool match;
  } cases[] = {
      {"", "", true},
      {"id", "ID", true},
      {"id", "Id ", false},
      {"\xe2\x84\xaa", "k", true},  // KELVIN SIGN
      {"\xe2\x84\xaa", "K", true},
      {"\xc5\xbf", "S", true},  // LATIN SMALL LETTER LONG S
      {"\xe2\x84\xaa", "\xc5\xbf", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},
      {"@", "`", false},  // neighbours of the letter ranges do not fold
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(namesMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

TEST(JsonDecode, Integers) {
  constexpr auto kFail = std::numeric_limits<std::int64_t>::max() - 1;  // marks a failure
  const struct {
    std::string_view text;
    std::int64_t i64;
    std::uint64_t u64;
    bool u64ok;
  } cases[] = {
      {"0", 0, 0, true},
      {"-0", 0, 0, false},
      {"null", 0, 0, true},
      {"42", 42, 42, true},
      {"-1", -1, 0, false},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u, true},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), 0, false},
      {"9223372036854775808", kFail, 9223372036854775808u, true},
      {"-9223372036854775809", kFail, 0, false},
      {"18446744073709551615", kFail, std::numeric_limits<std::uint64_t>::max(), true},
      {"18446744073709551616", kFail, 0, false},
      {"1.0", kFail, 0, false},
      {"1e3", kFail, 0, false},
      {"1E3", kFail, 0, false},
      {"\"7\"", kFail, 0, false},
      {"true", kFail, 0, false},
      {"[]", kFail, 0, false},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.text);
    auto i = toInt64(v);
    EXPECT_EQ(i.ok(), c.i64 != kFail) << c.text;
    if (i.ok() && c.i64 != kFail) {
      EXPECT_EQ(*i, c.i64) << c.text;
    }
    auto u = toUint64(v);
    EXPECT_EQ(u.ok(), c.u64ok) << c.text;
    if (u.ok() && c.u64ok) {
      EXPECT_EQ(*u, c.u64) << c.text;
    }
  }
}

TEST(JsonDecode, ErrorTexts) {
  EXPECT_EQ(toInt64(parsed("1.5")).error().text(), "json: cannot unmarshal number 1.5 into int64");
  EXPECT_EQ(toUint64(parsed("-1")).error().text(), "json: cannot unmarshal number -1 into uint64");
  EXPECT_EQ(toInt64(parsed("\"7\"")).error().text(), "json: cannot unmarshal string into int64");
  EXPECT_EQ(toString(parsed("{}")).error().text(), "json: cannot unmarshal object into string");
  EXPECT_EQ(toBool(parsed("[]")).error().text(), "json: cannot unmarshal array into bool");
  EXPECT_EQ(toBool(parsed("0")).error().text(), "json: cannot unmarshal number 0 into bool");
}

TEST(JsonDecode, StringsBoolsAndText) {
  EXPECT_EQ(*toString(parsed("\"a\\nb\"")), "a\nb");
  EXPECT_EQ(*toString(parsed("null")), "");
  EXPECT_FALSE(toString(parsed("1")).ok());
  EXPECT_FALSE(toString(parsed("true")).ok());
  EXPECT_TRUE(*toBool(parsed("true")));
  EXPECT_FALSE(*toBool(parsed("false")));
  EXPECT_FALSE(*toBool(parsed("null")));
  EXPECT_FALSE(toBool(parsed("\"true\"")).ok());

  Value v = parsed(R"({"a":"x","e":"","n":null,"i":1,"o":{}})");
  EXPECT_EQ(text(v.member("a")), "x");
  for (const char* absent : {"e", "n", "i", "o", "missing"}) {
    EXPECT_EQ(text(v.member(absent)), std::nullopt) << absent;
  }
}

TEST(JsonWrite, StringEscaping) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string_view("\0\x01\x1f ", 4), R"("\u0000\u0001\u001f ")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "pre";
    appendString(out, c.in);
    EXPECT_EQ(out, "pre" + std::string(c.out)) << c.in;
  }
}

TEST(JsonWrite, RoundTripOfEscapedStrings) {
  // What the writer emits parses back to the same text (valid UTF-8 input).
  const std::string_view texts[] = {"<&>\u2028\u2029", std::string_view("\0\x1f\"\\", 4),
                                    "\xf0\x9f\x98\x80\xc3\xa9"};
  for (auto t : texts) {
    std::string out;
    appendString(out, t);
    EXPECT_EQ(parsed(out).string(), t);
  }
}

TEST(JsonWrite, SeparatorsPlacedAutomatically) {
  Writer w;
  w.beginObject()
      .key("a")
      .number(1)
      .key("b")
      .beginArray()
      .endArray()
      .key("c")
      .beginArray()
      .number(std::int64_t{-2})
      .string("x")
      .null()
      .boolean(true)
      .beginObject()
      .endObject()
      .beginArray()
      .number(std::uint64_t{18446744073709551615u})
      .endArray()
      .endArray()
      .key("d")
      .beginObject()
      .key("e")
      .raw("{\"raw\": [1, 2]}")
      .key("f")
      .boolean(false)
      .endObject()
      .key("<")
      .string("")
      .endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[],"c":[-2,"x",null,true,{},[18446744073709551615]],)"
                     R"("d":{"e":{"raw": [1, 2]},"f":false},"\u003c":""})");
  EXPECT_EQ(parsed(w.str()).kind(), Kind::Object);

  Writer top;
  top.number(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(top.take(), "-9223372036854775808");
  Writer arr;
  arr.beginArray().raw("1").raw("2").beginArray().raw("3").endArray().endArray();
  EXPECT_EQ(arr.str(), "[1,2,[3]]");
}

}  // namespace
}  // namespace base::json
