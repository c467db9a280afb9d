// The built brisel binary: exit codes, standard-error lines and the ends of
// session mode, with hostile input on standard input.
#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "support/subprocess.h"

namespace {

using testsupport::runProcess;

// Builds a config with the three fields these tests supply: control, key and domain. It returns no
// line ending, so each caller picks one: a line feed, a carriage return with line feed, or none at
// all.
std::string configLine() {
  // The key is 32 raw bytes before encoding; the table below shows the short key "AAAA", which
  // decodes to 3 bytes, being refused with "bad_request: key".
  std::vector<std::uint8_t> key(32, 9);
  return R"({"control":"127.0.0.1:1","key":")" + base::encodeBase64URL(key) +
         R"(","domain":"mesh.example"})";
}

// Takes the list by value, so putting the program path in front changes only this copy and a
// caller's case keeps its own arguments for the failure label.
std::vector<std::string> argv(std::vector<std::string> args) {
  args.insert(args.begin(), BRISEL_BIN);
  return args;
}

// Returns the text between line feeds without the feeds themselves. An unfinished tail is not
// returned but fails the check at the end: "a\nb" gives {"a"} with start at 2 while the size is 3.
// Empty output passes with no lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  EXPECT_EQ(start, s.size()) << "output ends with a whole line";
  return lines;
}

TEST(BriselExit, TableOfStartOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    // An empty prefix is the stricter case: it demands that standard error be empty.
    std::string errPrefix;  // what standard error starts with
  };
  const std::string cfg = configLine() + "\n";
  // Refused flags and unusable config exit with 2, while failures of the network stack, DNS
  // cleanup or driver removal exit with 1. A first line of 8 MiB plus one byte gets the same
  // message as no input, whereas a readable but wrong line gets a "config:" error. The DNS and
  // driver prefixes stop after the code, leaving the detail that follows open.
  const Case cases[] = {
      {{"-cleanup-dns", "-mtu", "1352"}, "", 2, "brisel: -cleanup-dns excludes node start flags\n"},
      {{"-cleanup-dns", "-remove-driver"},
       "",
       2,
       "brisel: -cleanup-dns excludes node start flags\n"},
      {{"-remove-driver", "-tcp=false"}, "", 2, "brisel: -remove-driver excludes other flags\n"},
      {{"-system"}, "", 2, "brisel: -system requires -session\n"},
      {{"-system", "-dns-routed"}, "", 2, "brisel: -system requires -session\n"},
      {{"-dns-routed"}, "", 2, "brisel: -dns-routed requires -system\n"},
      {{"-session", "-dns-routed"}, "", 2, "brisel: -dns-routed requires -system\n"},
      {{"-session", "-address", "10.0.0.1"},
       cfg,
       2,
       "brisel: -session excludes -address and -tcp\n"},
      {{"-session", "-tcp"}, cfg, 2, "brisel: -session excludes -address and -tcp\n"},
      {{}, "", 2, "brisel: -address must be IPv4: \"\"\n"},
      {{"-address", "::ffff:10.0.0.1"},
       "",
       2,
       "brisel: -address must be IPv4: \"::ffff:10.0.0.1\"\n"},
      {{"-address", "a\tb"}, "", 2, "brisel: -address must be IPv4: \"a\\tb\"\n"},
      {{"-address", "10.0.0.1", "-mtu", "10"},
       "",
       1,
       "brisel: netstack: netstack: MTU 10 out of range\n"},
      {{"-address", "10.0.0.1", "-mtu", "9999999999"},
       "",
       1,
       "brisel: netstack: netstack: MTU 9999999999 out of range\n"},
      {{"-address", "10.0.0.1"}, "", 0, ""},
      {{"-session"}, "", 2, "brisel: the first line of -session must be config\n"},
      {{"-session"},
       std::string(8 * 1024 * 1024 + 1, 'x') + "\n",
       2,
       "brisel: the first line of -session must be config\n"},
      {{"-session"}, "{}\n", 2, "brisel: config: bad_request: control\n"},
      {{"-session"}, "nonsense\n", 2, "brisel: config: bad_request: config\n"},
      {{"-session"},
       R"({"control":"c","key":"AAAA","domain":"mesh.example"})"
       "\n",
       2,
       "brisel: config: bad_request: key\n"},
      {{"-cleanup-dns"}, "", 1, "brisel: dns_failed: "},
      {{"-remove-driver"}, "", 1, "brisel: driver_failed: "},
      {{"-bogus"}, "", 2, "flag provided but not defined: -bogus\nUsage of brisel:\n"},
      {{"-mtu", "x"}, "", 2, "invalid value \"x\" for flag -mtu: parse error\nUsage of brisel:\n"},
      {{"-h"}, "", 0, "Usage of brisel:\n"},
      {{"-help", "-session"}, "", 0, "Usage of brisel:\n"},
      {{"-session"}, cfg, 0, ""},
      {{"-session", "-address", ""}, cfg, 0, ""},
      {{"-cleanup-dns=false", "-session"}, cfg, 0, ""},
      {{"-session", "-system", "-dns-routed"}, cfg, 0, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto r = runProcess(argv(c.args), c.input);
    EXPECT_EQ(r.exitCode, c.code) << name << r.err;
    // When standard error is shorter than the prefix, substr returns what there is, so the
    // comparison fails instead of throwing.
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix) << name;
    // Every string starts with an empty prefix, so the check above proves nothing for these cases
    // and this one is needed.
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "") << name;
    }
    if (c.code != 0) {
      EXPECT_EQ(r.out, "") << name << "failed starts write nothing on standard output";
    }
  }
}

TEST(BriselSession, ReadyThenIdleAtEndOfInput) {
  auto r = runProcess(argv({"-session"}), configLine() + "\r\n");
  // Stops here on failure, as does the size check below, because the indexing further down needs
  // exactly two lines.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the version value open.
  EXPECT_EQ(lines[0].rfind(R"({"api":"node-api/2","event":"ready","version":")", 0), 0u);
  EXPECT_EQ(lines[1], R"({"event":"state","state":{"phase":"idle"}})");
}

TEST(BriselSession, ConfigWithoutFinalLineFeedStillCounts) {
  auto r = runProcess(argv({"-session"}), configLine());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Two lines, as with a terminated config, show that the end of input completed the line.
  EXPECT_EQ(splitLines(r.out).size(), 2u);
}

// Hostile lines are answered one for one and never end the process; an
// over-long line ends the input, as its end would.
TEST(BriselSession, MalformedInputIsAnsweredNeverFatal) {
  // The fixed seed yields the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::string noise(64 * 1024, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // A line feed left in the noise would split it into several input lines, and the replies would
  // no longer pair up with the cases.
  std::erase(noise, '\n');

  const std::string badJson = R"({"error":{"code":"bad_request","detail":"json"}})";
  struct Case {
    std::string line;
    std::string reply;
  };
  // Depth decides the reply: 900 nested brackets still parse, so the answer carries the id and
  // names the field "x", while 100000 fail as JSON and have no id to return. The valid command
  // comes last to show that the session still answers after the bad lines.
  const Case cases[] = {
      {"\xff\xfe\x80", badJson},
      {R"({"id":1,"cmd":"st)"
       "\xff"
       R"(ate"})",
       R"({"error":{"code":"bad_request","detail":"cmd"},"id":1})"},
      {noise, badJson},
      {std::string(200000, '['), badJson},
      {std::string(100000, '[') + std::string(100000, ']'), badJson},
      {"{\"id\":2,\"cmd\":\"state\",\"x\":" + std::string(900, '[') + std::string(900, ']') + "}",
       R"({"error":{"code":"bad_request","detail":"x"},"id":2})"},
      {R"({"id":3,"cmd":"state"})", R"({"id":3,"result":{"phase":"idle"}})"},
  };
  std::string input = configLine() + "\n";
  for (const auto& c : cases) input += c.line + "\n";
  const std::string tooLong(8 * 1024 * 1024 + 1, 'y');
  // This command is valid on purpose: if it were read, its reply would add a line and break the
  // count below.
  input += tooLong + "\n" + R"({"id":4,"cmd":"state"})" + "\n";

  auto r = runProcess(argv({"-session"}), input, std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err << " signal " << r.signal;
  auto lines = splitLines(r.out);
  // Seven cases make nine lines: the ready event, seven replies and the closing idle state. The
  // ready event shifts reply i to line i + 1.
  ASSERT_EQ(lines.size(), std::size(cases) + 2) << r.out.substr(0, 2000);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i + 1], cases[i].reply) << i;
  EXPECT_EQ(lines.back(), R"({"event":"state","state":{"phase":"idle"}})")
      << "the line after the over-long one is never read";
}

}  // namespace
