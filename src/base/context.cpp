#include "base/context.h"

#include <thread>

namespace base {

struct detail::ContextState {
  std::mutex mu;
  Error err;
  Event done;
  std::optional<Context::Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  bool cancellable = true;
};

const Error& canceledError() {
  static const Error e("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e("context deadline exceeded");
  return e;
}

asio::any_io_executor Context::timerExecutor() {
  // Started on first use and left running for the life of the process.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context;
    std::thread([ctx] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return io->get_executor();
}

Context Context::background() {
  auto s = std::make_shared<State>();
  s->cancellable = false;
  return Context(std::move(s));
}

Context Context::childOf(const Context& parent) {
  Context child(std::make_shared<State>());
  child.state_->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = child.state_;
  child.links_ = std::make_shared<Links>();
  child.links_->parent = parent.onEnd([weak, p = parent.state_.get()] {
    if (auto s = weak.lock()) {
      Error why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      end(s, why);
    }
  });
  return child;
}

Context Context::withCancel(const Context& parent) { return childOf(parent); }

Context Context::withDeadline(const Context& parent, asio::any_io_executor ex,
                              Clock::time_point deadline) {
  Context child = childOf(parent);
  if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
  child.state_->deadline = deadline;
  // The timer lives on a strand so that the cancel below never races its wait.
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  std::weak_ptr<State> weak = child.state_;
  timer->async_wait([weak, timer](std::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) end(s, deadlineExceededError());
  });
  // Ending early releases the timer instead of keeping it until the deadline.
  child.links_->timer = child.onEnd([strand, weak_timer = std::weak_ptr(timer)] {
    asio::post(strand, [weak_timer] {
      if (auto t = weak_timer.lock()) t->cancel();
    });
  });
  return child;
}

void Context::cancel() const {
  if (state_->cancellable) end(state_, canceledError());
}

void Context::end(const std::shared_ptr<State>& s, const Error& why) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err || !why) return;
    s->err = why;
    callbacks.swap(s->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
  s->done.raise();
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

const Event& Context::done() const { return state_->done; }

Context::Registration Context::onEnd(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      const std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    std::erase_if(s->callbacks, [this](const auto& c) { return c.first == id_; });
  }
  state_.reset();
}

asio::awaitable<Error> Context::run(asio::awaitable<void> op) const {
  using namespace asio::experimental::awaitable_operators;
  auto first = std::move(op) || done().wait();
  auto r = co_await std::move(first);
  if (r.index() == 0) co_return Error();
  co_return err();
}

asio::awaitable<void> Context::wait() const { co_await done().wait(); }

}  // namespace base
