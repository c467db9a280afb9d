// The check harness of wincall_wine_test: each check prints one line, "ok: "
// or "FAIL: ", what it checked and what it saw; the program's exit code is 1
// when any failed. Test-only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "reason/errors.h"

namespace wincall {

class Checks {
 public:
  void expect(bool ok, std::string_view what, std::string_view got = {}) {
    std::printf("%s: %.*s", ok ? "ok" : "FAIL", static_cast<int>(what.size()), what.data());
    if (!got.empty()) std::printf(" [%.*s]", static_cast<int>(got.size()), got.data());
    std::printf("\n");
    std::fflush(stdout);
    if (!ok) ++failed_;
  }

  // `err`'s outcome word is `want`.
  void outcome(const base::Error& err, std::string_view want, std::string_view what) {
    const std::string got = reason::outcome(err);
    expect(got == want, what, got + (err ? " / " + err.text() : ""));
  }

  int exitCode() const { return failed_ ? 1 : 0; }

 private:
  int failed_ = 0;
};

// The firewall's group, in its own file (it sees COM's C declarations).
void checkFirewall(Checks& c);

}  // namespace wincall
