// Test-only: an in-process control server and a runtime to drive coroutines on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "server.h"

namespace control::testing {

class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture() { server.start(); }
  ~ControlFixture() override { server.stop(); }

  // Runs a coroutine on the runtime and waits for it, at most `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return basetest::runOn(rt.executor(), std::move(aw), limit);
  }

  std::string admin(const std::string& command) {
    std::string r = server.admin(command);
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
    return r;
  }

  base::Context background = base::Context::background();
  base::Runtime rt{2};
  tools::ControlServer server{0, {}};
};

}  // namespace control::testing
