// The 15-second bounds of a dial and of a request, with the server stalling.
#include "control/conn.h"
#include "control/testing/fixture.h"

namespace control {
namespace {

using namespace std::chrono_literals;

class ConnBounds : public testing::ControlFixture {};

TEST_F(ConnBounds, DialAndRequestEndAfterFifteenSeconds) {
  auto c = run(dial(background, server.address()));
  ASSERT_TRUE(c.ok());
  admin(R"({"op":"fault","on":"challenge","kind":"silence"})");
  admin(R"({"op":"fault","on":"subnet.list","kind":"silence"})");
  const auto start = std::chrono::steady_clock::now();
  auto stalledDial =
      std::async(std::launch::async, [&] { return run(dial(background, server.address()), 30s); });
  auto r = run(c->request(background, "subnet.list", {}), 30s);
  auto d = stalledDial.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.error().is(base::deadlineExceededError())) << r.error().text();
  EXPECT_TRUE(d.error().is(base::deadlineExceededError())) << d.error().text();
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace control
