#include "system/interface.h"

#include <cctype>

namespace sys {
namespace {

// `text` on one line: each run of white space, line feeds included, becomes
// one blank; no white space at either end.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

}  // namespace

base::Error stepError(std::string step, base::Error err) {
  std::string text = oneLine(step + ": " + err.text());
  return base::Error::withPayload(std::move(text), StepError{std::move(step), std::move(err)});
}

}  // namespace sys
