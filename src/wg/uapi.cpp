/*
 * Turns configuration text into changes to a DeviceConfig. applyConfig() splits the text into
 * lines and hands each key and value to an Applier, which takes device keys until the first
 * public_key and from then on applies lines to the peer named last. A known peer is edited in
 * place, while a new one waits in pending_ until its section ends, so finish() has to run after
 * the last line too. Errors made by uapiError() carry a number that uapiErrno() later finds again.
 */
#include "wg/uapi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/quote.h"

namespace wg {
namespace {

struct Errno {
  int value;
};

// The whole text must be one number that fits T. For a 16-bit port, "65536" fails on range and
// "12x" because parsing stops before the end; an unsigned T also refuses "-1".
template <class T>
std::optional<T> parseNumber(std::string_view v) {
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Walks the lines of a "set" text against one staged configuration.
class Applier {
 public:
  Applier(DeviceConfig& c, const EndpointParser& p) : config_(c), parse_(p) {}

  base::Error line(std::string_view key, std::string_view value) {
    // Tested before skip_, because a new public_key also ends a section that is being ignored.
    if (key == "public_key") return beginPeer(value);
    if (!inPeer_) return deviceKey(key, value);
    if (key == "update_only") return flag(value, updateOnly_);
    if (skip_) return {};  // an update_only section for an unknown peer
    return peerKey(key, value);
  }

  // Ends the open section, adding its peer unless update_only asked otherwise.
  base::Error finish() {
    if (!inPeer_ || skip_ || removed_) return {};
    // skip_ alone is not enough: it is set by the first peer key after update_only, so a section
    // that ends right after update_only=true gets here without it.
    if (isNew_ && updateOnly_) return {};
    if (isNew_) config_.peers.push_back(std::move(pending_));
    return {};
  }

 private:
  // A known peer is looked up again for each line instead of keeping a pointer, which changes to
  // the vector could leave dangling.
  PeerConfig* current() { return isNew_ ? &pending_ : config_.find(key_); }

  base::Error deviceKey(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      auto k = parseHexKey(value);
      if (!k) return invalid(key, value);
      if (isZero(*k)) {
        config_.privateKey.reset();
      } else {
        config_.privateKey = *k;
      }
      return {};
    }
    if (key == "listen_port") {
      auto p = parseNumber<std::uint16_t>(value);
      if (!p) return invalid(key, value);
      config_.listenPort = *p;
      return {};
    }
    if (key == "fwmark") {
      auto m = parseNumber<std::uint32_t>(value);
      if (!m) return invalid(key, value);
      config_.fwmark = *m;
      return {};
    }
    // Being a device key, this is accepted only before the first public_key, so it cannot drop
    // peers that the same text has already added.
    if (key == "replace_peers") {
      bool on = false;
      if (auto err = flag(value, on)) return err;
      if (on) config_.peers.clear();
      return {};
    }
    return unknown(key);
  }

  base::Error beginPeer(std::string_view value) {
    // The previous peer has to be in the list before the lookup below. With sections K2, K1, K2,
    // the third then finds the first one's peer and extends it instead of adding a duplicate.
    if (auto err = finish()) return err;
    auto k = parseHexKey(value);
    if (!k) return invalid("public_key", value);
    inPeer_ = true;
    key_ = *k;
    updateOnly_ = false;
    removed_ = false;
    skip_ = false;
    isNew_ = config_.find(key_) == nullptr;
    pending_ = PeerConfig{};
    pending_.publicKey = key_;
    return {};
  }

  base::Error peerKey(std::string_view key, std::string_view value) {
    // The lines of such a section are dropped unparsed, so even an unknown key or a bad value in
    // it raises no error.
    if (isNew_ && updateOnly_) {
      skip_ = true;
      return {};
    }
    PeerConfig* p = current();
    if (key == "remove") {
      bool on = false;
      if (auto err = flag(value, on)) return err;
      // For a new peer the erase matches nothing, and removed_ keeps finish() from adding it.
      // skip_ makes the rest of the section have no effect, so later lines cannot bring the peer
      // back.
      if (on) {
        auto& ps = config_.peers;
        ps.erase(std::remove_if(ps.begin(), ps.end(),
                                [&](const PeerConfig& c) { return c.publicKey == key_; }),
                 ps.end());
        removed_ = true;
        skip_ = true;
      }
      return {};
    }
    if (!p) return {};
    if (key == "preshared_key") {
      auto k = parseHexKey(value);
      if (!k) return invalid(key, value);
      p->presharedKey = *k;
      return {};
    }
    if (key == "endpoint") {
      auto ep = parse_(value);
      // The parser's own error is passed on, so unless it carries a number the reply falls back to
      // -EIO.
      if (!ep) return base::Error::wrap("endpoint: ", ep.error());
      p->endpoint = std::move(*ep);
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto s = parseNumber<std::uint16_t>(value);
      if (!s) return invalid(key, value);
      p->persistentKeepalive = *s;
      return {};
    }
    if (key == "replace_allowed_ips") {
      bool on = false;
      if (auto err = flag(value, on)) return err;
      if (on) p->allowedIps.clear();
      return {};
    }
    if (key == "allowed_ip") {
      auto prefix = parsePrefix(value);
      if (!prefix) return invalid(key, value);
      // A prefix belongs to one peer: adding it here takes it from any other.
      for (PeerConfig& other : config_.peers) {
        auto& a = other.allowedIps;
        a.erase(std::remove(a.begin(), a.end(), *prefix), a.end());
      }
      auto& mine = p->allowedIps;
      // A new peer is still in pending_, which the loop above does not reach. Erasing before
      // appending means a repeated prefix moves to the end: A, B, A leaves B, A.
      mine.erase(std::remove(mine.begin(), mine.end(), *prefix), mine.end());
      mine.push_back(*prefix);
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1")
        return uapiError("unsupported protocol_version " + base::quote(value), EPROTO);
      return {};
    }
    return unknown(key);
  }

  // Takes only the exact words "true" and "false"; out stays unchanged on an error.
  static base::Error flag(std::string_view value, bool& out) {
    if (value == "true") {
      out = true;
      return {};
    }
    if (value == "false") {
      out = false;
      return {};
    }
    return uapiError("invalid boolean " + base::quote(value), EINVAL);
  }
  static base::Error invalid(std::string_view key, std::string_view value) {
    return uapiError("invalid " + std::string(key) + " " + base::quote(value), EINVAL);
  }
  static base::Error unknown(std::string_view key) {
    return uapiError("unknown key " + base::quote(key), EINVAL);
  }

  DeviceConfig& config_;
  const EndpointParser& parse_;
  bool inPeer_ = false, isNew_ = false, updateOnly_ = false, removed_ = false, skip_ = false;
  Key key_{};
  PeerConfig pending_;
};

}  // namespace

// The pointer refers into peers, so it is good only until the vector is next changed. A linear
// search keeps the list in the order of addition.
PeerConfig* DeviceConfig::find(const Key& publicKey) {
  for (PeerConfig& p : peers) {
    if (p.publicKey == publicKey) return &p;
  }
  return nullptr;
}

void DeviceConfig::wipeSecrets() {
  if (privateKey) wipe(*privateKey);
  for (PeerConfig& p : peers) wipe(p.presharedKey);
}

base::Error applyConfig(DeviceConfig& config, std::string_view text, const EndpointParser& parse) {
  Applier a(config, parse);
  std::size_t number = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline, find() gives npos and substr() takes the rest, so the last line needs no
    // terminator.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines are skipped, so the numbers in errors match the lines of the
    // text.
    ++number;
    if (line.empty()) continue;
    // Splits at the first "=", so a value may itself contain one.
    auto eq = line.find('=');
    base::Error err;
    if (eq == std::string_view::npos) {
      err = uapiError("no \"=\" in " + base::quote(line), EINVAL);
    } else {
      err = a.line(line.substr(0, eq), line.substr(eq + 1));
    }
    if (err) return base::Error::wrap("line " + std::to_string(number) + ": ", err);
  }
  if (auto err = a.finish()) return base::Error::wrap("line " + std::to_string(number) + ": ", err);
  return {};
}

std::string hexKey(const Key& k) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * k.size(), '0');
  for (std::size_t i = 0; i < k.size(); ++i) {
    s[2 * i] = digits[k[i] >> 4];
    s[2 * i + 1] = digits[k[i] & 15];
  }
  return s;
}

std::optional<Key> parseHexKey(std::string_view text) {
  // The exact length is checked first, which keeps the index 2 * i + 1 below within the text.
  if (text.size() != 2 * kKeySize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "1a" gives 1 << 4 | 10, which is 26.
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

// Returns the number negated, as in -EINVAL. An error without the payload, such as one from an
// endpoint parser, is reported as -EIO.
int uapiErrno(const base::Error& err) {
  if (!err) return 0;
  if (const Errno* e = err.as<Errno>()) return -e->value;
  return -EIO;
}

base::Error uapiError(std::string text, int errnum) {
  return base::Error::withPayload(std::move(text), Errno{errnum});
}

}  // namespace wg
