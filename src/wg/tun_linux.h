// A Linux TUN device (IFF_TUN | IFF_NO_PI): one read or write per packet.
//
// Reads and writes may run on several threads of a pool at once and close()
// may come from any thread: every start of an operation passes a
// base::CloseGate, and close() waits for the starts in progress before it
// closes the descriptor on the calling thread. Once close() returns the
// descriptor is closed (which removes a device this process made), pending
// reads complete with closedError() and later ones fail with it at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>

#include "base/close_gate.h"
#include "wg/tun.h"

namespace wg {

class LinuxTun : public Tun, public std::enable_shared_from_this<LinuxTun> {
 public:
  // `name` may hold a "%d" for the kernel to fill in; name() gives the result.
  static base::Result<std::shared_ptr<LinuxTun>> create(boost::asio::any_io_executor executor,
                                                        const std::string& name, int mtu);

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  int mtu() const override { return mtu_; }
  void close() override;
  void onFailure(std::function<void(base::Error)> handler) override;

  // The interface name the kernel gave the device.
  const std::string& name() const { return name_; }

 private:
  LinuxTun(boost::asio::posix::stream_descriptor fd, std::string name, int mtu);

  // Starts `start(fd_, handler)` inside the gate; once shut, the handler gets
  // bad_descriptor through its executor.
  template <class Token, class Start>
  auto gated(Token&& token, Start start) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Start start) {
          // The handler may run on another thread as soon as the operation is
          // started and drop the caller's reference: only locals from here on.
          const std::shared_ptr<LinuxTun> self = shared_from_this();
          if (!self->gate_.enter()) {
            auto ex = boost::asio::get_associated_executor(handler, self->executor_);
            boost::asio::post(ex, boost::asio::append(
                                      std::move(handler),
                                      boost::system::error_code(boost::asio::error::bad_descriptor),
                                      std::size_t{0}));
            return;
          }
          start(self->fd_, std::move(handler));
          self->gate_.leave();
        },
        token, std::move(start));
  }

  boost::asio::posix::stream_descriptor fd_;
  const boost::asio::any_io_executor executor_;
  const std::string name_;
  const int mtu_;
  base::CloseGate gate_;
};

}  // namespace wg
