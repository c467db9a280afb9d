// The connection lifecycle: "connect" and its login, the completion,
// "disconnect", `teardown` (the one place a connection ends, in a fixed
// order) and the two watchers of the control connection and the device.
//
//   connect -> doLogin task: join, node, relay link -> loginDone
//           -> openAll task -> loginExposed: zone view, first configuration
//           -> firstCommit -> complete: "connected", reply, watch, renewal
//
// Every task carries the epoch it was started in and reports only by
// posting; a step whose epoch has passed drops the result and closes what it
// holds (the login task itself when the inbox refuses its handover).
#include <boost/asio/ip/network_v4.hpp>

#include "control/builders.h"
#include "control/protocol.h"
#include "session/session.h"

namespace session {

namespace {

using base::json::Value;

constexpr std::chrono::seconds kKeepAliveEvery{10};
constexpr std::chrono::seconds kPingLimit{5};

// What a failed engine creation reaches the host as: a setup step of the
// operating-system interface with the step error's own text, anything else
// as an unusable node address.
api::Error engineError(const base::Error& err) {
  for (base::Error e = err; e; e = e.cause()) {
    // The error that carries the step error, not one that wraps it.
    if (e.as<sys::StepError>() && !e.cause().as<sys::StepError>()) {
      return {"interface_failed", e.text(), ""};
    }
  }
  return {"bad_admission", "node", ""};
}

api::Error dnsFailure(const base::Error& e) { return {"dns_failed", e.text(), ""}; }

std::string stateJson(const State& s) {
  base::json::Writer w;
  s.write(w);
  return w.take();
}

// The release task of an ended connection: the per-peer HTTP clients are
// closed first, then the node, which stops it before closing.
asio::awaitable<void> release(LivePtr live) {
  for (const auto& [key, peer] : live->http) peer->close();
  if (live->node) {
    auto closing = live->node->close();
    co_await std::move(closing);
  }
}

}  // namespace

void Session::spawn(asio::awaitable<void> work) {
  asio::co_spawn(taskExecutor(), std::move(work), [token = taskToken()](std::exception_ptr) {});
}

std::shared_ptr<void> Session::taskToken() {
  tasks_.add();
  return std::shared_ptr<void>(nullptr,
                               [self = shared_from_this()](void*) { self->tasks_.done(); });
}

void Session::closeNode(NodePtr node) {
  if (!node) return;
  spawn([](NodePtr node) -> asio::awaitable<void> {
    auto closing = node->close();
    co_await std::move(closing);
  }(std::move(node)));
}

void Session::runDns(std::function<base::Error()> job, std::function<void(base::Error)> done) {
  auto self = shared_from_this();
  blocking_->run([self, job = std::move(job), done = std::move(done)] {
    base::Error outcome = job();
    self->post([done, outcome] { done(outcome); });
  });
}

asio::awaitable<bool> Session::offRuntime(std::function<void()> job) {
  base::Event finished;
  const bool queued = blocking_->run([job = std::move(job), finished] {
    job();
    finished.raise();
  });
  if (!queued) co_return false;
  auto waiting = finished.wait();
  co_await std::move(waiting);
  co_return true;
}

void Session::opConnect(const CommandPtr& c, const Value& line) {
  teardown();
  auto live = std::make_shared<Live>();
  live->pending = c;
  live->ctx = c->ctx;
  live->did = *base::json::text(line.member("did"));
  live->subnet = *base::json::text(line.member("subnet"));
  live_ = live;
  if (mode_ == Mode::UserSpace) return startLogin(c);

  // The network passed the dispatch checks.
  live->network = boost::asio::ip::make_network_v4(*base::json::text(line.member("network")));
  live->iface = system_.interfaces();
  live->dns = system_.dns->lease();
  // The connection stands from here so that a teardown (a later "connect",
  // "cancel", "disconnect") answers this command; it reports "connecting"
  // once the leftovers are gone.
  auto lease = live->dns;
  const base::Context ctx = c->ctx;
  runDns([lease, ctx] { return lease->clean(ctx); },
         [this, epoch = epoch_, c](base::Error failed) { cleaned(epoch, c, failed); });
}

void Session::cleaned(std::uint64_t epoch, const CommandPtr& c, const base::Error& failed) {
  if (!current(epoch)) return;
  if (failed) {
    // The connection is dropped unused: nothing was installed to remove.
    const api::Error e = dnsFailure(failed);
    dnsFailed_ = e;
    live_->pending = nullptr;
    live_->dns = nullptr;
    return teardown([this, c, e] {
      setState(State{});
      finish(c, {}, e);
    });
  }
  dnsFailed_.reset();
  startLogin(c);
}

void Session::startLogin(const CommandPtr& c) {
  State s;
  s.phase = "connecting";
  s.subnet = Subnet{live_->subnet, "", 0, ""};
  setState(std::move(s));
  auto self = shared_from_this();
  asio::co_spawn(
      taskExecutor(),
      doLogin(c, epoch_, live_->did, live_->subnet, live_->network, live_->iface, live_->dns),
      [self, c, epoch = epoch_, token = taskToken()](std::exception_ptr e) {
        if (!e) return;
        self->post([self, c, epoch] { self->loginFailed(epoch, c, unreachable()); });
      });
}

asio::awaitable<base::Result<Session::Joined>> Session::joinSubnet(base::Context ctx,
                                                                   std::string did,
                                                                   std::string subnet) {
  auto self = shared_from_this();
  SignedOp op{std::string(control::kOpJoin),
              [&](const control::Conn& k) {
                return control::join(cfg_.control, k.challenge, did, subnet, public_, cfg_.hostname,
                                     k.expiresAt);
              },
              {}};
  auto exchange = signedExchange(self, ctx, did, std::move(op));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return answer.error();
  auto admission = control::parseAdmission(answer->result);
  if (!admission) co_return admission.error();
  base::Error bad = admission->check(public_, subnet);
  if (bad) co_return bad;
  // A ticket without an expiry would put the renewal at once after every
  // join, rejoining without end, and the relay would carry nothing.
  if (admission->ticketExp == 0) co_return api::toError({"bad_admission", "ticket", ""});
  Joined joined{std::move(answer->conn), std::move(*admission)};
  co_return joined;
}

asio::awaitable<base::Error> Session::openRelay(NodePtr node, base::Context ctx,
                                                control::Admission admission) {
  const std::string stun = stun_.empty() ? admission.stun : stun_;
  const Node::Wall expiry{std::chrono::seconds(admission.ticketExp)};
  auto op = node->relay(ctx, admission.relay, stun, admission.hello(), expiry);
  co_return co_await std::move(op);
}

asio::awaitable<void> Session::doLogin(CommandPtr c, std::uint64_t epoch, std::string did,
                                       std::string subnet, engine::Network network,
                                       std::shared_ptr<sys::Interface> iface,
                                       std::shared_ptr<DnsLease> lease) {
  auto self = shared_from_this();
  auto failed = [&](api::Error e) {
    post([self, epoch, c, e = std::move(e)] { self->loginFailed(epoch, c, e); });
  };

  auto joining = joinSubnet(c->ctx, did, subnet);
  auto joined = co_await std::move(joining);
  if (!joined) {
    failed(mapped(joined.error()));
    co_return;
  }
  const control::Admission& admission = joined->admission;
  const auto admitted = boost::asio::ip::make_network_v4(admission.subnet.network.address.to_v4(),
                                                         admission.subnet.network.bits);
  if (mode_ == Mode::System && network != admitted) {
    joined->link->close();
    failed(api::Error{"network_mismatch", admission.subnet.network.text(), ""});
    co_return;
  }
  if (lease) {
    const base::Context ctx = c->ctx;
    base::Error notLocked = base::canceledError();  // unless the lock ran
    auto locking = offRuntime([&notLocked, lease, ctx] { notLocked = lease->lock(ctx); });
    co_await std::move(locking);
    if (notLocked) {
      joined->link->close();
      failed(dnsFailure(notLocked));
      co_return;
    }
  }

  std::weak_ptr<Session> weak = self;
  NodeOptions options;
  options.address = admission.node.address->to_v4();
  options.network = admitted;
  options.onPath = [weak, epoch] {
    if (auto s = weak.lock()) s->post([s, epoch] { s->pathsChanged(epoch); });
  };
  options.iface = std::move(iface);
  base::Result<NodePtr> made = base::canceledError();  // unless the factory ran
  if (blocking_) {
    // Opening the interface blocks (a Wintun adapter for seconds).
    auto making = offRuntime([&] { made = nodeFactory_(c->ctx, ex_, std::move(options)); });
    co_await std::move(making);
  } else {
    made = nodeFactory_(c->ctx, ex_, std::move(options));
  }
  if (!made) {
    joined->link->close();
    failed(engineError(made.error()));
    co_return;
  }
  NodePtr node = *made;
  node->onRelayLost([weak, epoch](std::string reason) {
    if (auto s = weak.lock()) s->post([s, epoch, reason] { s->relayLost(epoch, reason); });
  });

  auto opening = openRelay(node, c->ctx, admission);
  base::Error relayFailed = co_await std::move(opening);
  if (relayFailed) {
    joined->link->close();
    auto closing = node->close();
    co_await std::move(closing);
    failed(api::Error{"relay_unreachable", "", ""});
    co_return;
  }

  Login login{joined->link, node, admission};
  const bool taken = post([self, epoch, c, login] { self->loginDone(epoch, c, login); });
  if (!taken) {
    // The session is ending: nobody else will close them.
    joined->link->close();
    auto closing = node->close();
    co_await std::move(closing);
  }
}

void Session::loginFailed(std::uint64_t epoch, const CommandPtr& c, const api::Error& e) {
  if (epoch != epoch_) return;
  finish(c, {}, e);
  teardown([this] { setState(State{}); });
}

void Session::loginDone(std::uint64_t epoch, const CommandPtr& c, Login login) {
  if (!current(epoch)) {
    login.link->close();
    closeNode(login.node);
    return;
  }
  live_->link = login.link;
  live_->node = login.node;
  live_->gen = 1;
  watchDevice(epoch, live_->ctx, login.node);

  auto self = shared_from_this();
  std::vector<std::uint16_t> ports(exposed_.begin(), exposed_.end());
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, CommandPtr c, NodePtr node,
           std::vector<std::uint16_t> ports,
           control::Admission admission) -> asio::awaitable<void> {
    std::optional<api::Error> failed;
    for (std::uint16_t port : ports) {
      auto op = node->expose(port, "127.0.0.1:" + std::to_string(port));
      auto exposed = co_await std::move(op);
      if (!exposed) {
        failed = api::Error{"port_busy", std::to_string(port), ""};
        break;
      }
    }
    self->post(
        [self, epoch, c, admission, failed] { self->loginExposed(epoch, c, admission, failed); });
  }(self, epoch, c, login.node, std::move(ports), std::move(login.admission)));
}

void Session::loginExposed(std::uint64_t epoch, const CommandPtr& c,
                           const control::Admission& admission, std::optional<api::Error> failed) {
  if (!current(epoch)) return;
  if (failed) return loginFailed(epoch, c, *failed);
  auto view = names(admission);
  if (!view) return loginFailed(epoch, c, api::Error{"bad_admission", "peers", ""});
  configure(epoch, 1, admission.peers,
            [this, epoch, admission, view = *view] { firstCommit(epoch, admission, view); });
}

void Session::firstCommit(std::uint64_t epoch, const control::Admission& admission,
                          std::shared_ptr<const lan::View> view) {
  live_->relayUp = true;
  publish(*live_, admission, std::move(view));
  if (live_->dns) return installDns(epoch);
  complete(epoch);
}

void Session::installDns(std::uint64_t epoch) {
  const control::Admission& a = *live_->admission;
  systemdns::Self self{a.node.name + "." + a.subnet.name + "." + cfg_.domain,
                       a.node.address->to_v4()};
  std::weak_ptr<Live> weak = live_;
  lan::ViewProc view = [weak]() -> std::shared_ptr<const lan::View> {
    auto live = weak.lock();
    return live ? live->view.load() : nullptr;
  };
  auto lease = live_->dns;
  const base::Context ctx = live_->ctx;
  runDns([lease, ctx, zone = cfg_.domain, ifname = live_->node->interfaceName(), self,
          view] { return lease->install(ctx, zone, ifname, self, view); },
         [this, epoch](base::Error failed) {
           if (!current(epoch)) return;
           if (!failed) return complete(epoch);
           if (live_->pending) return loginFailed(epoch, live_->pending, dnsFailure(failed));
           endWith(dnsFailure(failed));
         });
}

void Session::complete(std::uint64_t epoch) {
  const CommandPtr c = std::exchange(live_->pending, nullptr);
  state_ = connected(*live_->admission, live_->node->interfaceName());
  State s = snapshot();
  setState(s);
  if (c) finish(c, stateJson(s), std::nullopt);
  watch(epoch, 1, live_->ctx, live_->link);
  renewLater(epoch, 1, live_->ctx, live_->admission->ticketExp);
}

State Session::connected(const control::Admission& admission,
                         const std::string& interfaceName) const {
  State s;
  s.phase = "connected";
  s.subnet = Subnet{admission.subnet.name, admission.subnet.owner, admission.subnet.deviceLimit,
                    admission.subnet.network.text()};
  s.ticketExp = admission.ticketExp;
  s.control = true;
  if (mode_ == Mode::System) {
    s.interface = interfaceName;
    s.filter = Filter{};
  }
  return s;
}

void Session::opDisconnect(const CommandPtr& c, const Value&) {
  teardown([this, c] {
    setState(State{});
    if (dnsFailed_) return finish(c, {}, dnsFailed_);
    opState(c, {});
  });
}

void Session::teardown(Step then) {
  ++epoch_;
  std::shared_ptr<DnsLease> lease;
  if (live_) {
    const LivePtr live = std::move(live_);
    live->view.store(nullptr);
    live->ctx.cancel();
    // Closing waits for a setup step still running (a Wintun adapter's for
    // seconds), so it queues behind the login's blocking work, off the actor.
    if (auto iface = live->iface; iface && !blocking_->run([iface] { iface->close(); }))
      iface->close();
    // The node is stopped and closed by the release task below.
    if (live->link) live->link->close();
    if (live->pending) finish(std::exchange(live->pending, nullptr), {}, api::cancelled());
    spawn(release(live));
    lease = live->dns;
  }
  if (!blocking_) {
    if (then) then();
    return;
  }
  if (!lease && !then) return;
  // What follows runs once the line has run what is queued on it: this
  // connection's interface close and lease removal, or an earlier
  // connection's, whose failure it then reports.
  runDns([lease] { return lease ? lease->close() : base::Error(); },
         [this, then = std::move(then)](base::Error failed) {
           if (failed) dnsFailed_ = dnsFailure(failed);
           if (then) then();
         });
}

void Session::endWith(std::optional<api::Error> error) {
  teardown([this, error = std::move(error)] {
    State s;
    s.error = error;
    setState(std::move(s));
  });
}

void Session::watch(std::uint64_t epoch, std::uint64_t gen, base::Context ctx, ConnPtr link) {
  auto self = shared_from_this();
  spawn(
      [](std::shared_ptr<Session> self, base::Context ctx, ConnPtr link) -> asio::awaitable<void> {
        for (;;) {
          auto waiting = self->pause_(Wait::KeepAlive, ctx, kKeepAliveEvery);
          const bool due = co_await std::move(waiting);
          if (!due) co_return;
          const base::Context bound = base::Context::withTimeout(ctx, self->ex_, kPingLimit);
          auto ping = link->ping(bound);
          base::Error failed = co_await std::move(ping);
          if (failed) {
            link->close();
            co_return;
          }
        }
      }(self, ctx, link));
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, std::uint64_t gen, base::Context ctx,
           ConnPtr link) -> asio::awaitable<void> {
    for (;;) {
      auto reading = link->next(ctx);
      auto ev = co_await std::move(reading);
      if (!ev) break;
      if (ev->name != control::kEventPeers) continue;
      // One list at a time in the inbox: the next is read once the actor has
      // taken this one, however fast the server pushes. The wait ends with
      // the connection, and a refused post with the session.
      base::Event taken;
      const bool posted =
          self->post([self, epoch, gen, peers = std::move(ev->peers), taken]() mutable {
            self->peers(epoch, gen, std::move(peers));
            taken.raise();
          });
      if (!posted) co_return;
      // Ended by the taking or by the connection's end, which the next read
      // reports.
      auto waiting = ctx.run(taken.wait());
      [[maybe_unused]] auto ended = co_await std::move(waiting);
    }
    self->post([self, epoch, gen] { self->controlLost(epoch, gen); });
  }(self, epoch, gen, ctx, link));
}

void Session::watchDevice(std::uint64_t epoch, base::Context ctx, NodePtr node) {
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, std::uint64_t epoch, base::Context ctx,
           NodePtr node) -> asio::awaitable<void> {
    const base::Event done = node->done();
    auto waiting = ctx.run(done.wait());
    auto closed = co_await std::move(waiting);
    if (closed && *closed) self->post([self, epoch] { self->deviceLost(epoch); });
  }(self, epoch, ctx, node));
}

void Session::deviceLost(std::uint64_t epoch) {
  if (!current(epoch)) return;
  if (live_->pending) return loginFailed(epoch, live_->pending, api::interfaceLost());
  endWith(api::interfaceLost());
}

void Session::publish(Live& live, control::Admission admission,
                      std::shared_ptr<const lan::View> view) {
  live.admission = std::move(admission);
  live.view.store(std::move(view));
  serve(live);
}

}  // namespace session
