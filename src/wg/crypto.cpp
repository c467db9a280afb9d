#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace wg {
namespace {

// Algorithms are fetched once; contexts are made per call for the MACs (the
// handshake path) and kept per thread for the AEAD (the packet path).
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* keyed = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  const EVP_CIPHER* chacha = EVP_chacha20_poly1305();
  Algorithms() {
    if (!blake2s || !keyed || !hmac || !chacha || sodium_init() < 0) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts with their parameters set once; each use only sets the
// key (EVP_MAC_init) or restarts the digest.
struct MacContexts {
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(algorithms().keyed);
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(algorithms().hmac);
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  MacContexts() {
    std::size_t size = kMacSize;
    char name[] = "BLAKE2S-256";
    OSSL_PARAM keyedParams[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                OSSL_PARAM_construct_end()};
    OSSL_PARAM hmacParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                               OSSL_PARAM_construct_end()};
    if (!keyed || !hmac || !digest || !EVP_MAC_CTX_set_params(keyed, keyedParams) ||
        !EVP_MAC_CTX_set_params(hmac, hmacParams)) {
      std::abort();
    }
  }
  ~MacContexts() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_CTX_free(hmac);
    EVP_MD_CTX_free(digest);
  }
};

// One T per thread, made on the thread's first use and freed when it ends.
// The thread_local holds only a pointer; the freeing is left to a
// thread-specific key, whose destructor is handed the pointer itself. A
// thread_local object with a destructor would not do: mingw-w64 may free a
// thread's emulated TLS block before running that destructor, which then
// frees whatever the reused memory holds (a crash at thread exit).
template <class T>
T& perThread() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
    return k;
  }();
  thread_local T* mine = nullptr;
  if (!mine) {
    mine = new T;
    if (pthread_setspecific(key, mine) != 0) std::abort();
  }
  return *mine;
}

MacContexts& macContexts() { return perThread<MacContexts>(); }

void macInto(EVP_MAC_CTX* ctx, Bytes key, Bytes input, std::uint8_t* out, std::size_t outSize) {
  std::size_t written = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) &&
            EVP_MAC_update(ctx, input.data(), input.size()) &&
            EVP_MAC_final(ctx, out, &written, outSize) && written == outSize;
  if (!ok) std::abort();  // only a broken OpenSSL gets here
}

// A context keeps the key it was last given: a packet under the same key as
// the one before (every packet of a flow) sets only its nonce, which spares
// OpenSSL's key set-up and its parameter lookups.
struct KeyedContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Key key{};
  bool keyed = false;

  explicit KeyedContext(int encrypt) {
    if (!ctx || !EVP_CipherInit_ex(ctx, algorithms().chacha, nullptr, nullptr, nullptr, encrypt)) {
      std::abort();
    }
  }
  ~KeyedContext() {
    wipe(key);
    EVP_CIPHER_CTX_free(ctx);
  }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;

  // Ready for one message under `k` and `nonce`; false if OpenSSL refuses.
  [[nodiscard]] bool start(const Key& k, const std::uint8_t nonce[12]) {
    const bool same = keyed && CRYPTO_memcmp(key.data(), k.data(), k.size()) == 0;
    if (!same) {
      keyed = false;
      if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, k.data(), nullptr, -1)) return false;
      key = k;
      keyed = true;
    }
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) == 1;
  }
};

struct CipherContexts {
  KeyedContext enc{1};
  KeyedContext dec{0};
};

CipherContexts& cipherContexts() { return perThread<CipherContexts>(); }

void nonceFor(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool equalSecret(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(Bytes a) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : a) acc |= b;
  return acc == 0;
}

void randomBytes(MutableBytes out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Hash hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = macContexts().digest;
  Hash out{};
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr);
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size());
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) && len == out.size();
  if (!ok) std::abort();
  return out;
}

Mac mac(Bytes key, Bytes input) {
  Mac out{};
  macInto(macContexts().keyed, key, input, out.data(), out.size());
  return out;
}

Hash hmac(Bytes key, Bytes input) {
  Hash out{};
  macInto(macContexts().hmac, key, input, out.data(), out.size());
  return out;
}

void kdf(Bytes key, Bytes input, std::span<Hash> out) {
  Hash prk = hmac(key, input);
  std::uint8_t buf[33];
  std::size_t prevSize = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    buf[prevSize] = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac(prk, Bytes(buf, prevSize + 1));
    std::memcpy(buf, out[i].data(), out[i].size());
    prevSize = out[i].size();
  }
  wipe(prk);
  wipe(buf);
}

Key generatePrivateKey() {
  Key k;
  randomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool dh(const Key& priv, const Key& pub, Key& shared) {
  // libsodium refuses an all-zero result itself; the check below keeps the
  // rule visible here whatever the library does.
  if (crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data()) != 0) {
    wipe(shared);
    return false;
  }
  return !isZero(shared);
}

bool seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out) {
  if (out.size() < plain.size() + kAeadTagSize) return false;
  KeyedContext& keyed = cipherContexts().enc;
  EVP_CIPHER_CTX* ctx = keyed.ctx;
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  int len = 0;
  if (!keyed.start(key, nonce)) return false;
  if (!ad.empty() && !EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())))
    return false;
  if (!plain.empty() &&
      !EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())))
    return false;
  if (!EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len)) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plain.size()) ==
         1;
}

bool open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out) {
  if (sealed.size() < kAeadTagSize) return false;
  std::size_t n = sealed.size() - kAeadTagSize;
  if (out.size() < n) return false;
  KeyedContext& keyed = cipherContexts().dec;
  EVP_CIPHER_CTX* ctx = keyed.ctx;
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);  // `out` may overwrite it
  int len = 0;
  if (!keyed.start(key, nonce)) return false;
  if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag)) return false;
  if (!ad.empty() && !EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())))
    return false;
  if (n && !EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)))
    return false;
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
    wipe(out.data(), n);
    return false;
  }
  return true;
}

void xseal(const Key& key, Bytes nonce, Bytes plain, Bytes ad, MutableBytes out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool xopen(const Key& key, Bytes nonce, Bytes sealed, Bytes ad, MutableBytes out) {
  if (sealed.size() < kAeadTagSize || out.size() < sealed.size() - kAeadTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

std::array<std::uint8_t, kTimestampSize> tai64n(std::chrono::system_clock::time_point when) {
  auto now = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  // 2^24 ns is about 16.8 ms: finer than any initiation rate the responder accepts.
  std::uint32_t ns = static_cast<std::uint32_t>(nanos) & ~((1u << 24) - 1);
  std::uint64_t label = 0x400000000000000aull + static_cast<std::uint64_t>(secs.count());
  std::array<std::uint8_t, kTimestampSize> t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return t;
}

}  // namespace wg
