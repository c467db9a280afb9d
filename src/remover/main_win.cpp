// remover <process id> <path>: waits for the process to end, then deletes the
// folder tree (or file) at the path. It reports only through its exit code:
// 0 when the path is gone, 160 for bad arguments, 1460 when the process is
// still running after the wait, else a Windows error code.
// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <string>
#include <vector>

#include "remover/args.h"
#include "remover/filesystem_win.h"
#include "remover/remove.h"

namespace {

constexpr DWORD kWaitMilliseconds = 30000;

DWORD run() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return GetLastError();
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  LocalFree(argv);

  const auto request = remover::parseArguments(args);
  if (!request) return remover::kBadArguments;

  // A process that cannot be opened has ended already (or never was).
  if (const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, request->pid)) {
    const DWORD waited = WaitForSingleObject(process, kWaitMilliseconds);
    const DWORD error = waited == WAIT_FAILED ? GetLastError() : 0;
    CloseHandle(process);
    if (waited == WAIT_TIMEOUT) return remover::kTimeout;
    if (waited == WAIT_FAILED) return error;
  }

  remover::WinFileSystem fs;
  return remover::removeTree(fs, remover::extendedPath(request->path),
                             [](std::chrono::milliseconds ms) { Sleep(ms.count()); });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { ExitProcess(run()); }
