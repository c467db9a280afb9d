// Cryptokey routing: allowed IP prefixes of the peers, with longest-prefix
// lookup. One binary trie per address family; a node per bit of a prefix, so
// walks are bounded by 32 or 128 steps. Not locked; the device locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wg {

struct Prefix {
  std::array<std::uint8_t, 16> addr{};  // masked to `bits`; IPv4 in the first 4 bytes
  std::uint8_t bits = 0;
  bool v6 = false;

  std::span<const std::uint8_t> bytes() const { return {addr.data(), v6 ? 16u : 4u}; }
  std::string text() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

// "a.b.c.d/n" or an IPv6 address "/n"; host bits are cleared.
std::optional<Prefix> parsePrefix(std::string_view text);

template <class T>
class AllowedIps {
 public:
  // Adds or re-assigns `prefix` to `value`.
  void insert(const Prefix& p, T value) {
    Node* n = root(p.v6).get();
    if (!n) {
      root(p.v6) = std::make_unique<Node>();
      n = root(p.v6).get();
    }
    for (int i = 0; i < p.bits; ++i) {
      auto& child = n->child[bit(p.addr.data(), i)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->value = std::move(value);
  }

  void remove(const Prefix& p) {
    Node* n = root(p.v6).get();
    for (int i = 0; n && i < p.bits; ++i) n = n->child[bit(p.addr.data(), i)].get();
    if (n) n->value.reset();
    prune(root(p.v6));
  }

  // Removes every prefix whose value satisfies `pred`.
  void removeIf(const std::function<bool(const T&)>& pred) {
    for (auto* r : {&v4_, &v6_}) {
      clearIf(r->get(), pred);
      prune(*r);
    }
  }

  // The value of the longest prefix containing the address (4 or 16 bytes).
  const T* lookup(std::span<const std::uint8_t> address) const {
    const Node* n = (address.size() == 16 ? v6_ : v4_).get();
    const T* best = nullptr;
    int bitsTotal = static_cast<int>(address.size()) * 8;
    for (int i = 0; n; ++i) {
      if (n->value) best = &*n->value;
      if (i == bitsTotal) break;
      n = n->child[bit(address.data(), i)].get();
    }
    return best;
  }

  void clear() {
    v4_.reset();
    v6_.reset();
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    std::optional<T> value;
  };
  static int bit(const std::uint8_t* a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }
  std::unique_ptr<Node>& root(bool v6) { return v6 ? v6_ : v4_; }

  // Recursion depth is bounded by the address length (at most 129 levels).
  static void clearIf(Node* n, const std::function<bool(const T&)>& pred) {
    if (!n) return;
    if (n->value && pred(*n->value)) n->value.reset();
    clearIf(n->child[0].get(), pred);
    clearIf(n->child[1].get(), pred);
  }
  static void prune(std::unique_ptr<Node>& n) {
    if (!n) return;
    prune(n->child[0]);
    prune(n->child[1]);
    if (!n->value && !n->child[0] && !n->child[1]) n.reset();
  }

  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace wg
