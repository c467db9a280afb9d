/*
 * Reads keys out of WireGuard UAPI text and rewrites a configuration that replaces all peers into
 * one that removes only those no longer wanted. Peers found in both texts are then updated in
 * place instead of being dropped and added again.
 */
#include "engine/device_config.h"

#include <set>

#include "base/quote.h"
#include "wg/uapi.h"

namespace engine {
namespace {

constexpr std::string_view kReplacePeers = "replace_peers=true";
constexpr std::string_view kReplaceAllowedIps = "replace_allowed_ips=true";

// The lines of `text` split at line feeds, empty ones included.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without a line feed, nl is npos and substr takes the rest. "a\n" gives one
    // line, not an extra empty one.
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Key and value around the first "="; a line without one is all key.
struct KeyValue {
  std::string_view key;
  std::string_view value;
  bool hasEquals = false;
};

KeyValue cut(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}, false};
  return {line.substr(0, eq), line.substr(eq + 1), true};
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Lines whose value is not a valid hex key are skipped. Peers keep their order and repeats, and
// the last private key wins.
DeviceKeys deviceKeys(std::string_view text) {
  DeviceKeys keys;
  forEachLine(text, [&](std::string_view line) {
    KeyValue kv = cut(trim(line));
    if (!kv.hasEquals) return;
    auto key = wg::parseHexKey(kv.value);
    if (!key) return;
    if (kv.key == "public_key") {
      keys.peers.push_back(*key);
    } else if (kv.key == "private_key") {
      keys.privateKey = *key;
    }
  });
  return keys;
}

// With peers A and B in current, and replace_peers, B and C in desired, the result removes A and
// then lists B and C, each with replace_allowed_ips=true. Without replace_peers ahead of the first
// peer, desired is returned as it is.
base::Result<std::string> reconcileUAPI(std::string_view current, std::string_view desired) {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> sections;
  std::set<std::string> seen;  // lower-case hex forms of the peer keys
  bool replace = false;
  base::Error invalid;
  bool unchanged = false;

  forEachLine(desired, [&](std::string_view line) {
    if (line.empty() || invalid || unchanged) return;
    KeyValue kv = cut(line);
    if (kv.key == "public_key") {
      auto key = wg::parseHexKey(kv.value);
      std::string hex = key ? wg::hexKey(*key) : std::string();
      if (!key || seen.contains(hex)) {
        if (!replace) {
          unchanged = true;
        } else {
          invalid = base::Error("peer key " + base::quote(kv.value) + " invalid or repeated");
        }
        return;
      }
      seen.insert(hex);
      sections.push_back({"public_key=" + hex, std::string(kReplaceAllowedIps)});
      return;
    }
    if (!sections.empty()) {
      // Each section already starts with this line, so a repeat is left out.
      if (line != kReplaceAllowedIps) sections.back().emplace_back(line);
      return;
    }
    if (line == kReplacePeers) {
      replace = true;
      return;
    }
    header.emplace_back(line);
  });

  if (invalid) return invalid;
  if (unchanged || !replace) return std::string(desired);

  for (const wg::Key& key : deviceKeys(current).peers) {
    std::string hex = wg::hexKey(key);
    if (seen.contains(hex)) continue;
    header.push_back("public_key=" + hex);
    header.emplace_back("remove=true");
  }
  std::string out;
  auto append = [&out](const std::string& line) { out.append(line).push_back('\n'); };
  for (const std::string& line : header) append(line);
  for (const auto& section : sections) {
    for (const std::string& line : section) append(line);
  }
  // Reached when desired holds only replace_peers=true and current has no peers.
  if (out.empty()) out = "\n";
  return out;
}

}  // namespace engine
