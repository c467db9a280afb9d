// relay-server: the relay for tests and the local lab.
//
//   relay-server [-ws ADDR:PORT] [-udp ADDR:PORT] [-secret-file FILE]
//
// Listens on 127.0.0.1 with ports chosen by the system unless told otherwise,
// prints one line "relay URL stun ADDR:PORT" when ready, and runs until
// interrupted. With a secret, tickets must carry its signature. Admin commands
// (relay_server.h) are taken as HTTP POST /admin on the WebSocket port.
#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string_view>

#include "base/host_port.h"
#include "base/runtime.h"
#include "relay_server.h"

namespace {

template <class Endpoint>
bool parseEndpoint(std::string_view text, Endpoint& out) {
  const auto at = base::parseIpPort(text);
  if (!at) return false;
  out = Endpoint(at->address, at->port);
  return true;
}

int usage() {
  std::cerr << "usage: relay-server [-ws ADDR:PORT] [-udp ADDR:PORT] [-secret-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace ip = boost::asio::ip;
  ip::tcp::endpoint ws(ip::make_address("127.0.0.1"), 0);
  ip::udp::endpoint udp(ip::make_address("127.0.0.1"), 0);
  relay::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "-ws") {
      if (!parseEndpoint(value, ws)) return usage();
    } else if (arg == "-udp") {
      if (!parseEndpoint(value, udp)) return usage();
    } else if (arg == "-secret-file") {
      std::ifstream in{std::string(value)};
      std::stringstream text;
      text << in.rdbuf();
      options.secret = text.str();
      while (!options.secret.empty() &&
             (options.secret.back() == '\n' || options.secret.back() == '\r')) {
        options.secret.pop_back();
      }
      if (!in || options.secret.empty()) {
        std::cerr << "relay-server: cannot read the secret file\n";
        return 2;
      }
    } else {
      return usage();
    }
  }
  base::Runtime runtime(2);
  auto server = relay::Server::create(runtime.executor(), ws, udp, options);
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::cout << "relay " << (*server)->url() << " stun " << (*server)->stunAddress() << std::endl;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  (*server)->stop();
  runtime.stop();
  return 0;
}
