#include "system/interface.h"

#include <cctype>

#include "reason/diag.h"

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

base::Error guardedStep(std::mutex& mu, const bool& closed, const base::Context& ctx,
                        const char* step, const std::function<base::Error()>& body) {
  std::lock_guard lock(mu);
  if (closed || ctx.ended()) return stepError(step, base::canceledError());
  base::Error err = body();
  return err ? stepError(step, std::move(err)) : base::Error();
}

void note(std::string_view line) { reason::write("net: " + oneLine(line) + "\n"); }

}  // namespace sys
