#include "launcher/launch.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

struct PathCase {
  std::u16string own;
  std::optional<std::u16string> install;  // none: refused with 161
};

TEST(InstallPaths, FromOwnPath) {
  const PathCase cases[] = {
      {u"C:\\Programs\\App\\bin\\launcher.exe", u"C:\\Programs\\App"},
      {u"\\\\?\\C:\\Programs\\App\\bin\\launcher.exe", u"\\\\?\\C:\\Programs\\App"},
      {u"\\\\server\\share\\bin\\launcher.exe", u"\\\\server\\share"},
      // Text only: dots and odd folders stay as they are.
      {u"C:\\a\\..\\b\\.\\launcher.exe", u"C:\\a\\..\\b"},
      {u"C:\\App/x\\launcher.exe", u"C:"},
      {u"\\bin\\launcher.exe", u""},
      {u"C:\\launcher.exe", std::nullopt},
      {u"\\launcher.exe", std::nullopt},
      {u"launcher.exe", std::nullopt},
      {u"C:/App/bin/launcher.exe", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto paths = installPaths(c.own);
    ASSERT_EQ(paths.has_value(), c.install.has_value());
    if (!paths) continue;
    EXPECT_EQ(paths->runtime, *c.install + u"\\node\\node.exe");
    EXPECT_EQ(paths->script, *c.install + u"\\app\\packages\\kivo\\bin\\kivo.js");
  }
}

TEST(CommandTail, SkipsOwnNameOnly) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\"C:\\Program Files\\App\\bin\\launcher.exe\" --flag \"a b\"", u"--flag \"a b\""},
      {u"launcher.exe --flag \"a b\"", u"--flag \"a b\""},
      {u"launcher.exe \t  a  \"b\\\"\" c ", u"a  \"b\\\"\" c "},
      {u"\"C:\\x.exe\"x y", u"x y"},
      {u"\"C:\\x.exe\"", u""},
      {u"\"unterminated name", u""},
      {u"launcher.exe", u""},
      {u"launcher.exe   ", u""},
      {u"a\"b c\" d", u"c\" d"},
      {u"", u""},
  };
  for (const auto& [line, tail] : cases) EXPECT_EQ(commandTail(line), tail);
}

TEST(ChildCommandLine, QuotesPathsAndKeepsTail) {
  const Paths paths{u"C:\\App\\node\\node.exe", u"C:\\App\\app\\packages\\kivo\\bin\\kivo.js"};
  EXPECT_EQ(childCommandLine(paths, u"--flag \"a b\""),
            u"\"C:\\App\\node\\node.exe\" \"C:\\App\\app\\packages\\kivo\\bin\\kivo.js\" --flag "
            u"\"a b\"");
  // The blank after the script stays when nothing follows.
  EXPECT_EQ(childCommandLine(paths, u""),
            u"\"C:\\App\\node\\node.exe\" \"C:\\App\\app\\packages\\kivo\\bin\\kivo.js\" ");
}

}  // namespace
}  // namespace launcher
