// The Error record of the host API and the control protocol: a snake_case
// code, a detail naming what was wrong, and who reported it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace api {

struct [[nodiscard]] Error {
  std::string code;
  std::string detail;  // left out of JSON when empty
  std::string from;    // "control" when the control server reported it

  // The code alone, or code ": " detail.
  std::string text() const { return detail.empty() ? code : code + ": " + detail; }

  void write(base::json::Writer& w) const {
    w.beginObject().key("code").string(code);
    if (!detail.empty()) w.key("detail").string(detail);
    if (!from.empty()) w.key("from").string(from);
    w.endObject();
  }

  bool operator==(const Error&) const = default;
};

inline Error cancelled() { return {"cancelled", "", ""}; }
inline Error interfaceLost() { return {"interface_lost", "", ""}; }
inline Error badRequest(std::string detail) { return {"bad_request", std::move(detail), ""}; }

// An error value that carries the record, so it survives wrapping.
inline base::Error toError(const Error& e) { return base::Error::withPayload(e.text(), e); }

// The record carried by `err`, or nullptr when it carries none.
inline const Error* recordOf(const base::Error& err) { return err.as<Error>(); }

}  // namespace api
