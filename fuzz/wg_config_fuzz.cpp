// The configuration text: any text either applies or leaves the device
// exactly as it was, and the device's own text always reads back.
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "wg/device.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace {

using namespace wg;

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<Device> device = Device::create(
      io.get_executor(), std::make_shared<wgtest::MemoryTun>(io.get_executor(), kDefaultMtu),
      std::make_shared<wgtest::MemoryBind>(io.get_executor()), silentLogger());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = h.device->ipcGet();
  if (!before) std::abort();
  base::Error err = h.device->ipcSet(text);
  auto after = h.device->ipcGet();
  if (!after || (err && *after != *before)) std::abort();
  if (!err) {
    // What the device reports, less the counters only "get" knows, must be
    // accepted back as it stands.
    std::string again;
    std::string_view rest = *after;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n') + 1);
      rest.remove_prefix(line.size());
      if (!line.starts_with("last_handshake_time_") && !line.starts_with("rx_bytes=") &&
          !line.starts_with("tx_bytes=")) {
        again += line;
      }
    }
    if (h.device->ipcSet("replace_peers=true\n" + again)) std::abort();
  }
  if (h.device->ipcSet("replace_peers=true\nprivate_key=" + std::string(64, '0') +
                       "\nlisten_port=0\nfwmark=0\n")) {
    std::abort();
  }
  while (h.io.poll() > 0) {
  }
  return 0;
}
