// control-server [--port N] [--relay URL] [--stun HOST:PORT] [--address TEXT]
//                [--ticket-life SECONDS] [--listen IPV4]
// Prints "port N" once listening on 127.0.0.1 (or the --listen address, for
// nodes in network namespaces of their own), then serves until killed.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.h"

int main(int argc, char** argv) {
  tools::Options options;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "control-server: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "--relay") {
      options.relay = value;
    } else if (flag == "--stun") {
      options.stun = value;
    } else if (flag == "--address") {
      options.address = value;
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--ticket-life") {
      options.ticketLife = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "control-server: unknown flag %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (port > 65535) {
    std::fprintf(stderr, "control-server: bad port\n");
    return 2;
  }
  try {
    tools::ControlServer server(static_cast<std::uint16_t>(port), options);
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "control-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
