// Connection upkeep: the relay link is redialled with growing pauses, a lost
// control connection is replaced by a rejoin, and the admission (with its
// relay ticket) is renewed by a rejoin at three quarters of the ticket's
// remaining life.
//
// Pause, dial, rejoin and renewal tasks only wait and post. Each carries the
// epoch, and the rejoin path the control-connection generation, so results
// of an ended connection or an outdated control connection are dropped.
// `dialing`/`dialAgain` keep relay dials to one at a time and `joining`
// rejoins to one at a time.
#include <algorithm>

#include "session/session.h"

namespace session {

namespace {

constexpr std::chrono::seconds kLongestPause{30};

}  // namespace

std::chrono::seconds retryPause(unsigned attempt) {
  if (attempt >= 5) return kLongestPause;  // 2^5 = 32 s and more are cut to 30 s
  return std::min(kLongestPause, std::chrono::seconds(1u << attempt));
}

Session::Pause Session::realPause() {
  return [](Wait, base::Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto waiting = ctx.run(timer.async_wait(base::use_nothrow));
    auto r = co_await std::move(waiting);
    co_return r.ok() && !std::get<0>(*r);
  };
}

void Session::relayLost(std::uint64_t epoch, const std::string& reason) {
  if (!current(epoch)) return;
  if (live_->pending) {
    finish(std::exchange(live_->pending, nullptr), {}, api::Error{"relay_unreachable", reason, ""});
    return endWith(std::nullopt);
  }
  if (reason == "replaced") return endWith(api::Error{"relay_lost", "replaced", ""});
  live_->relayUp = false;
  setState(snapshot());
  redial(epoch, 0);
}

void Session::redial(std::uint64_t epoch, unsigned attempt) {
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, base::Context ctx,
           unsigned attempt) -> asio::awaitable<void> {
    auto waiting = self->pause_(Wait::Redial, ctx, retryPause(attempt));
    const bool due = co_await std::move(waiting);
    if (due) self->post([self, epoch, attempt] { self->dialRelay(epoch, attempt); });
  }(self, epoch, live_->ctx, attempt));
}

void Session::dialRelay(std::uint64_t epoch, unsigned attempt) {
  if (!current(epoch) || !live_->node || !live_->admission) return;
  if (live_->dialing) {
    live_->dialAgain = true;
    return;
  }
  const auto expiry =
      std::chrono::system_clock::time_point(std::chrono::seconds(live_->admission->ticketExp));
  if (clocks_.wall() >= expiry) return;  // the renewal brings a new ticket and dials again
  live_->dialing = true;
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, unsigned attempt, NodePtr node,
           base::Context ctx, control::Admission admission) -> asio::awaitable<void> {
    auto opening = self->openRelay(node, ctx, std::move(admission));
    base::Error failed = co_await std::move(opening);
    self->post([self, epoch, attempt, failed] { self->relayDialed(epoch, attempt, failed); });
  }(self, epoch, attempt, live_->node, live_->ctx, *live_->admission));
}

void Session::relayDialed(std::uint64_t epoch, unsigned attempt, const base::Error& outcome) {
  if (!current(epoch)) return;
  live_->dialing = false;
  const bool again = std::exchange(live_->dialAgain, false);
  if (!outcome) {
    live_->relayUp = true;
    setState(snapshot());
  }
  if (again) return dialRelay(epoch, 0);
  if (outcome) redial(epoch, attempt + 1);
}

void Session::controlLost(std::uint64_t epoch, std::uint64_t gen) {
  if (!current(epoch) || gen != live_->gen) return;
  state_.control = false;
  setState(snapshot());
  rejoinLater(epoch, gen, 0);
}

void Session::rejoinLater(std::uint64_t epoch, std::uint64_t gen, unsigned attempt) {
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, std::uint64_t gen, base::Context ctx,
           unsigned attempt) -> asio::awaitable<void> {
    auto waiting = self->pause_(Wait::Rejoin, ctx, retryPause(attempt));
    const bool due = co_await std::move(waiting);
    if (due) self->post([self, epoch, gen, attempt] { self->startRejoin(epoch, gen, attempt); });
  }(self, epoch, gen, live_->ctx, attempt));
}

void Session::renewLater(std::uint64_t epoch, std::uint64_t gen, base::Context ctx,
                         std::uint64_t ticketExp) {
  using namespace std::chrono;
  const auto left = system_clock::time_point(seconds(ticketExp)) - clocks_.wall();
  const auto wait = duration_cast<nanoseconds>(left) * 3 / 4;
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, std::uint64_t gen, base::Context ctx,
           nanoseconds wait) -> asio::awaitable<void> {
    if (wait > nanoseconds::zero()) {
      auto waiting = self->pause_(Wait::Renew, ctx, wait);
      const bool due = co_await std::move(waiting);
      if (!due) co_return;
    }
    self->post([self, epoch, gen] { self->startRejoin(epoch, gen, 0); });
  }(self, epoch, gen, std::move(ctx), wait));
}

void Session::startRejoin(std::uint64_t epoch, std::uint64_t gen, unsigned attempt) {
  if (!current(epoch) || gen != live_->gen || live_->joining) return;
  live_->joining = true;
  auto self = shared_from_this();
  asio::co_spawn(taskExecutor(), rejoin(live_, epoch, attempt),
                 [self, epoch, attempt, token = taskToken()](std::exception_ptr e) {
                   if (!e) return;
                   self->post([self, epoch, attempt] {
                     self->rejoined(epoch, attempt, api::toError(unreachable()));
                   });
                 });
}

asio::awaitable<void> Session::rejoin(LivePtr live, std::uint64_t epoch, unsigned attempt) {
  auto self = shared_from_this();
  auto joining = joinSubnet(live->ctx, live->did, live->subnet);
  auto joined = co_await std::move(joining);
  ConnPtr link = joined ? joined->link : nullptr;
  const bool taken = post([self, epoch, attempt, joined = std::move(joined)]() mutable {
    self->rejoined(epoch, attempt, std::move(joined));
  });
  if (!taken && link) link->close();
}

void Session::rejoined(std::uint64_t epoch, unsigned attempt, base::Result<Joined> joined) {
  if (!current(epoch)) {
    if (joined) joined->link->close();
    return;
  }
  live_->joining = false;
  if (!joined) {
    const api::Error e = mapped(joined.error());
    if (e.code == "control_unreachable" || e.code == "sign_timeout") {
      return rejoinLater(epoch, live_->gen, attempt + 1);
    }
    return endWith(e);
  }
  const control::Admission& now = *live_->admission;
  const control::Admission& next = joined->admission;
  if (next.node.address != now.node.address ||
      next.subnet.network.address != now.subnet.network.address ||
      next.subnet.network.bits != now.subnet.network.bits) {
    joined->link->close();
    return endWith(api::Error{"bad_admission", "node", ""});
  }
  auto view = names(next);
  if (!view) {
    joined->link->close();
    return endWith(api::Error{"bad_admission", "peers", ""});
  }
  ++live_->gen;
  if (live_->link) live_->link->close();  // its watch task's loss report is dropped
  live_->link = joined->link;
  live_->joining = true;
  state_.control = false;
  setState(snapshot());
  configure(epoch, live_->gen, next.peers,
            [this, epoch, next, view = *view] { rejoinCommit(epoch, next, view); });
}

void Session::rejoinCommit(std::uint64_t epoch, const control::Admission& admission,
                           std::shared_ptr<const lan::View> view) {
  live_->joining = false;
  publish(*live_, admission, std::move(view));
  state_.control = true;
  state_.ticketExp = admission.ticketExp;
  setState(snapshot());
  watch(epoch, live_->gen, live_->ctx, live_->link);
  renewLater(epoch, live_->gen, live_->ctx, admission.ticketExp);
  dialRelay(epoch, 0);
}

}  // namespace session
