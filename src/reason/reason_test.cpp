#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "reason/diag.h"
#include "reason/errors.h"
#include "reason/order.h"
#include "reason/trace.h"

namespace reason {
namespace {

using namespace std::chrono_literals;

// Collects diagnostic lines for the life of a test.
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    setDiagnosticSink([this](std::string_view s) {
      std::lock_guard lock(mu_);
      text_ += s;
    });
  }
  ~DiagnosticCapture() { setDiagnosticSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Outcome, WordsInOrder) {
  auto cancelled = base::Context::withCancel(base::Context::background());
  cancelled.cancel();
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {base::Error(), "ok"},
      {base::Error::wrap("x: ", base::deadlineExceededError()), "timeout"},
      {cancelled.err(), "canceled"},
      {refused("held"), "refused held"},
      {base::Error::wrap("a: ", refused("left=3")), "refused left=3"},
      {systemError(0x80070005u, "access denied"), "error hr:0x80070005"},
      {systemError(0x8000FFFFu, "catastrophic"), "error hr:0x8000FFFF"},
      {systemError(5, "access denied"), "error win32:5"},
      {base::Error::wrap("w: ", systemError(1168, "not found")), "error win32:1168"},
      {base::Error("plain text"), "error win32:1359"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.err), c.want) << c.err.text();
  EXPECT_EQ(refused("held").text(), "refused held");
}

TEST(Trace, StepWithEndedContextIsNotRunButRecorded) {
  DiagnosticCapture diag;
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx.cancel();
  Trace t("cleanup");
  bool ran = false;
  auto err = t.call(ctx, "RegDeleteKey", 5s, [&](const base::Context&) {
    ran = true;
    return base::Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(err.is(base::canceledError()));
  ASSERT_EQ(t.calls().size(), 1u);
  EXPECT_EQ(t.calls()[0], "RegDeleteKey canceled 0 ms");
  EXPECT_EQ(diag.text(), "net: cleanup: RegDeleteKey canceled 0 ms\n");
}

TEST(Trace, StepsWithoutLimitRunInlineAndWriteNothing) {
  DiagnosticCapture diag;
  Trace t("configure");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  auto err =
      t.call(base::Context::background(), "SetIpInterfaceEntry", 0ms, [&](const base::Context&) {
        ranOn = std::this_thread::get_id();
        return systemError(87, "bad parameter");
      });
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(outcome(err), "error win32:87");
  EXPECT_EQ(t.calls()[0], "SetIpInterfaceEntry error win32:87 0 ms");
  EXPECT_EQ(diag.text(), "");
}

TEST(Trace, OverrunningStepTimesOutAndFinishesLaterWithoutEffect) {
  DiagnosticCapture diag;
  Trace t("up");
  base::Event release, finished;
  auto err =
      t.call(base::Context::background(), "WintunCreateAdapter", 30ms, [&](const base::Context&) {
        release.blockingWait();
        finished.raise();
        return base::Error("late");
      });
  EXPECT_EQ(outcome(err), "timeout");
  const std::string line = t.calls()[0];
  ASSERT_EQ(line.rfind("WintunCreateAdapter timeout ", 0), 0u) << line;
  const int ms = std::stoi(line.substr(std::string("WintunCreateAdapter timeout ").size()));
  EXPECT_GE(ms, 30);
  EXPECT_EQ(diag.text(), "net: up: " + line + "\n");
  release.raise();
  EXPECT_TRUE(finished.blockingWaitFor(5s));
  EXPECT_EQ(t.calls().size(), 1u);
}

TEST(Within, ResultAlreadyWaitingBeatsTheEndedContext) {
  // A step that returned just as the limit passed: the result is there when
  // the waiter wakes for the deadline, and it is what the caller gets.
  ResultSlot slot;
  slot.set(base::Error("finished"));
  slot.set(base::Error("a second result is ignored"));
  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  auto got = slot.await(ended);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "finished");

  ResultSlot none;
  EXPECT_FALSE(none.await(ended)) << "no result: the context's end is reported";

  auto err = within(base::Context::background(), 5s,
                    [](const base::Context&) { return systemError(2, "missing"); });
  EXPECT_EQ(outcome(err), "error win32:2");
}

TEST(Trace, ReportPutsFailingStepFirstAndFitsIn512) {
  Trace empty("close");
  EXPECT_EQ(empty.err().text(), "reason: no call");

  Trace t("listen");
  EXPECT_FALSE(t.call(base::Context::background(), "CreateMutex", 0ms,
                      [](const base::Context&) { return base::Error(); }));
  EXPECT_TRUE(t.call(base::Context::background(), "WaitForSingleObject", 0ms,
                     [](const base::Context&) { return refused("held"); }));
  const auto err = t.err();
  EXPECT_EQ(err.text(), "WaitForSingleObject refused held 0 ms; CreateMutex ok 0 ms");
  EXPECT_NE(err.as<Refused>(), nullptr) << "the last step's error stays attached";

  Trace longOne("configure");
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(longOne.call(base::Context::background(),
                              "Step" + std::to_string(i) + std::string(20, 'x'), 0ms,
                              [](const base::Context&) { return base::Error(); }));
  }
  const std::string text = longOne.err().text();
  EXPECT_LE(text.size() + longOne.name().size() + 2, 512u);
  EXPECT_EQ(text.rfind("Step39", 0), 0u) << "the failing step leads";
  EXPECT_NE(text.find("; Step0"), std::string::npos) << "the oldest steps are kept";
  EXPECT_EQ(text.find("Step38"), std::string::npos) << "the most recent earlier steps go first";
}

TEST(Order, RunsInQueueOrderEvenWhenACallerGivesUp) {
  Order order;
  std::mutex mu;
  std::vector<int> ran;
  base::Event gate;
  auto record = [&](int n) {
    return [&, n] {
      if (n == 1) gate.blockingWait();
      std::lock_guard lock(mu);
      ran.push_back(n);
      return base::Error(n == 2 ? "second failed" : "");
    };
  };
  auto bg = base::Context::background();
  auto wait1 = order.then(bg, record(1));
  auto wait2 = order.then(bg, record(2));
  auto wait3 = order.then(bg, record(3));

  // The first caller stops waiting; its operation keeps its place in line.
  auto gaveUp = base::Context::withTimeout(bg, 20ms);
  EXPECT_TRUE(wait1(gaveUp).is(base::deadlineExceededError()));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty()) << "nothing overtakes the blocked first operation";
  }
  gate.raise();
  EXPECT_EQ(wait3(bg).text(), "");
  EXPECT_EQ(wait2(bg).text(), "second failed");
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Order, EndedContextQueuesNothing) {
  Order order;
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx.cancel();
  std::atomic<bool> ran = false;
  auto wait = order.then(ctx, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(wait(base::Context::background()).is(base::canceledError()));
  // A later operation is not held up by the one that was never queued.
  auto next = order.then(base::Context::background(), [] { return base::Error(); });
  EXPECT_FALSE(next(base::Context::withTimeout(base::Context::background(), 5s)));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace reason
