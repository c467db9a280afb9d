#include "entry/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace entry {
namespace {

// Feeds `input` in reads of at most `chunk` bytes, then reports the end (or an error).
struct Source {
  std::string input;
  std::size_t chunk;
  bool failAtEnd = false;
  std::size_t pos = 0;
  long operator()(char* buf, std::size_t n) {
    if (pos == input.size()) return failAtEnd ? -1 : 0;
    const std::size_t k = std::min({n, chunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  }
};

std::vector<std::string> readAll(const std::string& input, std::size_t maxLine, std::size_t chunk,
                                 bool failAtEnd = false) {
  auto src = std::make_shared<Source>(Source{input, chunk, failAtEnd});
  LineReader r(maxLine, [src](char* b, std::size_t n) { return (*src)(b, n); });
  std::vector<std::string> lines;
  while (auto l = r.next()) lines.push_back(*l);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAndDropsCarriageReturnBeforeLineFeed) {
  struct Case {
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (std::size_t chunk : {1u, 3u, 1000u}) {
    for (const auto& c : cases) EXPECT_EQ(readAll(c.input, 100, chunk), c.want) << c.input;
  }
}

TEST(LineReader, LineAtTheLimitPassesLongerLineEndsInput) {
  const std::string at(10, 'a'), over(11, 'b');
  EXPECT_EQ(readAll(at + "\n" + "next\n", 10, 4), (Lines{at, "next"}));
  EXPECT_EQ(readAll(at + "\r\n", 10, 4), (Lines{at}));
  EXPECT_EQ(readAll("ok\n" + over + "\nlost\n", 10, 4), (Lines{"ok"}));
  EXPECT_EQ(readAll("ok\n" + over, 10, 4), (Lines{"ok"})) << "also without a final line feed";
  EXPECT_EQ(readAll("ok\n" + over + "\n", 10, 64 * 1024), (Lines{"ok"}));
}

TEST(LineReader, ReadErrorEndsInputAfterWhatWasRead) {
  EXPECT_EQ(readAll("a\nb", 10, 2, /*failAtEnd=*/true), (Lines{"a", "b"}));
}

}  // namespace
}  // namespace entry
