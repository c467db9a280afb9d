// The primitives of the handshake and the transport, on OpenSSL 3 and
// libsodium: BLAKE2s hashing, keyed BLAKE2s MACs, HMAC-BLAKE2s and its KDF,
// X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wg/constants.h"

namespace wg {

using base::Key;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Overwrites secret material so that the compiler cannot drop the write.
void wipe(void* p, std::size_t n);
template <class T>
void wipe(T& v) {
  wipe(&v, sizeof v);
}

// Constant-time equality of two equally long byte strings.
bool equalSecret(Bytes a, Bytes b);
bool isZero(Bytes a);

void randomBytes(MutableBytes out);

// HASH(a || b || ...): BLAKE2s-256.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output; key of 16 or 32 bytes.
Mac mac(Bytes key, Bytes input);
// HMAC(key, input) with BLAKE2s.
Hash hmac(Bytes key, Bytes input);
// KDF_n(key, input) for n = 1..3, outputs written to `out`.
void kdf(Bytes key, Bytes input, std::span<Hash> out);

// X25519. A fresh private key is clamped; `dh` fails (returns false) when the
// shared secret is all zeros (a low-order public key).
Key generatePrivateKey();
Key publicKey(const Key& priv);
bool dh(const Key& priv, const Key& pub, Key& shared);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || little-endian counter.
// `out` holds plain.size() + 16 bytes; `out` may alias `plain`.
bool seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out);
// `out` holds sealed.size() - 16 bytes; `out` may alias `sealed`.
bool open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out);

// XChaCha20-Poly1305 for cookie replies.
void xseal(const Key& key, Bytes nonce, Bytes plain, Bytes ad, MutableBytes out);
bool xopen(const Key& key, Bytes nonce, Bytes sealed, Bytes ad, MutableBytes out);

// TAI64N of the wall clock, with the nanoseconds rounded down so that the
// timestamp does not leak fine timing.
std::array<std::uint8_t, kTimestampSize> tai64n(std::chrono::system_clock::time_point when);

}  // namespace wg
