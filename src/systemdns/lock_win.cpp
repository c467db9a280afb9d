// The system-wide DNS lock. A Windows mutex belongs to the thread that took
// it and only that thread may release it, so one thread per lock creates,
// takes, releases and closes it, and lives exactly as long as it is held.
// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on

#include <future>
#include <thread>

#include "reason/errors.h"
#include "reason/trace.h"
#include "systemdns/win_platform.h"

namespace systemdns {

namespace {

constexpr wchar_t kMutexName[] = L"Global\\OrnaNetDNS";
constexpr std::chrono::milliseconds kNoLimit{0};

base::Error lastError(const char* call) {
  const DWORD code = GetLastError();
  return reason::systemError(code, std::string(call) + ": Windows error " + std::to_string(code));
}

// Between the caller and the lock's thread.
struct LockTask {
  std::promise<base::Error> taken;  // the first report: taken, busy or failed
  base::Event unlock;               // raised by the unlock procedure
  base::Event unlocked;             // raised by the thread once released
};

void runLock(const std::shared_ptr<LockTask>& task) {
  reason::Trace trace("cleanup");
  const auto bg = base::Context::background();
  HANDLE mutex = nullptr;
  auto err = trace.call(bg, "CreateMutex", kNoLimit, [&](const base::Context&) -> base::Error {
    mutex = CreateMutexW(nullptr, FALSE, kMutexName);  // opens an existing one
    return mutex ? base::Error() : lastError("CreateMutexW");
  });
  if (err) {
    task->taken.set_value(base::Error::wrap("cleanup: ", trace.err()));
    return;
  }
  bool held = false;
  err = trace.call(bg, "WaitForSingleObject", kNoLimit, [&](const base::Context&) -> base::Error {
    switch (WaitForSingleObject(mutex, 0)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // a former owner died holding it
        return {};
      case WAIT_TIMEOUT:
        held = true;
        return reason::refused("held");
      default:
        return lastError("WaitForSingleObject");
    }
  });
  if (err) {
    CloseHandle(mutex);
    task->taken.set_value(held ? base::Error::withCause("busy: " + trace.err().text(), busyError())
                               : base::Error::wrap("cleanup: ", trace.err()));
    return;
  }
  task->taken.set_value({});
  task->unlock.blockingWait();
  ReleaseMutex(mutex);
  task->unlocked.raise();
  CloseHandle(mutex);
}

}  // namespace

base::Result<Platform::Procedure> lockDNS() {
  auto task = std::make_shared<LockTask>();
  auto first = task->taken.get_future();
  std::thread([task] { runLock(task); }).detach();
  if (auto err = first.get()) return err;
  return Platform::Procedure([task] {
    task->unlock.raise();
    task->unlocked.blockingWait();
  });
}

}  // namespace systemdns
