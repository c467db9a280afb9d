// The Windows watch: IP Helper's notifications of IPv4 addresses and routes
// (wincall/changes.h), handed from the system's thread to the executor.
#include "engine/net_watch.h"
#include "wincall/changes.h"

namespace engine {
namespace {

class IpHelperWatch final : public NetWatch {
 public:
  explicit IpHelperWatch(std::unique_ptr<wincall::ChangeWatch> watch) : watch_(std::move(watch)) {}

 private:
  std::unique_ptr<wincall::ChangeWatch> watch_;
};

}  // namespace

base::Result<std::unique_ptr<NetWatch>> NetWatch::create(asio::any_io_executor ex,
                                                         std::function<void()> onChange) {
  auto watch = wincall::ChangeWatch::create(
      [ex, onChange = std::move(onChange)] { asio::post(ex, onChange); });
  if (!watch) return watch.error();
  return std::unique_ptr<NetWatch>(new IpHelperWatch(std::move(*watch)));
}

}  // namespace engine
