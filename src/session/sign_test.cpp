// Signing delegation through the real session actor: the test calls `sign`
// as a worker task would and answers as the host does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/base64.h"
#include "base/runtime.h"
#include "session/session.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using base::Context;
using Outcome = base::Result<Session::Signature>;

class SignTest : public ::testing::Test {
 protected:
  SignTest() {
    const std::string cfg = R"({"control":"127.0.0.1:1","key":")" +
                            base::encodeBase64URL(std::vector<std::uint8_t>(32, 7)) +
                            R"(","domain":"mesh.example"})";
    auto s = Session::create(rt_.executor(), cfg, 0, "", [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
    EXPECT_TRUE(s.ok());
    s_ = *s;
    // Every wait's time limit is a context the test ends when it wants the
    // limit to have passed.
    s_->setDeadline([this](const Context& parent, std::chrono::seconds limit) {
      EXPECT_EQ(limit, 120s);
      std::lock_guard lock(mu_);
      limits_.push_back(Context::withCancel(parent));
      return limits_.back();
    });
  }
  ~SignTest() override { EXPECT_FALSE(s_->close()); }

  // Starts a signature request for `did` under `ctx`.
  std::future<Outcome> sign(Context ctx, std::string did = "did:orna:abc") {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    control::Statement st;
    st.text("v", "orna-subnet-list/1").uint("exp", 5);
    asio::co_spawn(rt_.executor(), s_->sign(ctx, did, st),
                   [p](std::exception_ptr, Outcome r) { p->set_value(std::move(r)); });
    return f;
  }

  // The first emitted line containing one of `needles` after `from`, waiting a little.
  std::string line(std::initializer_list<std::string_view> needles, std::size_t* from = nullptr) {
    std::unique_lock lock(mu_);
    std::size_t start = from ? *from : 0;
    std::string found;
    cv_.wait_for(lock, 5s, [&] {
      for (std::size_t i = start; i < lines_.size(); ++i) {
        bool hit = false;
        for (auto n : needles) hit |= lines_[i].find(n) != std::string::npos;
        if (hit) {
          found = lines_[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Sends a host line and returns the session's reply to its id.
  std::string host(const std::string& json, int id) {
    s_->send(json);
    const std::string n = std::to_string(id);
    return line({"{\"id\":" + n + ",", ",\"id\":" + n + "}"});
  }

  void endLimit(std::size_t i) {
    std::lock_guard lock(mu_);
    limits_.at(i).cancel();
  }

  static std::string code(const Outcome& r) {
    if (r) return "ok " + r->proof + " " + r->grant + " " + r->bundle;
    const auto* rec = api::recordOf(r.error());
    return rec ? rec->code : r.error().text();
  }

  base::Runtime rt_{2};
  std::shared_ptr<Session> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Context> limits_;
  Context background_ = Context::background();
};

constexpr auto kError = [](int id, std::string_view detail) {
  return R"({"error":{"code":"bad_request","detail":")" + std::string(detail) + R"("},"id":)" +
         std::to_string(id) + "}";
};

TEST_F(SignTest, IdsCountUpAcrossRefusalsAndAnswers) {
  auto first = sign(background_, "did:orna:first");
  control::Statement st;
  st.text("v", "orna-subnet-list/1").uint("exp", 5);
  EXPECT_EQ(line({R"("sign":1)"}),
            R"({"did":"did:orna:first","event":"sign","hash":")" +
                base::encodeBase64URL(st.hash()) +
                R"(","sign":1,"statement":{"exp":5,"v":"orna-subnet-list/1"}})");
  EXPECT_EQ(host(R"({"id":1,"cmd":"refuse","sign":1})", 1), R"({"id":1,"result":{}})");
  EXPECT_EQ(code(first.get()), "sign_refused");

  auto second = sign(background_);
  EXPECT_NE(line({R"("sign":2)"}), "");
  EXPECT_EQ(host(R"({"id":2,"cmd":"signed","sign":2,"proof":"p","grant":"g","bundle":"b"})", 2),
            R"({"id":2,"result":{}})");
  EXPECT_EQ(code(second.get()), "ok p g b");

  auto third = sign(background_);
  EXPECT_NE(line({R"("sign":3)"}), "");
  EXPECT_EQ(host(R"({"id":3,"cmd":"signed","sign":3,"proof":"p","grant":"g","bundle":""})", 3),
            R"({"id":3,"result":{}})");
  EXPECT_EQ(code(third.get()), "ok p g ");
}

TEST_F(SignTest, BadAnswersThenTimeOut) {
  auto waiting = sign(background_);
  EXPECT_NE(line({R"("sign":1)"}), "");
  EXPECT_EQ(host(R"({"id":1,"cmd":"signed","sign":"1","proof":"p","grant":"g"})", 1),
            kError(1, "sign"));
  EXPECT_EQ(host(R"({"id":2,"cmd":"signed","sign":9,"proof":"p","grant":"g"})", 2),
            kError(2, "sign"));
  // The first answer consumes the request even when it lacks the grant.
  EXPECT_EQ(host(R"({"id":3,"cmd":"signed","sign":1,"proof":"p","grant":""})", 3),
            kError(3, "grant"));
  EXPECT_EQ(host(R"({"id":4,"cmd":"signed","sign":1,"proof":"p","grant":"g"})", 4),
            kError(4, "sign"));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "still waiting";
  endLimit(0);
  EXPECT_EQ(code(waiting.get()), "sign_timeout");

  auto next = sign(background_);
  EXPECT_NE(line({R"("sign":2)"}), "");
  EXPECT_EQ(host(R"({"id":5,"cmd":"signed","sign":2})", 5), kError(5, "proof"));
  endLimit(1);
  EXPECT_EQ(code(next.get()), "sign_timeout");
  // A refusal after the waiter gave up finds nothing.
  EXPECT_EQ(host(R"({"id":6,"cmd":"refuse","sign":2})", 6), kError(6, "sign"));
}

TEST_F(SignTest, CancellationEndsTheWait) {
  const Context ctx = Context::withCancel(background_);
  auto waiting = sign(ctx);
  EXPECT_NE(line({R"("sign":1)"}), "");
  ctx.cancel();
  EXPECT_EQ(code(waiting.get()), "cancelled");
  EXPECT_EQ(host(R"({"id":1,"cmd":"signed","sign":1,"proof":"p","grant":"g"})", 1),
            kError(1, "sign"));

  // A context that ended before the request reached the actor emits nothing.
  const Context gone = Context::withCancel(background_);
  gone.cancel();
  EXPECT_EQ(code(sign(gone).get()), "cancelled");
  auto after = sign(background_);
  // Id 2 belongs to the later request: the ended one used none.
  EXPECT_NE(line({R"("sign":2)"}), "");
  EXPECT_EQ(host(R"({"id":2,"cmd":"refuse","sign":2})", 2), R"({"id":2,"result":{}})");
  EXPECT_EQ(code(after.get()), "sign_refused");
}

// The actor step that ends a wait, with an answer for its id queued right
// behind it (before the step that the waiter posts on its way out): the
// answer must find the id gone, whether the wait ended by the operation's
// context (as "cancel" ends it) or by its time limit.
TEST_F(SignTest, AnswerRightAfterTheWaitEndedFindsNothing) {
  const struct {
    bool byLimit;
    std::string answer, outcome;
  } cases[] = {
      {false, R"("cmd":"signed","proof":"p","grant":"g")", "cancelled"},
      {false, R"("cmd":"refuse")", "cancelled"},
      {true, R"("cmd":"signed","proof":"p","grant":"g")", "sign_timeout"},
      {true, R"("cmd":"refuse")", "sign_timeout"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string id = std::to_string(n);
    const Context ctx = Context::withCancel(background_);
    auto waiting = sign(ctx);
    ASSERT_NE(line({"\"sign\":" + id + ","}), "");
    // Holding the actor queues the ending step and the answer back to back.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    s_->post([held] { held.wait(); });
    s_->post([this, ctx, byLimit = c.byLimit, n] {
      if (byLimit) {
        endLimit(n - 1);
      } else {
        ctx.cancel();
      }
    });
    s_->send(R"({"id":)" + id + "," + c.answer + R"(,"sign":)" + id + "}");
    release.set_value();
    EXPECT_EQ(line({"{\"id\":" + id + ",", ",\"id\":" + id + "}"}), kError(n, "sign"))
        << c.answer << (c.byLimit ? " after the limit" : " after cancel");
    EXPECT_EQ(code(waiting.get()), c.outcome);
  }
}

}  // namespace
}  // namespace session
