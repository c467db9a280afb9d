// Classifies arbitrary bytes as a control-server message and as a challenge,
// and checks what the connection relies on: nothing crashes, a response's
// result is a piece of the message, and every failure is an error value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/message.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = control::parse(text);
  if (m) {
    if (m->kind == control::Message::Kind::Response) {
      check(m->result.empty() || text.find(m->result) != std::string_view::npos);
    }
    if (m->kind == control::Message::Kind::Event) {
      check(m->event.name == "peers" || m->event.name == "outcome");
      check(m->event.peers.size() <= size);
    }
  } else {
    check(static_cast<bool>(m.error()));
  }
  auto c = control::parseChallenge(text);
  if (c) check(c->challenge.size() <= size);
  return 0;
}
