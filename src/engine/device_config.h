// The WireGuard configuration text as the engine writes and reads it.
//
// The node's peer set arrives as a whole ("replace_peers=true"), but applying
// it that way would make the device drop every peer and its sessions. So
// reconcileUAPI rewrites such a text against the device's own: peers that stay
// keep their sessions (their allowed addresses are replaced), peers that go
// are removed one by one, new peers are added.
//
//   desired: private_key=P, replace_peers=true, public_key=B ..., public_key=C ...
//   device:  peers A, B
//   rewrite: private_key=P, public_key=A remove=true,
//            public_key=B replace_allowed_ips=true ..., public_key=C replace_allowed_ips=true ...
//
// Both functions are pure: no device, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wg/crypto.h"

namespace engine {

// The keys of a configuration text.
struct DeviceKeys {
  std::optional<wg::Key> privateKey;  // the last "private_key=" line
  std::vector<wg::Key> peers;         // every "public_key=" line, in order
};

// Reads "private_key=" and "public_key=" lines (trimmed, 64 hex digits);
// every other line and every value that is not a 32-byte key is skipped.
DeviceKeys deviceKeys(std::string_view text);

// `desired` rewritten against `current` (the device's text) as above. A text
// without "replace_peers=true" before its first peer comes back unchanged;
// after it, an invalid or repeated peer key fails with
// "peer key %q invalid or repeated".
base::Result<std::string> reconcileUAPI(std::string_view current, std::string_view desired);

}  // namespace engine
