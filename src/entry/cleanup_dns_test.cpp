// The DNS cleanup mode's outcomes over a scripted platform.
#include "entry/cleanup_dns.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

struct Script {
  base::Error lockErr, cleanupErr;
  int cleanups = 0, unlocks = 0;
};

class ScriptedPlatform : public systemdns::Platform {
 public:
  explicit ScriptedPlatform(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Result<Procedure> lock() override {
    if (s_->lockErr) return s_->lockErr;
    return Procedure([s = s_] { ++s->unlocks; });
  }
  base::Error install(const base::Context&, std::string_view, std::string_view,
                      const systemdns::Self&) override {
    return base::Error("install is not part of the cleanup");
  }
  base::Error cleanup(const base::Context&, std::string_view, std::vector<std::string>&) override {
    ++s_->cleanups;
    return s_->cleanupErr;
  }
  base::Result<Procedure> listen(lan::ViewProc) override {
    return base::Error("listen is not part of the cleanup");
  }

 private:
  std::shared_ptr<Script> s_;
};

TEST(CleanupDNS, ExitCodesAndLines) {
  const std::string busyText = "busy: WaitForSingleObject refused held 0 ms; CreateMutex ok 0 ms";
  struct Case {
    const char* name;
    base::Error lockErr, cleanupErr;
    int code;
    std::string message;
    int cleanups, unlocks;
  };
  const Case cases[] = {
      {"cleaned", {}, {}, 0, "", 1, 1},
      {"busy",
       base::Error::withCause(busyText, systemdns::busyError()),
       {},
       2,
       "dns_busy: " + busyText,
       0,
       0},
      {"busy wrapped",
       base::Error::wrap("cleanup: ", base::Error::withCause(busyText, systemdns::busyError())),
       {},
       2,
       "dns_busy: cleanup: " + busyText,
       0,
       0},
      {"lock failed",
       base::Error("cleanup: CreateMutex error win32:5 0 ms"),
       {},
       1,
       "dns_failed: cleanup: CreateMutex error win32:5 0 ms",
       0,
       0},
      {"text busy only", base::Error("busy"), {}, 1, "dns_failed: busy", 0, 0},
      {"cleanup failed",
       {},
       base::Error("nrpt.list refused left=1 0 ms"),
       1,
       "dns_failed: cleanup: nrpt.list refused left=1 0 ms",
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->lockErr = c.lockErr;
    script->cleanupErr = c.cleanupErr;
    const auto outcome = cleanupDNS(std::make_unique<ScriptedPlatform>(script));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(script->cleanups, c.cleanups);
    EXPECT_EQ(script->unlocks, c.unlocks);  // the guard's close released the lock it took
  }
}

}  // namespace
}  // namespace entry
