#include "entry/line_protocol.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/runtime.h"
#include "engine/engine.h"
#include "entry/flags.h"
#include "entry/line_commands.h"
#include "entry/line_reader.h"
#include "entry/output.h"
#include "entry/program.h"
#include "entry/stdio.h"

namespace entry {

namespace {

constexpr std::size_t kMaxLine = 1024 * 1024;

using engine::Engine;
using Fields = std::span<const std::string_view>;

// Runs `op` on `ex` and blocks the calling thread (never one of the
// runtime's) until it completes. An exception escaping the engine becomes an
// error value here, at the boundary.
template <class T>
T await(asio::any_io_executor ex, asio::awaitable<T> op) {
  try {
    auto done = asio::co_spawn(ex, std::move(op), asio::use_future);
    return done.get();
  } catch (const std::exception& e) {
    return T(base::Error(e.what()));
  }
}

std::string failure(std::string_view command, const base::Error& err) {
  return "error " + std::string(command) + ": " + oneLine(err.text());
}

// The commands, each a function of the line's fields to its reply line.
class Commands {
 public:
  Commands(std::shared_ptr<Engine> engine, asio::any_io_executor ex, Output& out, std::string stun)
      : engine_(std::move(engine)), ex_(std::move(ex)), out_(out), stun_(std::move(stun)) {}

  // The reply to `line`; nullopt for a line without fields.
  std::optional<std::string> reply(std::string_view line) {
    const auto fields = splitFields(line);
    if (fields.empty()) return std::nullopt;
    static constexpr Command kTable[] = {
        {"set", 2, &Commands::set},
        {"get", 1, &Commands::get},
        {"listen-udp", 2, &Commands::listenUdp},
        {"send-udp", 3, &Commands::sendUdp},
        {"relay", 3, &Commands::relay},
        {"relay-stats", 1, &Commands::relayStats},
        {"tcp-expose", 3, &Commands::tcpExpose},
        {"tcp-connect", 3, &Commands::tcpConnect},
    };
    for (const auto& c : kTable) {
      if (c.name == fields[0] && c.fields == fields.size()) return (this->*c.run)(fields);
    }
    return "error unknown command";
  }

 private:
  struct Command {
    std::string_view name;
    std::size_t fields;  // the name included
    std::string (Commands::*run)(Fields);
  };

  std::string set(Fields f) {
    auto text = base::decodeBase64(f[1]);
    if (!text) return failure("set", text.error());
    // The engine's own texts begin "set: ", "get: " or "up: ".
    if (auto err = engine_->set(
            std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))) {
      return "error " + oneLine(err.text());
    }
    return "ok";
  }

  std::string get(Fields) {
    auto text = engine_->get();
    if (!text) return failure("get", text.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    return "ok " + base::encodeBase64({bytes, text->size()});
  }

  std::string listenUdp(Fields f) {
    auto port = parsePort(f[1]);
    if (!port) return failure("listen-udp", port.error());
    Output& out = out_;
    const std::uint16_t local = *port;
    auto op = engine_->listenUDP(
        local, [&out, local](boost::asio::ip::address_v4 from, std::uint16_t fromPort,
                             std::span<const std::uint8_t> bytes) {
          out.line(recvUdpEvent(from, fromPort, local, bytes));
        });
    if (auto err = await(ex_, std::move(op))) return failure("listen-udp", err);
    return "ok";
  }

  std::string sendUdp(Fields f) {
    auto to = parseAddrPort(f[1]);
    if (!to) return failure("send-udp", to.error());
    auto bytes = base::decodeBase64(f[2]);
    if (!bytes) return failure("send-udp", bytes.error());
    auto op = engine_->sendUDP(to->address, to->port, *bytes);
    if (auto err = await(ex_, std::move(op))) return failure("send-udp", err);
    return "ok";
  }

  std::string relay(Fields f) {
    auto hello = base::decodeBase64(f[2]);
    if (!hello) return failure("relay", hello.error());
    std::string text(hello->begin(), hello->end());
    auto exp = ticketExp(text);
    if (!exp) return failure("relay", exp.error());
    auto op = engine_->relay(base::Context::background(), std::string(f[1]), stun_, std::move(text),
                             *exp);
    if (auto err = await(ex_, std::move(op))) return failure("relay", err);
    return "ok";
  }

  std::string relayStats(Fields) { return "ok " + engine_->relayStats(); }

  std::string tcpExpose(Fields f) {
    auto port = parsePort(f[1]);
    if (!port) return failure("tcp-expose", port.error());
    auto bound = await(ex_, engine_->expose(*port, std::string(f[2])));
    if (!bound) return failure("tcp-expose", bound.error());
    return "ok " + std::to_string(*bound);
  }

  std::string tcpConnect(Fields f) {
    auto port = parsePort(f[1]);
    if (!port) return failure("tcp-connect", port.error());
    auto peer = parseAddrPort(f[2]);
    if (!peer) return failure("tcp-connect", peer.error());
    auto bound = await(ex_, engine_->connect(*port, peer->address, peer->port));
    if (!bound) return failure("tcp-connect", bound.error());
    return "ok " + std::to_string(*bound);
  }

  std::shared_ptr<Engine> engine_;
  asio::any_io_executor ex_;
  Output& out_;
  const std::string stun_;
};

// Closes the engine and waits for its teardown; nothing escapes.
void closeEngine(asio::any_io_executor ex, const std::shared_ptr<Engine>& engine) {
  try {
    auto done = asio::co_spawn(ex, engine->close(), asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    complain("close: " + std::string(e.what()));
  }
}

}  // namespace

int serveLines(const Flags& flags, LineReader& in, Output& out) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(flags.address, ec);
  if (ec || !address.is_v4()) {
    complain("-address must be IPv4: " + base::quote(flags.address));
    return 2;
  }
  if (flags.mtu < INT_MIN || flags.mtu > INT_MAX) {
    // The stack's own wording, for a value it could not even be given.
    complain("netstack: netstack: MTU " + std::to_string(flags.mtu) + " out of range");
    return 1;
  }
  base::Runtime runtime;
  Engine::Options options;
  options.address = address.to_v4();
  options.mtu = static_cast<int>(flags.mtu);
  options.tcp = flags.tcp;
  if (!flags.stun.empty()) options.paths = engine::Paths{{}, engine::defaultRouter};
  auto made = Engine::create(base::Context::background(), runtime.executor(), std::move(options));
  if (!made) {
    complain("netstack: " + made.error().text());
    return 1;
  }
  std::shared_ptr<Engine> engine = std::move(*made);
  out.line("ready");
  {
    Commands commands(engine, runtime.executor(), out, flags.stun);
    while (auto line = in.next()) {
      if (auto reply = commands.reply(*line)) out.line(*reply);
    }
  }
  closeEngine(runtime.executor(), engine);
  engine.reset();
  runtime.stop();
  return 0;
}

int runLineProtocol(const Flags& flags) {
  LineReader in(kMaxLine, readStdin);
  Output out;
  return serveLines(flags, in, out);
}

}  // namespace entry
