// launcher: starts the host application under its JavaScript runtime, both
// found beside the launcher's own folder, and ends with the runtime's exit
// code (or a Windows error code when it could not be started). It shows
// nothing: a GUI-subsystem program that opens no window, and the runtime gets
// no console window either.
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/launch.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

DWORD run() {
  std::vector<wchar_t> own(launcher::kPathCapacity);
  const DWORD length = GetModuleFileNameW(nullptr, own.data(), launcher::kPathCapacity);
  if (length == 0) return GetLastError();
  if (length >= launcher::kPathCapacity) return launcher::kInsufficientBuffer;

  const auto paths = launcher::installPaths(
      std::u16string_view(reinterpret_cast<const char16_t*>(own.data()), length));
  if (!paths) return launcher::kBadPathName;

  const std::u16string_view tail =
      launcher::commandTail(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::u16string line = launcher::childCommandLine(*paths, tail);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(wide(paths->runtime), reinterpret_cast<wchar_t*>(line.data()), nullptr,
                      nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &startup, &child)) {
    return GetLastError();
  }
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child.hProcess, &code)) code = 0;
  CloseHandle(child.hProcess);
  return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { ExitProcess(run()); }
