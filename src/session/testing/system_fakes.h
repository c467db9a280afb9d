// Fakes of what system mode needs, for session tests: interfaces that record
// their close, and a DNS guard whose leases fail where the test says and
// write every operation, in the order run, to one shared log.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace session::testing {

// An interface the fake nodes never open; the session only closes it. A
// close may be held at a gate the test raises.
class FakeInterface final : public sys::Interface {
 public:
  explicit FakeInterface(std::optional<base::Event> closeGate) : closeGate_(std::move(closeGate)) {}

  base::Error open(const base::Context&, boost::asio::ip::address_v4, int,
                   std::optional<boost::asio::ip::network_v4>) override {
    return sys::stepError("create", base::Error("not in this fake"));
  }
  std::shared_ptr<wg::Tun> tun() override { return nullptr; }
  std::string name() const override { return "orna0"; }
  void close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    if (closeGate_) closeGate_->blockingWait();
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A close has begun (it may still be held).
  bool closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::optional<base::Event> closeGate_;
  mutable std::mutex mu_;
  bool closing_ = false;
  bool closed_ = false;
};

class FakeDns final : public DnsGuard, public std::enable_shared_from_this<FakeDns> {
 public:
  // What the leases made from now on fail with (empty: they succeed).
  struct Faults {
    std::string clean, lock, install, close;
  };

  void fail(Faults f) {
    std::lock_guard lock(mu_);
    faults_ = std::move(f);
  }
  std::string guardError;  // what close() of the guard reports
  // While set, every clean (or removal) waits until the test raises the gate.
  void holdCleans(base::Event gate) {
    std::lock_guard lock(mu_);
    cleanGate_ = std::move(gate);
  }
  void holdCloses(base::Event gate) {
    std::lock_guard lock(mu_);
    closeGate_ = std::move(gate);
  }
  // While set, the interfaces made from now on hold their close at the gate.
  void holdInterfaceCloses(base::Event gate) {
    std::lock_guard lock(mu_);
    interfaceGate_ = std::move(gate);
  }

  // Every operation so far: "clean", "lock", "install <zone> <ifname> <self
  // name> <self address> <the address the view gives that name>", "close",
  // "guard close".
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::shared_ptr<FakeInterface>> interfaces() const {
    std::lock_guard lock(mu_);
    return interfaces_;
  }

  // The parts a system-mode session is made with.
  System parts() {
    auto self = shared_from_this();
    return System{[self] {
                    std::lock_guard lock(self->mu_);
                    auto iface = std::make_shared<FakeInterface>(self->interfaceGate_);
                    self->interfaces_.push_back(iface);
                    return std::shared_ptr<sys::Interface>(iface);
                  },
                  self};
  }

  std::shared_ptr<DnsLease> lease() override {
    std::lock_guard lock(mu_);
    return std::make_shared<Lease>(shared_from_this(), faults_);
  }
  base::Error close() override {
    record("guard close");
    return guardError.empty() ? base::Error() : base::Error(guardError);
  }

 private:
  class Lease final : public DnsLease {
   public:
    Lease(std::shared_ptr<FakeDns> dns, Faults faults)
        : dns_(std::move(dns)), faults_(std::move(faults)) {}
    base::Error clean(const base::Context&) override {
      dns_->record("clean");
      if (auto gate = dns_->gate(&FakeDns::cleanGate_)) gate->blockingWait();
      return faults_.clean.empty() ? base::Error() : base::Error(faults_.clean);
    }
    base::Error lock(const base::Context&) override { return dns_->op("lock", faults_.lock); }
    base::Error install(const base::Context&, std::string zone, std::string interfaceName,
                        systemdns::Self self, lan::ViewProc view) override {
      // The loader reads the connection's published view.
      auto v = view();
      auto own = v ? v->resolve(self.name) : std::nullopt;
      return dns_->op("install " + zone + " " + interfaceName + " " + self.name + " " +
                          self.address.to_string() + " " +
                          (own && own->address ? own->address->to_string() : "(none)"),
                      faults_.install);
    }
    base::Error close() override {
      dns_->record("close");
      if (auto gate = dns_->gate(&FakeDns::closeGate_)) gate->blockingWait();
      return faults_.close.empty() ? base::Error() : base::Error(faults_.close);
    }

   private:
    std::shared_ptr<FakeDns> dns_;
    Faults faults_;
  };

  std::optional<base::Event> gate(std::optional<base::Event> FakeDns::*which) {
    std::lock_guard lock(mu_);
    return this->*which;
  }
  void record(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  base::Error op(std::string what, const std::string& fault) {
    record(std::move(what));
    return fault.empty() ? base::Error() : base::Error(fault);
  }

  mutable std::mutex mu_;
  Faults faults_;
  std::optional<base::Event> cleanGate_, closeGate_, interfaceGate_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<FakeInterface>> interfaces_;
};

}  // namespace session::testing
