#include "remover/args.h"

#include <gtest/gtest.h>

namespace remover {
namespace {

struct ArgsCase {
  std::vector<std::u16string> args;
  std::optional<Request> want;
};

TEST(ParseArguments, Rules) {
  const ArgsCase cases[] = {
      {{u"remover", u"1234", u"C:\\Data\\App"}, Request{1234, u"C:\\Data\\App"}},
      {{u"remover", u"1234", u"C:\\Data\\App\\\\\\"}, Request{1234, u"C:\\Data\\App"}},
      {{u"remover", u"0", u"z:\\x"}, Request{0, u"z:\\x"}},
      {{u"remover", u"4294967295", u"D:\\a b\\c"}, Request{4294967295u, u"D:\\a b\\c"}},
      {{u"remover", u"0000001234", u"C:\\x"}, Request{1234, u"C:\\x"}},
      // Wrong count.
      {{u"remover"}, std::nullopt},
      {{u"remover", u"1234"}, std::nullopt},
      {{u"remover", u"1234", u"C:\\x", u"extra"}, std::nullopt},
      // Process ids.
      {{u"remover", u"", u"C:\\x"}, std::nullopt},
      {{u"remover", u"12345678901", u"C:\\x"}, std::nullopt},
      {{u"remover", u"4294967296", u"C:\\x"}, std::nullopt},
      {{u"remover", u"9999999999", u"C:\\x"}, std::nullopt},
      {{u"remover", u"12a", u"C:\\x"}, std::nullopt},
      {{u"remover", u"-1", u"C:\\x"}, std::nullopt},
      {{u"remover", u"+1", u"C:\\x"}, std::nullopt},
      {{u"remover", u" 1", u"C:\\x"}, std::nullopt},
      {{u"remover", u"\uff11", u"C:\\x"}, std::nullopt},  // a full-width digit
      // Paths.
      {{u"remover", u"1234", u"C:\\"}, std::nullopt},
      {{u"remover", u"1234", u"C:\\\\\\"}, std::nullopt},
      {{u"remover", u"1234", u"C:"}, std::nullopt},
      {{u"remover", u"1234", u"C:x"}, std::nullopt},
      {{u"remover", u"1234", u"C:/x"}, std::nullopt},
      {{u"remover", u"1234", u"1:\\x"}, std::nullopt},
      {{u"remover", u"1234", u"\\\\server\\share"}, std::nullopt},
      {{u"remover", u"1234", u"\\\\?\\C:\\x"}, std::nullopt},
      {{u"remover", u"1234", u"relative\\x"}, std::nullopt},
      {{u"remover", u"1234", u""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseArguments(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.args.size() << " arguments";
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->path, c.want->path);
  }
}

TEST(ExtendedPath, AddsPrefix) {
  EXPECT_EQ(extendedPath(u"C:\\Data\\App"), u"\\\\?\\C:\\Data\\App");
}

}  // namespace
}  // namespace remover
