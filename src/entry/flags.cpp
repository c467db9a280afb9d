#include "entry/flags.h"

#include <charconv>
#include <functional>
#include <optional>

namespace entry {

namespace {

enum class Type { Text, Integer, Boolean };

struct Def {
  const char* name;
  Type type;
  const char* defaultText;
  const char* help;
  std::function<bool(Flags&, const std::string&)> set;  // false: malformed value
};

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

// A signed integer in decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix.
std::optional<std::int64_t> parseInt(std::string s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.erase(0, p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

auto text(std::string Flags::*field) {
  return [field](Flags& f, const std::string& v) {
    f.*field = v;
    return true;
  };
}

auto boolean(bool Flags::*field) {
  return [field](Flags& f, const std::string& v) {
    auto b = parseBool(v);
    if (b) f.*field = *b;
    return b.has_value();
  };
}

// In the order of the usage listing (by name).
const std::vector<Def>& defs() {
  static const std::vector<Def> d = {
      {"address", Type::Text, "", "node address in the subnet, IPv4", text(&Flags::address)},
      {"cleanup-dns", Type::Boolean, "false",
       "remove the system node's own OS DNS configuration and exit; no other flags",
       boolean(&Flags::cleanupDNS)},
      {"dns-routed", Type::Boolean, "false",
       "with -system: the environment routes name lookups to 127.0.0.1:53, as a Kivo container "
       "launched with --dns 127.0.0.1; no OS DNS configuration, no lock",
       boolean(&Flags::dnsRouted)},
      {"mtu", Type::Integer, "1352", "device MTU",
       [](Flags& f, const std::string& v) {
         auto n = parseInt(v);
         if (n) f.mtu = *n;
         return n.has_value();
       }},
      {"remove-driver", Type::Boolean, "false",
       "remove the system interface driver if it has no adapters, and exit; no other flags",
       boolean(&Flags::removeDriver)},
      {"session", Type::Boolean, "false", "node-api/2 mode over stdio: the first line is config",
       boolean(&Flags::session)},
      {"stun", Type::Text, "",
       "host:port of the relay stun: with -session replaces the admission stun, in the line "
       "protocol enables direct paths and the relay UDP path",
       text(&Flags::stun)},
      {"system", Type::Boolean, "false",
       "OS system interface instead of netstack; requires -session and privileges",
       boolean(&Flags::system)},
      {"tcp", Type::Boolean, "false",
       "enable the HTTP/TCP module: commands tcp-expose and tcp-connect", boolean(&Flags::tcp)},
  };
  return d;
}

const Def* find(const std::string& name) {
  for (const auto& d : defs()) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

FlagsOutcome invalid(std::string message) {
  FlagsOutcome out;
  out.kind = FlagsOutcome::Invalid;
  out.error = std::move(message);
  return out;
}

}  // namespace

FlagsOutcome parseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Def* def = find(name);
    if (!def) {
      if (name == "h" || name == "help") {
        out.kind = FlagsOutcome::Help;
        return out;
      }
      return invalid("flag provided but not defined: -" + name);
    }
    if (def->type == Type::Boolean) {
      if (!def->set(out.flags, value.value_or("true"))) {
        return invalid("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (!def->set(out.flags, *value)) {
        return invalid("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
      }
    }
    out.flags.given.insert(name);
  }
  return out;
}

std::string usage() {
  std::string out = "Usage of brisel:\n";
  for (const auto& d : defs()) {
    out += "  -";
    out += d.name;
    out += d.type == Type::Text ? " string" : d.type == Type::Integer ? " int" : " bool";
    out += "\n    \t";
    out += d.help;
    out += d.type == Type::Text ? std::string(" (default \"") + d.defaultText + "\")"
                                : std::string(" (default ") + d.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace entry
