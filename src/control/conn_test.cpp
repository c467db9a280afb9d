// The control connection against the control server over a real WebSocket.
#include "control/conn.h"

#include "control/protocol.h"
#include "control/testing/fixture.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::Result;

constexpr std::string_view kPeers =
    R"({"v":"subnet-control/4","event":"peers","peers":[{"name":"a","address":"10.0.0.2","key":"k"}]})";
constexpr std::string_view kOutcome =
    R"({"v":"subnet-control/4","event":"outcome","outcome":"accepted"})";
constexpr std::string_view kUnknown = R"({"v":"subnet-control/4","event":"later"})";
// The `raw` member of a fault that answers with an empty object.
const std::string kOK = R"(,"raw":"{\"v\":\"subnet-control/4\",\"result\":{}}")";

// The text of an error with its record, when it has one.
std::string describe(const Error& e) {
  if (const auto* rec = api::recordOf(e)) return rec->code + "|" + rec->detail + "|" + rec->from;
  return e.text();
}

class ConnTest : public testing::ControlFixture {
 protected:
  Result<Conn> dial() { return run(control::dial(background, server.address())); }

  std::string fault(std::string_view on, std::string_view kind, std::string extra = "") {
    return admin(R"({"op":"fault","on":")" + std::string(on) + R"(","kind":")" + std::string(kind) +
                 "\"" + extra + "}");
  }

  Result<std::string> request(Conn& c, std::string_view op, Body body = {}) {
    return run(c.request(background, std::string(op), body));
  }

  // The next event, waiting at most `limit`.
  Result<Event> next(Conn& c, std::chrono::milliseconds limit = 5000ms) {
    return run([&]() -> asio::awaitable<Result<Event>> {
      const Context ctx =
          Context::withTimeout(background, co_await asio::this_coro::executor, limit);
      auto op = c.next(ctx);
      auto e = co_await std::move(op);
      co_return e;
    }());
  }
};

std::string messages(std::initializer_list<std::string_view> list) {
  std::string s = "[";
  for (auto m : list) {
    if (s.size() > 1) s += ",";
    s += base::json::Writer().string(m).take();
  }
  return s + "]";
}

TEST_F(ConnTest, DialReadsTheChallenge) {
  auto c = dial();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->challenge.size(), 16u);
  EXPECT_GT(c->expiresAt, 1700000000u);
  c->close();
}

TEST_F(ConnTest, DialChecksTheChallenge) {
  const struct {
    std::string kind, raw, outcome;
  } cases[] = {
      {"version", "", "control_unreachable|v|"},
      {"raw", R"({"v":"subnet-control/4","challenge":"AB","expires_at":1})",
       "challenge: not base64url"},
      {"raw", R"({"v":"subnet-control/4","challenge":"AA==","expires_at":1})",
       "challenge: not base64url"},
      {"raw", R"({"v":"subnet-control/4","challenge":"AA","expires_at":5})", "ok 1 5"},
      {"raw", R"({"v":"subnet-control/4","challenge":"","expires_at":0})", "ok 0 0"},
      {"binary", "{}", "subnet control answered with a binary frame"},
  };
  for (const auto& c : cases) {
    fault("challenge", c.kind, R"(,"raw":)" + base::json::Writer().string(c.raw).take());
    auto r = dial();
    const std::string got =
        r ? "ok " + std::to_string(r->challenge.size()) + " " + std::to_string(r->expiresAt)
          : describe(r.error());
    EXPECT_EQ(got, c.outcome) << c.kind << " " << c.raw;
    if (r) r->close();
  }
  // Every failed dial closed its socket.
  EXPECT_TRUE(basetest::eventually([&] {
    return server.admin(R"({"op":"state"})").find("\"connections\":0") != std::string::npos;
  }));
}

TEST_F(ConnTest, DialFailures) {
  fault("challenge", "drop");
  EXPECT_FALSE(dial().ok());
  fault("challenge", "raw", R"(,"raw":"{\"v\":")");
  auto r = dial();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api::recordOf(r.error()), nullptr);
  // Nothing listens on port 1.
  r = run(control::dial(background, "127.0.0.1:1"));
  EXPECT_FALSE(r.ok());
}

TEST_F(ConnTest, ServerErrorsPassThroughMarkedControl) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  auto r = request(*c, "invite.lookup", {{"secret_hash", "\"x\""}});
  EXPECT_EQ(describe(r.error()), "invite_not_found||control");
  fault("subnet.list", "error", R"(,"error":{"code":"nope","from":"elsewhere"})");
  r = request(*c, "subnet.list");
  EXPECT_EQ(describe(r.error()), "nope||control");
  // The connection stays usable after an error response.
  fault("subnet.list", "raw", R"(,"raw":"{\"v\":\"subnet-control/4\",\"error\":null}")");
  r = request(*c, "subnet.list");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "");
  fault("subnet.list", "version");
  r = request(*c, "subnet.list");
  EXPECT_EQ(describe(r.error()), "control_unreachable|v|");
  c->close();
}

TEST_F(ConnTest, BodyMembersOverrideTheEnvelope) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  // "op" from the body wins, so this is a lookup of an unknown invitation.
  auto r = request(*c, "subnet.list", {{"op", "\"invite.lookup\""}});
  EXPECT_EQ(describe(r.error()), "invite_not_found||control");
  r = request(*c, "subnet.list", {{"v", "\"subnet-control/9\""}});
  EXPECT_EQ(describe(r.error()), "bad_request|v|control");
  c->close();
}

TEST_F(ConnTest, EventsDuringARequestAreQueuedInOrder) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  fault("subnet.list", "raw",
        R"(,"raw":"{\"v\":\"subnet-control/4\",\"result\":{\"a\":1}}","before":)" +
            messages({kPeers, kOutcome}));
  auto r = request(*c, "subnet.list");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"a":1})");
  auto e = next(*c);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "peers");
  ASSERT_EQ(e->peers.size(), 1u);
  EXPECT_EQ(e->peers[0].name, "a");
  EXPECT_EQ(addressText(e->peers[0].address), "10.0.0.2");
  e = next(*c);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "outcome");
  EXPECT_EQ(e->outcome, "accepted");
  // Nothing more is queued or sent: the third `next` waits until its bound.
  e = next(*c, 100ms);
  EXPECT_TRUE(e.error().is(base::deadlineExceededError())) << e.error().text();
}

TEST_F(ConnTest, AFloodOfEventsDuringARequestEndsItAndTheConnection) {
  // One message of nearly the largest size whose members are all null: each
  // decodes to an empty member, so two of them hold more than may be queued.
  std::string nulls = R"({"v":"subnet-control/4","event":"peers","peers":[)";
  while (nulls.size() < kMaxMessage - 16) nulls += "null,";
  nulls += "null]}";
  const struct {
    std::string what, event;
    std::uint64_t repeat;
    bool fits;
  } cases[] = {
      {"as many as may be queued", std::string(kPeers), kMaxQueuedEvents, true},
      {"one more", std::string(kPeers), kMaxQueuedEvents + 1, false},
      {"too large in all", nulls, 3, false},
  };
  for (const auto& c : cases) {
    auto conn = dial();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    fault("subnet.list", "flood",
          R"(,"repeat":)" + std::to_string(c.repeat) + R"(,"raw":)" +
              base::json::Writer().string(c.event).take());
    auto r = request(*conn, "subnet.list");
    ASSERT_FALSE(r.ok()) << c.what;
    if (!c.fits) {
      EXPECT_TRUE(r.error().is(eventFloodError())) << c.what << ": " << r.error().text();
      auto e = next(*conn);
      EXPECT_FALSE(e.ok()) << c.what << ": the queue was dropped";
      if (!e.ok()) {
        EXPECT_FALSE(e.error().is(base::deadlineExceededError())) << c.what << ": closed at once";
      }
      continue;
    }
    // The model's own answer to an unsigned listing ends the request.
    const auto* answer = api::recordOf(r.error());
    ASSERT_NE(answer, nullptr) << c.what << ": " << r.error().text();
    EXPECT_EQ(answer->from, "control");
    std::size_t events = 0;
    while (next(*conn, 100ms).ok()) ++events;
    EXPECT_EQ(events, kMaxQueuedEvents) << c.what;
    conn->close();
  }
}

TEST_F(ConnTest, UnknownEventEndsARequestButNotNext) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  fault("subnet.list", "raw", R"(,"raw":)" + base::json::Writer().string(kUnknown).take());
  auto r = request(*c, "subnet.list");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  // `next` skips unknown events and responses until an event comes.
  fault("subnet.list", "raw",
        kOK + R"(,"after":)" +
            messages({kUnknown, R"({"v":"subnet-control/4","result":1})", kPeers}));
  r = request(*c, "subnet.list");
  ASSERT_TRUE(r.ok());
  auto e = next(*c);
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->name, "peers");
  // A malformed message while `next` waits ends it with an error.
  fault("subnet.list", "raw",
        kOK + R"(,"after":)" + messages({R"({"v":"subnet-control/4","peers":3})"}));
  ASSERT_TRUE(request(*c, "subnet.list").ok());
  e = next(*c);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(api::recordOf(e.error()), nullptr);
}

TEST_F(ConnTest, OverLargeMessageFailsTheRead) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  fault("subnet.list", "big");
  auto r = request(*c, "subnet.list");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api::recordOf(r.error()), nullptr);
  // The connection is gone.
  EXPECT_FALSE(next(*c).ok());
}

TEST_F(ConnTest, DroppedConnectionFailsTheRequest) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  fault("subnet.list", "drop");
  EXPECT_FALSE(request(*c, "subnet.list").ok());
}

TEST_F(ConnTest, PingWhileNextWaitsThenClose) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  auto waiting = std::async(std::launch::async, [&] { return next(*c, 5000ms); });
  std::this_thread::sleep_for(50ms);
  Error ping = run([&]() -> asio::awaitable<Error> {
    const Context ctx = Context::withTimeout(background, co_await asio::this_coro::executor, 5s);
    auto op = c->ping(ctx);
    Error e = co_await std::move(op);
    co_return e;
  }());
  EXPECT_FALSE(ping) << ping.text();
  const auto start = std::chrono::steady_clock::now();
  c->close();
  auto e = waiting.get();
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.error().is(base::deadlineExceededError())) << "close ends the wait at once";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(ConnTest, CancelledContextEndsNext) {
  auto c = dial();
  ASSERT_TRUE(c.ok());
  const Context ctx = Context::withCancel(background);
  auto waiting = std::async(std::launch::async, [&] { return run(c->next(ctx)); });
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  auto e = waiting.get();
  EXPECT_TRUE(e.error().is(base::canceledError())) << e.error().text();
}

}  // namespace
}  // namespace control
