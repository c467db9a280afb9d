// Stand-in for the JavaScript runtime in the launcher's tests under Wine.
//
// Started by the launcher (as node\node.exe): writes what it was given to the
// file named by BRISEL_TEST_RECORD, one "key=value" line each, and exits with
// the code in BRISEL_TEST_EXIT (0 when unset).
//
// fake_runtime --spawn <application> <command line>: starts the application
// with exactly that command line, handing it an inheritable handle whose
// value is put in BRISEL_TEST_PROBE, waits, and prints "exit=<code>" (or
// "error=<code>" when it cannot be started).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(n - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

int record() {
  wchar_t module[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  module[n < MAX_PATH * 4 ? n : 0] = L'\0';

  // A handle the starter made inheritable must not have come through.
  bool inherited = false;
  const std::wstring probe = env(L"BRISEL_TEST_PROBE");
  if (!probe.empty()) {
    DWORD flags = 0;
    const auto h =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(probe.c_str(), nullptr, 10)));
    inherited = GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT);
  }

  FILE* out = _wfopen(env(L"BRISEL_TEST_RECORD").c_str(), L"wb");
  if (!out) return 90;
  std::fprintf(out, "cmdline=%s\nmodule=%s\ninherited=%d\n", utf8(GetCommandLineW()).c_str(),
               utf8(module).c_str(), inherited ? 1 : 0);
  std::fclose(out);
  const std::wstring code = env(L"BRISEL_TEST_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstoul(code.c_str(), nullptr, 10));
}

int spawn(const wchar_t* application, const wchar_t* commandLine) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE probe = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  SetEnvironmentVariableW(
      L"BRISEL_TEST_PROBE",
      std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(probe))).c_str());

  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(application, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child)) {
    std::printf("error=%lu\n", GetLastError());
    return 0;
  }
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(probe);
  std::printf("exit=%lu\n", code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"--spawn") == 0) return spawn(argv[2], argv[3]);
  return record();
}
