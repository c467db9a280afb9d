#include "base/error.h"

namespace base {

Error::Error(std::string text) : Error(std::move(text), Error(), std::any()) {}

Error::Error(std::string text, Error cause, std::any payload)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::move(cause.node_), std::move(payload)})) {}

Error Error::withCause(std::string text, Error cause) {
  return Error(std::move(text), std::move(cause), std::any());
}

Error Error::wrap(std::string_view prefix, Error cause, std::string_view suffix) {
  std::string text(prefix);
  text += cause.text();
  text += suffix;
  return Error(std::move(text), std::move(cause), std::any());
}

Error Error::fromCode(std::error_code ec) { return Error(ec.message(), Error(), std::any(ec)); }

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::is(std::error_code ec) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (const auto* code = std::any_cast<std::error_code>(&n->payload); code && *code == ec) {
      return true;
    }
  }
  return false;
}

const Error& closedError() {
  static const Error err("use of closed network connection");
  return err;
}

}  // namespace base
