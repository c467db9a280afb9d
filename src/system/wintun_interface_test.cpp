#include "system/wintun_interface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "base/event.h"
#include "reason/diag.h"
#include "reason/errors.h"
#include "wg/bind.h"

namespace sys {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::network_v4;
using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(10);

// What the fake driver did, in order, with a bounded wait for more.
class DriverLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // True once `want` is what happened.
  bool waitFor(const std::vector<std::string>& want) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return events_ == want; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FakeAdapter : public AdapterTun {
 public:
  FakeAdapter(std::shared_ptr<DriverLog> log, int id, int mtu, std::function<void()> onClose)
      : log_(std::move(log)), id_(id), mtu_(mtu), onClose_(std::move(onClose)) {}

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return base::closedError();
  }
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t>) override {
    co_return base::Error();
  }
  int mtu() const override { return mtu_; }
  void close() override {
    log_->add("close " + std::to_string(id_) + " begins");
    if (onClose_) onClose_();
    log_->add("close " + std::to_string(id_));
  }
  void onFailure(std::function<void(base::Error)>) override {}
  std::uint64_t luid() const override { return 40 + id_; }

 private:
  const std::shared_ptr<DriverLog> log_;
  const int id_;
  const int mtu_;
  const std::function<void()> onClose_;
};

// Adapters are numbered from 1 in the order they are made.
class FakeDriver : public Driver {
 public:
  base::Result<std::shared_ptr<AdapterTun>> createAdapter(const AdapterSpec& spec) override {
    if (onCreate) onCreate();
    if (createError) return createError;
    const int id = ++made_;
    lastSpec = spec;
    log->add("create " + std::to_string(id));
    return std::shared_ptr<AdapterTun>(std::make_shared<FakeAdapter>(log, id, spec.mtu, onClose));
  }
  base::Error deleteDriver() override { return deleteError; }

  std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();
  // Set before the driver is used.
  std::function<void()> onCreate;  // runs at the start of each creation
  std::function<void()> onClose;   // runs inside each adapter's close
  base::Error createError;
  base::Error deleteError;
  AdapterSpec lastSpec{};

 private:
  std::atomic<int> made_{0};
};

class FakeIpHelper : public IpHelper {
 public:
  base::Error addAddress(std::uint64_t luid, address_v4 address, int prefixLength) override {
    added = luid;
    addedAddress = address;
    addedPrefix = prefixLength;
    return addError;
  }
  base::Result<InterfaceRow> ipv4Interface(std::uint64_t luid) override {
    if (readError) return readError;
    return InterfaceRow{1500, std::string("row of ") + std::to_string(luid)};
  }
  base::Error setIpv4Interface(const InterfaceRow& row) override {
    written = row.mtu;
    writtenNative = std::any_cast<std::string>(row.native);
    return writeError;
  }

  base::Error addError, readError, writeError;
  std::uint64_t added = 0;
  address_v4 addedAddress;
  int addedPrefix = -1;
  std::uint32_t written = 0;
  std::string writtenNative;
};

class WintunInterfaceTest : public ::testing::Test {
 protected:
  WintunInterfaceTest() {
    reason::setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(diagMu_);
      diag_.emplace_back(line);
    });
  }
  ~WintunInterfaceTest() override { reason::setDiagnosticSink({}); }

  std::shared_ptr<WintunInterface> make() {
    return std::make_shared<WintunInterface>(driver, ip, queue);
  }
  base::Error open(WintunInterface& iface, const base::Context& ctx = base::Context::background()) {
    return iface.open(ctx, make_address_v4("10.7.0.5"), 0,
                      network_v4(make_address_v4("10.7.0.0"), 16));
  }
  bool diagnosed(const std::string& start) {
    std::lock_guard lock(diagMu_);
    for (const auto& line : diag_) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeIpHelper> ip = std::make_shared<FakeIpHelper>();
  std::shared_ptr<AdapterQueue> queue = std::make_shared<AdapterQueue>();

 private:
  std::mutex diagMu_;
  std::vector<std::string> diag_;
};

void expectStep(const base::Error& err, const std::string& step, const std::string& pattern) {
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(err.text(), std::regex(pattern))) << err.text();
  const auto* payload = err.as<StepError>();
  ASSERT_NE(payload, nullptr) << err.text();
  EXPECT_EQ(payload->step, step);
}

TEST_F(WintunInterfaceTest, OpenMakesAddressesAndBringsUpTheAdapterAndCloseRemovesItOnce) {
  struct Case {
    std::optional<network_v4> network;
    int mtu;
    int wantPrefix;
    std::uint32_t wantMtu;
  };
  const Case cases[] = {
      {network_v4(make_address_v4("10.7.0.0"), 16), 0, 16, 1352},
      {std::nullopt, 1280, 32, 1280},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    auto iface = make();
    EXPECT_EQ(iface->name(), "");
    EXPECT_EQ(iface->tun(), nullptr);
    ASSERT_FALSE(
        iface->open(base::Context::background(), make_address_v4("10.7.0.5"), c.mtu, c.network));
    EXPECT_EQ(driver->lastSpec.name, "Orna");
    EXPECT_EQ(driver->lastSpec.tunnelType, "Orna");
    EXPECT_EQ(driver->lastSpec.guid.data1, 0xAA1A1EFEu);
    EXPECT_EQ(driver->lastSpec.guid.data4[7], 0x65);
    EXPECT_EQ(driver->lastSpec.mtu, static_cast<int>(c.wantMtu));
    EXPECT_EQ(ip->added, 40u + id);
    EXPECT_EQ(ip->addedAddress, make_address_v4("10.7.0.5"));
    EXPECT_EQ(ip->addedPrefix, c.wantPrefix);
    EXPECT_EQ(ip->written, c.wantMtu);
    EXPECT_EQ(ip->writtenNative, "row of " + std::to_string(40 + id));  // the rest as read
    EXPECT_EQ(iface->name(), "Orna");
    ASSERT_NE(iface->tun(), nullptr);
    EXPECT_EQ(iface->tun()->mtu(), static_cast<int>(c.wantMtu));

    const std::string made = "create " + std::to_string(id);
    const std::string closed = "close " + std::to_string(id);
    iface->close();
    EXPECT_EQ(driver->log->events().back(), closed);
    iface->close();
    iface->tun()->close();
    EXPECT_EQ(driver->log->events().back(), closed);  // nothing closed twice
  }
  EXPECT_EQ(driver->log->events(),
            (std::vector<std::string>{"create 1", "close 1 begins", "close 1", "create 2",
                                      "close 2 begins", "close 2"}));
  EXPECT_TRUE(diagnosed("net: create: tun.CreateTUN ok "));
  EXPECT_TRUE(diagnosed("net: close: tun.Close ok "));
  EXPECT_FALSE(diagnosed("net: address: "));  // steps without a limit write no line
}

TEST_F(WintunInterfaceTest, AFailedStepClosesTheInterfaceAndNamesTheCalls) {
  struct Case {
    std::string step;
    std::function<void()> fail;
    std::string pattern;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"create",
       [this] { driver->createError = reason::systemError(126, "LoadLibraryExW wintun.dll"); },
       R"(create: tun\.CreateTUN error win32:126 \d+ ms)",
       {}},
      {"address",
       [this] { ip->addError = reason::systemError(127, "no procedure"); },
       R"(address: CreateUnicastIpAddressEntry error win32:127 \d+ ms)",
       {"create 1", "close 1 begins", "close 1"}},
      {"up",
       [this] { ip->readError = reason::systemError(1168, "not found"); },
       R"(up: GetIpInterfaceEntry error win32:1168 \d+ ms)",
       {"create 1", "close 1 begins", "close 1"}},
      {"up",
       [this] { ip->writeError = base::Error("refused by the row\nwith a line feed"); },
       R"(up: SetIpInterfaceEntry error win32:1359 \d+ ms; GetIpInterfaceEntry ok \d+ ms)",
       {"create 1", "close 1 begins", "close 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    driver = std::make_shared<FakeDriver>();
    ip = std::make_shared<FakeIpHelper>();
    c.fail();
    auto iface = make();
    expectStep(open(*iface), c.step, c.pattern);
    EXPECT_EQ(driver->log->events(), c.events);
    // Closed for good: the next open creates nothing.
    expectStep(open(*iface), "create", "create: context canceled");
    EXPECT_EQ(driver->log->events(), c.events);
  }
}

TEST_F(WintunInterfaceTest, AnEndedContextCreatesNothing) {
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx.cancel();
  auto iface = make();
  expectStep(open(*iface, ctx), "create", "create: context canceled");
  EXPECT_TRUE(driver->log->events().empty());
  EXPECT_EQ(iface->tun(), nullptr);
}

TEST_F(WintunInterfaceTest, CloseWaitsForASlowCreationAndLeavesNoAdapter) {
  base::Event started, release;
  driver->onCreate = [started, release] {
    started.raise();
    release.blockingWait();
  };
  auto iface = make();
  base::Error opened;
  std::thread opener([&] { opened = open(*iface); });
  ASSERT_TRUE(started.blockingWaitFor(kBound));
  std::atomic<bool> released{false};
  bool closedAfterRelease = false;
  base::Event closing;
  std::thread closer([&] {
    closing.raise();
    iface->close();
    closedAfterRelease = released.load();
  });
  ASSERT_TRUE(closing.blockingWaitFor(kBound));
  released = true;
  release.raise();
  opener.join();
  closer.join();
  EXPECT_TRUE(closedAfterRelease);
  // The close lands before "address", before "up" or after the open: the
  // open then fails at that step or succeeds, and no adapter remains.
  EXPECT_EQ(driver->log->events(),
            (std::vector<std::string>{"create 1", "close 1 begins", "close 1"}));
  if (opened) {
    ASSERT_NE(opened.as<StepError>(), nullptr);
    EXPECT_TRUE(std::regex_match(opened.text(), std::regex("(address|up): context canceled")))
        << opened.text();
  }
}

TEST_F(WintunInterfaceTest, ACreationPastItsLimitOrCancelledIsClosedWhenItEnds) {
  struct Case {
    std::string name;
    milliseconds limit;
    bool cancel;
    std::string pattern;
  };
  const Case cases[] = {
      {"limit", milliseconds(30), false, R"(create: tun\.CreateTUN timeout \d+ ms)"},
      {"cancel", std::chrono::seconds(10), true, R"(create: tun\.CreateTUN canceled \d+ ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver = std::make_shared<FakeDriver>();
    queue->create = c.limit;
    auto ctx = base::Context::withCancel(base::Context::background());
    base::Event release;
    driver->onCreate = [release, ctx, cancel = c.cancel] {
      if (cancel) ctx.cancel();
      release.blockingWait();
    };
    auto iface = make();
    expectStep(open(*iface, ctx), "create", c.pattern);
    EXPECT_EQ(iface->tun(), nullptr);
    release.raise();
    EXPECT_TRUE(driver->log->waitFor({"create 1", "close 1 begins", "close 1"}));
    EXPECT_TRUE(
        diagnosed("net: create: tun.CreateTUN " + std::string(c.cancel ? "canceled" : "timeout")));
  }
}

// The cancel lands while the driver returns its device: whichever of the
// step and the creation task sees the device last closes it.
TEST_F(WintunInterfaceTest, ADeviceMadeAsTheWaitFailsIsClosed) {
  for (int round = 0; round < 20; ++round) {
    driver = std::make_shared<FakeDriver>();
    auto ctx = base::Context::withCancel(base::Context::background());
    driver->onCreate = [ctx] { ctx.cancel(); };
    auto iface = make();
    // The creation's result may also win the race, and "address" then finds
    // the context ended.
    base::Error err = open(*iface, ctx);
    ASSERT_TRUE(err);
    ASSERT_NE(err.as<StepError>(), nullptr);
    EXPECT_TRUE(std::regex_match(
        err.text(),
        std::regex(R"(create: tun\.CreateTUN canceled \d+ ms|address: context canceled)")))
        << err.text();
    EXPECT_TRUE(driver->log->waitFor({"create 1", "close 1 begins", "close 1"}));
  }
}

TEST_F(WintunInterfaceTest, ACloseThatOutlivesItsLimitHoldsBackTheNextCreation) {
  queue->remove = milliseconds(30);
  queue->create = milliseconds(30);
  base::Event releaseClose;
  std::atomic<bool> blockClose{true};
  driver->onClose = [releaseClose, &blockClose] {
    if (blockClose.exchange(false)) releaseClose.blockingWait();
  };
  auto first = make();
  ASSERT_FALSE(open(*first));
  first->close();  // returns at its limit; the adapter's close still runs
  EXPECT_TRUE(diagnosed("net: close: tun.Close timeout "));
  EXPECT_EQ(driver->log->events(), (std::vector<std::string>{"create 1", "close 1 begins"}));

  // Queued behind that close, the next creation runs out of time.
  auto second = make();
  expectStep(open(*second), "create", R"(create: tun\.CreateTUN timeout \d+ ms)");
  EXPECT_EQ(driver->log->events(), (std::vector<std::string>{"create 1", "close 1 begins"}));

  releaseClose.raise();
  EXPECT_TRUE(driver->log->waitFor(
      {"create 1", "close 1 begins", "close 1", "create 2", "close 2 begins", "close 2"}));

  queue->create = std::chrono::seconds(10);
  auto third = make();
  EXPECT_FALSE(open(*third));
  third->close();
  EXPECT_EQ(driver->log->events().back(), "close 3");
}

TEST(RemoveDriverTest, TheInUseCodeMeansTheDriverHasAnAdapter) {
  struct Case {
    base::Error deleteError;
    bool wantError;
    bool wantBusy;
  };
  const base::Error denied = reason::systemError(5, "access denied");
  const Case cases[] = {
      {base::Error(), false, false},
      {reason::systemError(kDriverInUseCode, "in use"), true, true},
      {base::Error::wrap("WintunDeleteDriver: ", reason::systemError(kDriverInUseCode, "in use")),
       true, true},
      {denied, true, false},
      {base::Error("no code at all"), true, false},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.deleteError = c.deleteError;
    base::Error err = removeDriver(driver);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << c.deleteError.text();
    EXPECT_EQ(err.is(driverHasAdapterError()), c.wantBusy) << c.deleteError.text();
    if (c.wantBusy) {
      EXPECT_EQ(err.text(), "the driver has an adapter");
    } else if (c.wantError) {
      EXPECT_TRUE(err.is(c.deleteError));
    }
  }
}

TEST(DriverLogTest, LinesCarryThePrefixAndTheDateAndTimeAsSet) {
  setDriverLog("brisel: wintun: ", false);
  EXPECT_EQ(driverLogLine("Removing driver"), "brisel: wintun: Removing driver\n");
  EXPECT_EQ(driverLogLine("ends with its own line feed\n"),
            "brisel: wintun: ends with its own line feed\n");
  setDriverLog("", true);
  EXPECT_TRUE(std::regex_match(driverLogLine("Creating adapter"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Creating adapter\n)")))
      << driverLogLine("Creating adapter");
}

}  // namespace
}  // namespace sys
