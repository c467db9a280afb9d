#include "netstack/udp.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "lwip/udp.h"
#include "netstack/core.h"
#include "netstack/errors.h"
#include "netstack/interface.h"
#include "netstack/pending.h"
#include "wg/bind.h"

namespace netstack {
namespace detail {

namespace aerr = boost::asio::error;

class UdpState final : public Attached, public std::enable_shared_from_this<UdpState> {
 public:
  using ReceiveOp = Pending<boost::system::error_code, UdpSocket::Received>;

  explicit UdpState(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

  Endpoint local;  // set before the socket is handed out

  // Core thread from here on.
  base::Error open(std::uint16_t port) {
    if (iface_->stopped()) return base::closedError();
    struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return toError(ERR_MEM);
    udp_bind_netif(pcb, iface_->netif());
    ip_addr_t self;
    ip_addr_set_ip4_u32(&self, lwip_htonl(iface_->address().to_uint()));
    if (err_t err = udp_bind(pcb, &self, port); err != ERR_OK) {
      udp_remove(pcb);
      return toError(err);
    }
    pcb_ = pcb;
    udp_recv(pcb, &UdpState::onRecv, this);
    iface_->attach(shared_from_this());
    local = {iface_->address(), pcb->local_port};
    return {};
  }

  base::Error send(Endpoint to, const std::vector<std::uint8_t>& bytes) {
    if (!pcb_) return base::closedError();
    if (bytes.size() > UdpSocket::kMaxDatagram) return errorOf(aerr::message_size);
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(bytes.size()), PBUF_RAM);
    if (!p) return toError(ERR_MEM);
    pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
    ip_addr_t dest;
    ip_addr_set_ip4_u32(&dest, lwip_htonl(to.address.to_uint()));
    err_t err = udp_sendto(pcb_, p, &dest, to.port);
    pbuf_free(p);
    return toError(err);
  }

  void receive(std::span<std::uint8_t> buffer, ReceiveOp op) {
    // One receive may wait at a time; a second fails here and leaves the first one's buffer and
    // handler untouched.
    if (receiveOp_) return op.complete(aerr::in_progress, {});
    buffer_ = buffer;
    receiveOp_ = std::move(op);
    tryReceive();
  }
  void cancelReceive() { receiveOp_.complete(aerr::operation_aborted, {}); }

  void close() { shutdown(); }
  void shutdown() override {
    // Keeps this object alive to the end of the function, whatever references detach drops.
    auto self = shared_from_this();
    if (pcb_) {
      // Nulling pcb_ makes a repeated shutdown skip removal and detaching, and tells tryReceive
      // that the socket is closed.
      udp_remove(std::exchange(pcb_, nullptr));
      iface_->detach(this);
    }
    // Cleared before tryReceive so that a waiting receive ends with an error; unread datagrams are
    // discarded.
    queued_.clear();
    tryReceive();
  }

 private:
  struct Datagram {
    Endpoint from;
    std::vector<std::uint8_t> bytes;
  };

  void tryReceive() {
    if (!receiveOp_) return;
    if (!queued_.empty()) {
      Datagram d = std::move(queued_.front());
      queued_.pop_front();
      // A 1500-byte datagram read into a 1000-byte buffer yields 1000; the other 500 bytes are
      // lost with d.
      std::size_t n = std::min(d.bytes.size(), buffer_.size());
      std::memcpy(buffer_.data(), d.bytes.data(), n);
      return receiveOp_.complete({}, {d.from, n});
    }
    if (!pcb_) receiveOp_.complete(aerr::bad_descriptor, {});
  }

  static void onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr,
                     u16_t port) {
    auto* self = static_cast<UdpState*>(arg);
    // With 256 datagrams queued the new one is dropped, but its pbuf must still be freed, since
    // the callback owns it.
    if (self->queued_.size() < UdpSocket::kMaxQueued) {
      Datagram d;
      d.from = {boost::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(addr)))), port};
      // tot_len covers the whole pbuf chain, which pbuf_copy_partial flattens into one vector.
      d.bytes.resize(p->tot_len);
      pbuf_copy_partial(p, d.bytes.data(), p->tot_len, 0);
      self->queued_.push_back(std::move(d));
    }
    pbuf_free(p);
    self->tryReceive();
  }

  std::shared_ptr<Interface> iface_;
  struct udp_pcb* pcb_ = nullptr;
  std::deque<Datagram> queued_;
  std::span<std::uint8_t> buffer_;
  ReceiveOp receiveOp_;
};

asio::awaitable<base::Result<UdpSocket>> openUdp(std::shared_ptr<Interface> iface,
                                                 std::uint16_t port) {
  auto state = std::make_shared<UdpState>(std::move(iface));
  auto call = Core::get().call([state, port] { return state->open(port); });
  auto err = co_await std::move(call);
  if (err) co_return err;
  co_return UdpSocket(std::move(state));
}

}  // namespace detail

UdpSocket::UdpSocket(std::shared_ptr<detail::UdpState> state) : state_(std::move(state)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // Closes the socket being replaced first; without the self-assignment check this would close
    // the very state to be kept.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
UdpSocket::~UdpSocket() { close(); }

Endpoint UdpSocket::localEndpoint() const { return state_ ? state_->local : Endpoint{}; }

asio::awaitable<base::Error> UdpSocket::sendTo(Endpoint to, std::span<const std::uint8_t> bytes) {
  if (!state_) co_return base::closedError();
  auto call = detail::Core::get().call(
      [s = state_, to, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
        return s->send(to, copy);
      });
  co_return co_await std::move(call);
}

asio::awaitable<base::Result<UdpSocket::Received>> UdpSocket::receiveFrom(
    std::span<std::uint8_t> buffer) {
  auto ex = co_await asio::this_coro::executor;
  if (!state_) co_return base::closedError();
  using ReceiveOp = detail::UdpState::ReceiveOp;
  auto receive =
      asio::async_initiate<decltype(base::use_nothrow), void(boost::system::error_code, Received)>(
          [&](auto handler) {
            auto cancel = [weak = std::weak_ptr(state_)] {
              detail::Core::get().post([weak] {
                if (auto s = weak.lock()) s->cancelReceive();
              });
            };
            ReceiveOp op(std::move(handler), ex, std::move(cancel));
            detail::Core::get().post([s = state_, buffer, op = std::move(op)]() mutable {
              s->receive(buffer, std::move(op));
            });
          },
          base::use_nothrow);
  auto [ec, got] = co_await std::move(receive);
  if (ec == boost::asio::error::bad_descriptor) co_return base::closedError();
  if (ec) co_return detail::errorOf(ec);
  co_return got;
}

void UdpSocket::close() {
  // Emptying state_ makes further calls do nothing, as on a moved-from socket. The lambda holds
  // the state until the pcb is removed, which may happen after this returns.
  if (auto s = std::exchange(state_, nullptr)) detail::Core::get().post([s] { s->close(); });
}

}  // namespace netstack
