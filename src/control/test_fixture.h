// Test-only: an in-process control server and a runtime to drive coroutines on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/context.h"
#include "base/runtime.h"
#include "server.h"

namespace control::testing {

class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture() { server.start(); }
  ~ControlFixture() override { server.stop(); }

  // Runs a coroutine on the runtime and waits for it, at most `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(rt.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      return T();
    }
    return f.get();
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
