#include "session/config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "lan/naming.h"

namespace session {

namespace {

constexpr std::size_t kMaxHostnameChars = 253;

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reads the members of Config; false when the line is not a usable object.
bool decode(std::string_view line, Config& cfg) {
  auto doc = base::json::parse(line);
  if (!doc) return false;
  if (doc->isNull()) return true;
  if (doc->kind() != base::json::Kind::Object) return false;
  const std::pair<const char*, std::string*> members[] = {{"control", &cfg.control},
                                                          {"key", &cfg.key},
                                                          {"domain", &cfg.domain},
                                                          {"hostname", &cfg.hostname}};
  for (auto [name, field] : members) {
    if (const auto* v = doc->field(name)) {
      auto s = base::json::toString(*v);
      if (!s) return false;
      if (!v->isNull()) *field = std::move(*s);
    }
  }
  return true;
}

}  // namespace

bool derivePublicKey(const Key& privateKey, Key& publicKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::size_t len = publicKey.size();
  return EVP_PKEY_get_raw_public_key(pkey.get(), publicKey.data(), &len) == 1 &&
         len == publicKey.size();
}

std::variant<CheckedConfig, api::Error> checkConfig(std::string_view line) {
  CheckedConfig out;
  Config& cfg = out.cfg;
  if (!decode(line, cfg)) return api::badRequest("config");
  if (cfg.control.empty()) return api::badRequest("control");
  auto key = base::unb64(cfg.key);
  if (!key || key->size() != out.privateKey.size()) return api::badRequest("key");
  std::copy(key->begin(), key->end(), out.privateKey.begin());
  OPENSSL_cleanse(key->data(), key->size());
  if (!lan::isDomain(cfg.domain)) return api::badRequest("domain");
  if (codePoints(cfg.hostname) > kMaxHostnameChars) return api::badRequest("hostname");
  if (!derivePublicKey(out.privateKey, out.publicKey)) return api::badRequest("key");
  return out;
}

}  // namespace session
