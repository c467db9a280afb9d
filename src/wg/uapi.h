// The cross-platform configuration text ("key=value" lines).
//
// A "set" text is applied to a staged copy of the configuration, line by line
// and in order, so a text that fails anywhere changes nothing: the device
// commits the staged copy only when every line was accepted. A "get" text is
// written by the device from its state (see Device::ipcGet).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "wg/allowed_ips.h"
#include "wg/bind.h"
#include "wg/crypto.h"

namespace wg {

struct PeerConfig {
  Key publicKey{};
  Key presharedKey{};
  EndpointPtr endpoint;
  std::uint16_t persistentKeepalive = 0;  // seconds, 0 = off
  std::vector<Prefix> allowedIps;         // in the order they were added
};

struct DeviceConfig {
  std::optional<Key> privateKey;
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  std::vector<PeerConfig> peers;  // in the order they were added

  PeerConfig* find(const Key& publicKey);
  // Overwrites the private and preshared keys of a copy no longer needed.
  void wipeSecrets();
};

using EndpointParser = std::function<base::Result<EndpointPtr>(std::string_view)>;

// Applies a "set" text to `config`. Errors name the line: "line 3: ...".
// On error `config` is left half-applied; callers apply to a copy.
base::Error applyConfig(DeviceConfig& config, std::string_view text, const EndpointParser& parse);

std::string hexKey(const Key& k);
std::optional<Key> parseHexKey(std::string_view text);

// The error number that a UAPI reply reports for `err` (0 for none).
int uapiErrno(const base::Error& err);
// An error carrying a UAPI error number.
base::Error uapiError(std::string text, int errnum);

}  // namespace wg
