#include "systemdns/routed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

namespace systemdns {

boost::asio::ip::udp::endpoint listenAddress() {
  return {boost::asio::ip::address_v4::loopback(), 53};
}

base::Result<Platform::Procedure> listenResponder(boost::asio::any_io_executor ex,
                                                  boost::asio::ip::udp::endpoint address,
                                                  lan::ViewProc view) {
  auto server = lan::listen(ex, address, std::move(view));
  if (!server) return server.error();
  // The procedure is copyable, so the server is shared; the flag makes a
  // second call (or a copy's call) do nothing, as Server::close runs once.
  struct Running {
    std::once_flag stopped;
    std::shared_ptr<lan::Server> server;
  };
  auto running = std::make_shared<Running>();
  running->server = std::move(*server);
  return Platform::Procedure([ex, running] {
    std::call_once(running->stopped, [&] {
      auto server = std::move(running->server);
      auto close = [](std::shared_ptr<lan::Server> s) -> asio::awaitable<void> {
        auto op = s->close();
        co_await std::move(op);
      };
      auto done = asio::co_spawn(ex, close(server), asio::use_future);
      done.get();
    });
  });
}

std::unique_ptr<Platform> routedPlatform(boost::asio::any_io_executor ex) {
  return RoutedPlatform::create(std::move(ex), listenAddress());
}

std::unique_ptr<RoutedPlatform> RoutedPlatform::create(boost::asio::any_io_executor ex,
                                                       boost::asio::ip::udp::endpoint address) {
  return std::unique_ptr<RoutedPlatform>(new RoutedPlatform(std::move(ex), address));
}

base::Result<Platform::Procedure> RoutedPlatform::lock() {
  return Procedure([] {});
}

base::Error RoutedPlatform::install(const base::Context&, std::string_view, std::string_view,
                                    const Self&) {
  return {};
}

base::Error RoutedPlatform::cleanup(const base::Context&, std::string_view,
                                    std::vector<std::string>&) {
  return {};
}

base::Result<Platform::Procedure> RoutedPlatform::listen(lan::ViewProc view) {
  return listenResponder(ex_, address_, std::move(view));
}

}  // namespace systemdns
