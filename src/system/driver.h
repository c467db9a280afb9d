// The Wintun driver as the system interface sees it, behind two small
// interfaces (the driver library and the IP Helper rows) so that the
// interface's algorithms run on any platform with fakes; the Windows
// implementations live in the *_win.cpp files.
//
// Also here: the process-wide adapter queue through which every adapter
// creation and removal passes one at a time, the mapping of the driver's
// "busy" refusal, and the format of the driver library's log lines.
//
// Locking: the adapter queue's Order guards itself; the driver log's format
// is guarded by its own lock and may be changed at any time.
#pragma once

#include <any>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "reason/order.h"
#include "wg/tun.h"

namespace sys {

// A GUID in the layout Windows gives it.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::array<std::uint8_t, 8> data4;
};

// The adapter's name, and the tunnel type of every adapter this program makes.
inline constexpr std::string_view kAdapterName = "Orna";
inline constexpr std::string_view kTunnelType = "Orna";
// {AA1A1EFE-C801-4794-9D38-188DE934BC65}, requested for every adapter.
inline constexpr Guid kAdapterGuid = {
    0xAA1A1EFE, 0xC801, 0x4794, {0x9D, 0x38, 0x18, 0x8D, 0xE9, 0x34, 0xBC, 0x65}};
// The code with which the driver library refuses to remove the driver while
// an adapter still uses it.
inline constexpr std::uint32_t kDriverInUseCode = 0xE000023D;
// The packet session's ring capacity (8 MiB).
inline constexpr std::uint32_t kRingCapacity = 0x800000;

// What an adapter is made with.
struct AdapterSpec {
  std::string name;
  std::string tunnelType;
  Guid guid;
  int mtu;
};

// A created adapter with its packet session, as a tunnel device. close()
// wakes and waits for running reads and writes, ends the session and closes
// the adapter, which removes it from the system; it blocks for as long as
// the driver takes.
class AdapterTun : public wg::Tun {
 public:
  // The adapter's locally unique identifier.
  virtual std::uint64_t luid() const = 0;
};

// The driver library.
class Driver {
 public:
  virtual ~Driver() = default;
  // Makes an adapter and starts its packet session; blocks while the driver
  // works. On failure nothing is left behind.
  virtual base::Result<std::shared_ptr<AdapterTun>> createAdapter(const AdapterSpec& spec) = 0;
  // Removes the driver; fails with a system code (kDriverInUseCode while an
  // adapter uses it).
  virtual base::Error deleteDriver() = 0;
};

// An interface's IPv4 row: the network-layer MTU, and the rest of the row as
// the system gave it (written back unchanged).
struct InterfaceRow {
  std::uint32_t mtu = 0;
  std::any native;
};

// The IP Helper rows of an adapter.
class IpHelper {
 public:
  virtual ~IpHelper() = default;
  virtual base::Error addAddress(std::uint64_t luid, boost::asio::ip::address_v4 address,
                                 int prefixLength) = 0;
  virtual base::Result<InterfaceRow> ipv4Interface(std::uint64_t luid) = 0;
  virtual base::Error setIpv4Interface(const InterfaceRow& row) = 0;
};

// The line that adapter creation and removal wait in, with their limits.
struct AdapterQueue {
  reason::Order order;
  std::chrono::milliseconds create{10000};
  std::chrono::milliseconds remove{5000};
};

// The process's adapter queue (never destroyed: its operations may outlive
// every caller).
const std::shared_ptr<AdapterQueue>& adapterQueue();

// The error of a driver removal refused because an adapter uses the driver:
// "the driver has an adapter".
const base::Error& driverHasAdapterError();

// Removes the driver: no error, driverHasAdapterError() when the driver
// refused with kDriverInUseCode, else the driver's error as it came.
base::Error removeDriver(Driver& driver);

// Removes this platform's driver (the Wintun driver on Windows; elsewhere
// there is none and this fails).
base::Error removeDriver();

// How the driver library's log messages are written: each becomes one
// diagnostic line, `prefix`, then (with `dateAndTime`) the local date and
// time as "2006/01/02 15:04:05 ", then the message. By default no prefix,
// with date and time.
void setDriverLog(std::string prefix, bool dateAndTime);

// The diagnostic line (with its line feed) for one log message.
std::string driverLogLine(std::string_view message);

}  // namespace sys
