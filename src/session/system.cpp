// The session's DNS guard and lease over systemdns (each call passes
// through), and the line the blocking calls of system mode run on.
#include "session/system.h"

namespace session {

namespace {

// Shares ownership of the lease it wraps, so that lease lives at least as long as this object.
class SystemLease final : public DnsLease {
 public:
  explicit SystemLease(std::shared_ptr<systemdns::Lease> lease) : lease_(std::move(lease)) {}

  base::Error clean(const base::Context& ctx) override { return lease_->clean(ctx); }
  base::Error lock(const base::Context& ctx) override { return lease_->lock(ctx); }
  base::Error install(const base::Context& ctx, std::string zone, std::string interfaceName,
                      systemdns::Self self, lan::ViewProc view) override {
    return lease_->install(ctx, std::move(zone), std::move(interfaceName), std::move(self),
                           std::move(view));
  }
  base::Error close() override { return lease_->close(); }

 private:
  const std::shared_ptr<systemdns::Lease> lease_;
};

class SystemGuard final : public DnsGuard {
 public:
  explicit SystemGuard(std::shared_ptr<systemdns::Guard> guard) : guard_(std::move(guard)) {}

  std::shared_ptr<DnsLease> lease() override {
    return std::make_shared<SystemLease>(guard_->lease());
  }
  base::Error close() override { return guard_->close(); }

 private:
  const std::shared_ptr<systemdns::Guard> guard_;
};

}  // namespace

std::shared_ptr<DnsGuard> dnsGuard(std::shared_ptr<systemdns::Guard> guard) {
  return std::make_shared<SystemGuard>(std::move(guard));
}

// The thread may enter `loop` at once, so the mutex, condition, queue and flag must be constructed
// before `thread_`.
BlockingLine::BlockingLine() : thread_([this] { loop(); }) {}

BlockingLine::~BlockingLine() { close(); }

// True means the job was queued, not that it has run. Once closing has begun the job is dropped
// and the result is false.
bool BlockingLine::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

// Blocks until the jobs already queued have run: with three waiting, all three finish before the
// join returns. A later call finds the thread joined and does nothing more. A job must not call
// this, as the thread would join itself.
void BlockingLine::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BlockingLine::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closing, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so `run` can queue more meanwhile, even from inside a job. Jobs run
    // singly, in queue order.
    job();
  }
}

}  // namespace session
