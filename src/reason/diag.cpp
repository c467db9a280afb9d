/*
 * Serialises diagnostic text through one mutex to stderr or a replaceable sink.
 */
#include "reason/diag.h"

#include <cstdio>
#include <mutex>

namespace reason {

namespace {
std::mutex& lock() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
}  // namespace

void write(std::string_view text) {
  std::lock_guard guard(lock());
  // The sink runs with the non-recursive mutex held, so it must not call write or
  // setDiagnosticSink.
  if (sink()) return sink()(text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void setDiagnosticSink(std::function<void(std::string_view)> s) {
  std::lock_guard guard(lock());
  sink() = std::move(s);
}

}  // namespace reason
