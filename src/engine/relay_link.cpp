/*
 * Supplies the shared expiry error and the JSON text of a link's counters.
 */
#include "engine/relay_link.h"

namespace engine {

const base::Error& exchangeClosedError() {
  static const base::Error err("brisel: exchange closed: gate or ticket expiry");
  return err;
}

std::string RelayLink::stats() const {
  // The loads are independent, so frames and bytes may differ by an add in progress.
  auto n = [](const std::atomic<std::uint64_t>& v) {
    return std::to_string(v.load(std::memory_order_relaxed));
  };
  return "{\"sent\":{\"frames\":" + n(sent.frames) + ",\"bytes\":" + n(sent.bytes) +
         "},\"received\":{\"frames\":" + n(received.frames) + ",\"bytes\":" + n(received.bytes) +
         "}}";
}

}  // namespace engine
