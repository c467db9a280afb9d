// TCP streams and listeners. The lwIP side (TcpState, ListenerState) lives on
// the core's thread; the user's handles only post jobs to it. A state stays
// attached to its interface, and so alive, for as long as it has an lwIP pcb.
#include "netstack/tcp.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <deque>

#include "admission.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/core.h"
#include "netstack/errors.h"
#include "netstack/interface.h"
#include "netstack/limits.h"
#include "wg/bind.h"

namespace netstack {
namespace detail {

namespace {
namespace aerr = boost::asio::error;

Endpoint toEndpoint(const ip_addr_t& addr, u16_t port) {
  return {boost::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&addr)))), port};
}

ip_addr_t toLwip(boost::asio::ip::address_v4 address) {
  ip_addr_t addr;
  ip_addr_set_ip4_u32(&addr, lwip_htonl(address.to_uint()));
  return addr;
}

base::Error connectionLimitError() {
  return base::Error("netstack: " + std::to_string(kMaxConnections) +
                     " connections open, the most a stack holds");
}
}  // namespace

class TcpState final : public Attached, public std::enable_shared_from_this<TcpState> {
 public:
  explicit TcpState(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}
  ~TcpState() override { dropReceived(); }

  // Set on the core's thread before the stream is handed out, read-only afterwards.
  Endpoint local, remote;

  // Core thread from here on.
  void adopt(struct tcp_pcb* pcb) {
    pcb_ = pcb;
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpState::onRecv);
    tcp_sent(pcb, &TcpState::onSent);
    tcp_err(pcb, &TcpState::onErr);
    iface_->attach(shared_from_this());
    local = toEndpoint(pcb->local_ip, pcb->local_port);
    remote = toEndpoint(pcb->remote_ip, pcb->remote_port);
  }

  void connect(Endpoint to, Pending<base::Error> op) {
    if (iface_->stopped()) return op.complete(base::closedError());
    ip_addr_t self = toLwip(iface_->address());
    if (!roomToDial(self)) return op.complete(connectionLimitError());
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return op.complete(toError(ERR_MEM));
    tcp_bind_netif(pcb, iface_->netif());
    if (err_t err = tcp_bind(pcb, &self, 0); err != ERR_OK) {
      tcp_abort(pcb);
      return op.complete(toError(err));
    }
    adopt(pcb);
    ip_addr_t dest = toLwip(to.address);
    if (err_t err = tcp_connect(pcb, &dest, to.port, &TcpState::onConnected); err != ERR_OK) {
      release(Release::abort);
      return op.complete(toError(err, true));
    }
    remote = to;
    connectOp_ = std::move(op);
  }

  void cancelConnect(base::Error why) {
    if (!connectOp_ || !pcb_) return;
    abortReason_ = std::move(why);
    tcp_abort(pcb_);  // onErr completes the connect
  }

  void read(std::vector<asio::mutable_buffer> buffers, TcpStream::IoOp op) {
    if (readOp_) return op.complete(aerr::in_progress, 0);
    readBuffers_ = std::move(buffers);
    readOp_ = std::move(op);
    tryRead();
  }
  void cancelRead() { readOp_.complete(aerr::operation_aborted, 0); }

  void write(std::vector<asio::const_buffer> buffers, TcpStream::IoOp op) {
    if (writeOp_) return op.complete(aerr::in_progress, 0);
    writeBuffers_ = std::move(buffers);
    writeOp_ = std::move(op);
    tryWrite();
  }
  void cancelWrite() { writeOp_.complete(aerr::operation_aborted, 0); }

  void shutdownSend() {
    if (!pcb_ || sendShut_) return;
    sendShut_ = true;
    writeOp_.complete(aerr::shut_down, 0);
    if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) {
      release(Release::abort);
      failure_ = aerr::connection_aborted;
      return;
    }
    tcp_output(pcb_);
    // Both directions ended: lwIP finishes the close on its own.
    if (eof_) release(Release::close);
  }

  void close() { end(Release::close, aerr::operation_aborted); }
  void abort() { end(Release::abort, aerr::operation_aborted); }
  // The stack closes under the connection.
  void shutdown() override {
    failure_ = aerr::connection_aborted;
    end(Release::abort, aerr::connection_aborted);
  }

 private:
  enum class Release { close, abort };

  // The user is done with the connection.
  void end(Release how, boost::system::error_code waiting) {
    auto self = shared_from_this();
    if (pcb_) release(how);
    if (!failure_) failure_ = aerr::not_connected;
    dropReceived();
    eof_ = true;
    readOp_.complete(waiting, 0);
    writeOp_.complete(waiting, 0);
    if (connectOp_) connectOp_.complete(base::closedError());
  }

  // Hands the pcb back to lwIP (which frees it) and detaches from the interface.
  void release(Release how) {
    auto self = shared_from_this();
    struct tcp_pcb* pcb = std::exchange(pcb_, nullptr);
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    bool closed = false;
    if (how == Release::close) {
      // Data we still hold counts as taken, or lwIP would reset instead of closing.
      for (struct pbuf* p : rx_) tcp_recved(pcb, p->tot_len);
      closed = tcp_close(pcb) == ERR_OK;
    }
    if (!closed) tcp_abort(pcb);
    iface_->detach(this);
  }

  void dropReceived() {
    for (struct pbuf* p : rx_) pbuf_free(p);
    rx_.clear();
  }

  void tryRead() {
    if (!readOp_) return;
    std::size_t room = 0;
    for (auto& b : readBuffers_) room += b.size();
    if (room == 0) return readOp_.complete({}, 0);
    if (!rx_.empty()) {
      std::size_t taken = 0;
      for (auto& b : readBuffers_) {
        auto* to = static_cast<std::uint8_t*>(b.data());
        std::size_t left = b.size();
        while (left > 0 && !rx_.empty()) {
          struct pbuf* head = rx_.front();
          auto n = static_cast<u16_t>(std::min<std::size_t>(left, head->tot_len));
          pbuf_copy_partial(head, to, n, 0);
          if (struct pbuf* rest = pbuf_free_header(head, n)) {
            rx_.front() = rest;
          } else {
            rx_.pop_front();
          }
          to += n;
          left -= n;
          taken += n;
          if (pcb_) tcp_recved(pcb_, n);
        }
        if (rx_.empty()) break;
      }
      // lwIP announces an opened window only once a quarter of it opened
      // (TCP_WND_UPDATE_THRESHOLD); a sender squeezed below that hears of
      // the room at once, as lwIP's default would tell it.
      if (pcb_ && pcb_->rcv_ann_right_edge - pcb_->rcv_nxt < kSqueezedWindow &&
          pcb_->rcv_nxt + pcb_->rcv_wnd - pcb_->rcv_ann_right_edge >= kWindowUpdate) {
        tcp_ack_now(pcb_);
        tcp_output(pcb_);
      }
      return readOp_.complete({}, taken);
    }
    if (eof_)
      return readOp_.complete(failure_ && failure_ != aerr::not_connected
                                  ? failure_
                                  : boost::system::error_code(aerr::eof),
                              0);
    if (failure_) return readOp_.complete(failure_, 0);
  }

  // lwIP walks its whole unsent queue on every tcp_write, and a waiting write
  // is retried on every ACK. So that the walk stays short and pays for many
  // bytes, at most kUnsentLimit bytes wait in lwIP beyond what the window has
  // let out, and a write waits until kWriteLowWater bytes fit (or all it has;
  // tcp_sndbuf never reports more than 64 KiB - 1).
  static constexpr std::size_t kUnsentLimit = 256 * 1024;
  static constexpr u32_t kSqueezedWindow = TCP_WND / 4;
  static constexpr u32_t kWindowUpdate = 4 * TCP_MSS;
  static constexpr std::size_t kWriteLowWater = 32 * 1024;

  std::size_t writeRoom() const {
    std::size_t unsent = static_cast<u32_t>(pcb_->snd_lbb - pcb_->snd_nxt);
    if (unsent >= kUnsentLimit || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return 0;
    return std::min<std::size_t>(tcp_sndbuf(pcb_), kUnsentLimit - unsent);
  }

  void tryWrite() {
    if (!writeOp_) return;
    if (failure_) return writeOp_.complete(failure_, 0);
    if (sendShut_ || !pcb_) return writeOp_.complete(aerr::shut_down, 0);
    std::size_t total = 0;
    for (auto& b : writeBuffers_) total += b.size();
    if (total == 0) return writeOp_.complete({}, 0);
    // Otherwise onSent retries once lwIP has room again.
    if (writeRoom() < std::min(total, kWriteLowWater)) return;
    std::size_t written = 0;
    for (auto& b : writeBuffers_) {
      const auto* data = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        auto n = static_cast<u16_t>(std::min({left, writeRoom(), std::size_t(0xffff)}));
        if (n == 0 || tcp_write(pcb_, data, n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        data += n;
        left -= n;
        written += n;
      }
      if (left > 0) break;
    }
    tcp_output(pcb_);
    if (written > 0) writeOp_.complete({}, written);
  }

  static err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) {
    auto* self = static_cast<TcpState*>(arg);
    self->local = toEndpoint(pcb->local_ip, pcb->local_port);
    self->connectOp_.complete({});
    return ERR_OK;
  }

  static err_t onRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
    auto* self = static_cast<TcpState*>(arg);
    if (!p) {
      self->eof_ = true;
      self->tryRead();
      if (self->sendShut_ && self->pcb_) self->release(Release::close);
      return ERR_OK;
    }
    self->rx_.push_back(p);
    self->tryRead();
    return ERR_OK;
  }

  static err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
    static_cast<TcpState*>(arg)->tryWrite();
    return ERR_OK;
  }

  // lwIP has already freed the pcb.
  static void onErr(void* arg, err_t err) {
    auto self = static_cast<TcpState*>(arg)->shared_from_this();
    self->pcb_ = nullptr;
    bool connecting = bool(self->connectOp_);
    self->failure_ = toCode(err, connecting);
    if (connecting) {
      self->connectOp_.complete(self->abortReason_ ? self->abortReason_ : toError(err, true));
    }
    self->tryRead();
    self->tryWrite();
    self->iface_->detach(self.get());
  }

  std::shared_ptr<Interface> iface_;
  struct tcp_pcb* pcb_ = nullptr;
  // Received, not yet read: chains of at most 64 KiB each (a chain's length
  // is 16 bits; lwIP splits what it hands over to fit).
  std::deque<struct pbuf*> rx_;
  bool eof_ = false;
  bool sendShut_ = false;
  boost::system::error_code failure_;  // why the connection ended, other than by FIN
  std::vector<asio::mutable_buffer> readBuffers_;
  TcpStream::IoOp readOp_;
  std::vector<asio::const_buffer> writeBuffers_;
  TcpStream::IoOp writeOp_;
  Pending<base::Error> connectOp_;
  base::Error abortReason_;
};

class ListenerState final : public Attached, public std::enable_shared_from_this<ListenerState> {
 public:
  using AcceptOp = Pending<boost::system::error_code, std::shared_ptr<TcpState>>;

  explicit ListenerState(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

  Endpoint local;  // set before the listener is handed out

  base::Error listen(std::uint16_t port) {
    if (iface_->stopped()) return base::closedError();
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return toError(ERR_MEM);
    tcp_bind_netif(pcb, iface_->netif());
    ip_addr_t self = toLwip(iface_->address());
    if (err_t err = tcp_bind(pcb, &self, port); err != ERR_OK) {
      tcp_abort(pcb);
      return toError(err);
    }
    struct tcp_pcb* lpcb = tcp_listen(pcb);
    if (!lpcb) {
      tcp_abort(pcb);
      return toError(ERR_MEM);
    }
    pcb_ = lpcb;
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, &ListenerState::onAccept);
    iface_->attach(shared_from_this());
    local = toEndpoint(lpcb->local_ip, lpcb->local_port);
    return {};
  }

  void accept(AcceptOp op) {
    if (acceptOp_) return op.complete(aerr::in_progress, nullptr);
    acceptOp_ = std::move(op);
    tryAccept();
  }
  void cancelAccept() { acceptOp_.complete(aerr::operation_aborted, nullptr); }

  void close() { shutdown(); }
  void shutdown() override {
    auto self = shared_from_this();
    if (pcb_) {
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);  // never fails for a listening pcb
      pcb_ = nullptr;
      iface_->detach(this);
    }
    for (auto& s : queued_) s->abort();
    queued_.clear();
    tryAccept();
  }

 private:
  void tryAccept() {
    if (!acceptOp_) return;
    if (!queued_.empty()) {
      auto s = std::move(queued_.front());
      queued_.pop_front();
      return acceptOp_.complete({}, std::move(s));
    }
    if (!pcb_) acceptOp_.complete(aerr::bad_descriptor, nullptr);
  }

  static err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<ListenerState*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto s = std::make_shared<TcpState>(self->iface_);
    s->adopt(pcb);
    self->queued_.push_back(std::move(s));
    self->tryAccept();
    return ERR_OK;
  }

  std::shared_ptr<Interface> iface_;
  struct tcp_pcb* pcb_ = nullptr;
  std::deque<std::shared_ptr<TcpState>> queued_;
  AcceptOp acceptOp_;
};

asio::awaitable<base::Result<TcpStream>> dialTcp(std::shared_ptr<Interface> iface,
                                                 base::Context ctx, Endpoint remote) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.ended()) co_return ctx.err();
  if (remote.address.is_unspecified() || remote.port == 0) {
    co_return errorOf(aerr::invalid_argument);
  }
  auto state = std::make_shared<TcpState>(std::move(iface));
  base::Context::Registration ended;
  auto connect = asio::async_initiate<decltype(asio::use_awaitable), void(base::Error)>(
      [&](auto handler) {
        auto cancel = [weak = std::weak_ptr(state)] {
          Core::get().post([weak] {
            if (auto s = weak.lock()) s->cancelConnect(errorOf(aerr::operation_aborted));
          });
        };
        Pending<base::Error> op(std::move(handler), ex, std::move(cancel));
        Core::get().post([state, remote, op = std::move(op)]() mutable {
          state->connect(remote, std::move(op));
        });
        // After the connect job, so that an ended context finds it started.
        ended = ctx.onEnd([weak = std::weak_ptr(state), ctx] {
          Core::get().post([weak, why = ctx.err()] {
            if (auto s = weak.lock()) s->cancelConnect(why);
          });
        });
      },
      asio::use_awaitable);
  base::Error err = co_await std::move(connect);
  if (err) co_return err;
  co_return TcpStream(std::move(state), ex);
}

asio::awaitable<base::Result<TcpListener>> listenTcp(std::shared_ptr<Interface> iface,
                                                     std::uint16_t port) {
  auto state = std::make_shared<ListenerState>(std::move(iface));
  auto call = Core::get().call([state, port] { return state->listen(port); });
  auto err = co_await std::move(call);
  if (err) co_return err;
  co_return TcpListener(std::move(state));
}

}  // namespace detail

// ---- TcpStream ----

TcpStream::TcpStream(std::shared_ptr<detail::TcpState> state, executor_type executor)
    : state_(std::move(state)), executor_(std::move(executor)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}
TcpStream::~TcpStream() { close(); }

Endpoint TcpStream::localEndpoint() const { return state_ ? state_->local : Endpoint{}; }
Endpoint TcpStream::remoteEndpoint() const { return state_ ? state_->remote : Endpoint{}; }
bool TcpStream::isOpen() const { return state_ != nullptr; }

void TcpStream::startRead(std::vector<asio::mutable_buffer> buffers, IoOp op) {
  if (!state_) return op.complete(boost::asio::error::bad_descriptor, 0);
  detail::Core::get().post([s = state_, b = std::move(buffers), op = std::move(op)]() mutable {
    s->read(std::move(b), std::move(op));
  });
}

void TcpStream::startWrite(std::vector<asio::const_buffer> buffers, IoOp op) {
  if (!state_) return op.complete(boost::asio::error::bad_descriptor, 0);
  detail::Core::get().post([s = state_, b = std::move(buffers), op = std::move(op)]() mutable {
    s->write(std::move(b), std::move(op));
  });
}

std::function<void()> TcpStream::cancelRead() const {
  return [weak = std::weak_ptr(state_)] {
    detail::Core::get().post([weak] {
      if (auto s = weak.lock()) s->cancelRead();
    });
  };
}

std::function<void()> TcpStream::cancelWrite() const {
  return [weak = std::weak_ptr(state_)] {
    detail::Core::get().post([weak] {
      if (auto s = weak.lock()) s->cancelWrite();
    });
  };
}

void TcpStream::shutdownSend() {
  if (state_) detail::Core::get().post([s = state_] { s->shutdownSend(); });
}

void TcpStream::close() {
  if (auto s = std::exchange(state_, nullptr)) detail::Core::get().post([s] { s->close(); });
}

void TcpStream::abort() {
  if (auto s = std::exchange(state_, nullptr)) detail::Core::get().post([s] { s->abort(); });
}

// ---- TcpListener ----

TcpListener::TcpListener(std::shared_ptr<detail::ListenerState> state) : state_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
TcpListener::~TcpListener() { close(); }

Endpoint TcpListener::localEndpoint() const { return state_ ? state_->local : Endpoint{}; }

asio::awaitable<base::Result<TcpStream>> TcpListener::accept() {
  auto ex = co_await asio::this_coro::executor;
  if (!state_) co_return base::closedError();
  using AcceptOp = detail::ListenerState::AcceptOp;
  auto accept =
      asio::async_initiate<decltype(base::use_nothrow),
                           void(boost::system::error_code, std::shared_ptr<detail::TcpState>)>(
          [&](auto handler) {
            auto cancel = [weak = std::weak_ptr(state_)] {
              detail::Core::get().post([weak] {
                if (auto l = weak.lock()) l->cancelAccept();
              });
            };
            AcceptOp op(std::move(handler), ex, std::move(cancel));
            detail::Core::get().post(
                [l = state_, op = std::move(op)]() mutable { l->accept(std::move(op)); });
          },
          base::use_nothrow);
  auto [ec, s] = co_await std::move(accept);
  if (ec == boost::asio::error::bad_descriptor) co_return base::closedError();
  if (ec) co_return detail::errorOf(ec);
  co_return TcpStream(std::move(s), ex);
}

void TcpListener::close() {
  if (auto l = std::exchange(state_, nullptr)) detail::Core::get().post([l] { l->close(); });
}

}  // namespace netstack
