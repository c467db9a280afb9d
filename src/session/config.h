// The configuration line that opens a session, and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/api_error.h"
#include "base/key.h"

namespace session {

using base::Key;

struct Config {
  std::string control;   // the control server's host and port
  std::string key;       // the node's private key, unpadded base64url
  std::string domain;    // where the subnet's zone lives
  std::string hostname;  // offered when joining; may be empty
};

struct CheckedConfig {
  Config cfg;
  Key privateKey{};
  Key publicKey{};
};

// Decodes and checks the line in order; the first failure is a "bad_request"
// naming "config", "control", "key", "domain" or "hostname".
std::variant<CheckedConfig, api::Error> checkConfig(std::string_view line);

// The X25519 public key of a private key; false if the library refuses.
bool derivePublicKey(const Key& privateKey, Key& publicKey);

}  // namespace session
