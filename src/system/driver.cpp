/*
 * Keeps the process's adapter queue and log format, each made on first use, and gives a refused
 * driver removal its fixed error. Setting the log format and building a line share one lock.
 */
#include "system/driver.h"

#include <ctime>
#include <mutex>

#include "reason/errors.h"

namespace sys {

namespace {

struct DriverLog {
  std::mutex mu;
  std::string prefix;
  bool dateAndTime = true;
};

DriverLog& driverLog() {
  static DriverLog log;
  return log;
}

}  // namespace

const std::shared_ptr<AdapterQueue>& adapterQueue() {
  // Leaked on purpose: the Order's tasks may still run while the process ends.
  static const auto* queue = new std::shared_ptr<AdapterQueue>(std::make_shared<AdapterQueue>());
  return *queue;
}

const base::Error& driverHasAdapterError() {
  static const base::Error err("the driver has an adapter");
  return err;
}

base::Error removeDriver(Driver& driver) {
  base::Error err = driver.deleteDriver();
  if (!err) return err;
  const auto* code = err.as<reason::SystemCode>();
  // An error that carries no system code gives null here and comes back unchanged.
  if (code && code->value == kDriverInUseCode) return driverHasAdapterError();
  return err;
}

void setDriverLog(std::string prefix, bool dateAndTime) {
  DriverLog& log = driverLog();
  std::lock_guard lock(log.mu);
  log.prefix = std::move(prefix);
  log.dateAndTime = dateAndTime;
}

std::string driverLogLine(std::string_view message) {
  DriverLog& log = driverLog();
  std::string line;
  bool dateAndTime;
  {
    // Prefix and flag are copied under one lock, so a line never mixes two settings; the
    // formatting then runs unlocked.
    std::lock_guard lock(log.mu);
    line = log.prefix;
    dateAndTime = log.dateAndTime;
  }
  if (dateAndTime) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line += stamp;
  }
  line += message;
  // back() needs a character: no prefix, no date and an empty message leave none, and give a lone
  // line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace sys
