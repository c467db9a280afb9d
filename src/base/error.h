// Error values with an attached cause.
//
// An Error is either empty (no error) or a message. Wrapping a cause ("%w")
// puts the cause's text into the new message and keeps the cause attached, so
// `is` and `as` find a specific cause through any number of wrappings.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // A new error that carries `payload`, found again by `as<T>()`.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    return Error(std::move(text), Error(), std::any(std::move(payload)));
  }

  // An error with its own text that keeps `cause` attached for is/as.
  static Error withCause(std::string text, Error cause);

  // `prefix` + cause's text + `suffix`, with the cause attached.
  static Error wrap(std::string_view prefix, Error cause, std::string_view suffix = {});

  // An error from a library error code; the code stays findable with as<std::error_code>().
  static Error fromCode(std::error_code ec);

  explicit operator bool() const { return node_ != nullptr; }

  // The whole chain's text (empty when there is no error).
  const std::string& text() const;

  // The directly wrapped cause (empty when there is none).
  Error cause() const;

  // True when `target` (by identity) is this error or any of its causes.
  bool is(const Error& target) const;

  // True when this error or a cause carries `ec`.
  bool is(std::error_code ec) const;

  // The payload of type T of the first error in the chain that has one.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  Error(std::string text, Error cause, std::any payload);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The error of a use of something closed (a binding, a tunnel device, a
// socket or a stream of the user-space stack): waits end with it at close,
// and later calls fail with it. Found by identity with is().
const Error& closedError();

}  // namespace base
