// The line protocol run in this process leaves nothing behind: after a run
// that opened the relay link, UDP ports, TCP listeners and forwarders, the
// process has the same descriptors and threads as before it. The first run
// warms the process-wide pieces (the stack's core thread, the timer thread),
// the second is compared.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "entry/flags.h"
#include "entry/line_protocol.h"
#include "entry/line_reader.h"
#include "entry/output.h"
#include "node.h"

namespace linetest {
namespace {

// Descriptor number to what it refers to, without the one listing them.
std::map<int, std::string> descriptors() {
  std::map<int, std::string> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  closedir(d);
  return fds;
}

std::size_t threads() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Served {
  int code = -1;
  std::vector<std::string> lines;
};

Served serve(const entry::Flags& flags, const std::string& input) {
  auto pos = std::make_shared<std::size_t>(0);
  entry::LineReader in(1024 * 1024, [&input, pos](char* buf, std::size_t n) {
    const std::size_t k = std::min(n, input.size() - *pos);
    std::memcpy(buf, input.data() + *pos, k);
    *pos += k;
    return static_cast<long>(k);
  });
  Served run;
  entry::Output out([&run](std::string_view line) {
    run.lines.emplace_back(line.substr(0, line.size() - 1));  // without its line feed
    return true;
  });
  run.code = entry::serveLines(flags, in, out);
  return run;
}

TEST(LineInProcess, NothingIsLeftAfterTheInputEnds) {
  Relay relay;
  const Keys self = makeKeys(), peer = makeKeys();
  entry::Flags flags;
  flags.address = "10.0.0.1";
  flags.tcp = true;
  flags.stun = relay->stunAddress();
  const std::string input = "relay " + relay->url() + " " + b64(hello(self)) + "\n" + "set " +
                            b64(peerConfig(self, peer, "10.0.0.2")) + "\n" +
                            "listen-udp 5000\nlisten-udp 5001\n"
                            "send-udp 10.0.0.2:5000 aGk=\n"
                            "tcp-expose 0 127.0.0.1:1\n"
                            "tcp-connect 0 10.0.0.2:80\n"
                            "get\nrelay-stats\n";
  auto check = [](const Served& r) {
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.lines.size(), 10u);
    EXPECT_EQ(r.lines[0], "ready");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(r.lines[i], "ok") << i;
    for (int i = 6; i <= 9; ++i) EXPECT_EQ(r.lines[i].rfind("ok ", 0), 0u) << r.lines[i];
  };

  check(serve(flags, input));
  ASSERT_FALSE(testing::Test::HasFailure());
  EXPECT_TRUE(eventually([&] { return !relay->connected(self.pub); }));
  const auto fdsBefore = descriptors();
  const auto threadsBefore = threads();

  check(serve(flags, input));
  EXPECT_TRUE(eventually([&] { return !relay->connected(self.pub); }));
  // The relay's side of the link may close a moment after the node's.
  eventually([&] { return descriptors() == fdsBefore; });
  EXPECT_EQ(descriptors(), fdsBefore);
  EXPECT_EQ(threads(), threadsBefore);
}

}  // namespace
}  // namespace linetest
