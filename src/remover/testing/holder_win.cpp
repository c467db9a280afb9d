// Helper for the remover's tests under Wine.
//
//   holder wait <pid file> <release file> <max ms> [<report file> <path>]
//       writes its process id to the pid file, then lives until the release
//       file exists or the time is up; at the end it writes "present=1" to the
//       report file if the path still exists then, "present=0" if not.
//   holder hold <file> <pid file> <release file> <max ms>
//       the same, holding <file> open without delete sharing meanwhile.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool writeText(const wchar_t* path, const std::string& text) {
  // Written beside and renamed, so a reader never sees half a file.
  const std::wstring partial = std::wstring(path) + L".partial";
  FILE* f = _wfopen(partial.c_str(), L"wb");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return MoveFileExW(partial.c_str(), path, MOVEFILE_REPLACE_EXISTING);
}

int live(const wchar_t* pidFile, const wchar_t* releaseFile, const wchar_t* maxMs) {
  if (!writeText(pidFile, std::to_string(GetCurrentProcessId()))) return 91;
  const ULONGLONG end = GetTickCount64() + std::wcstoull(maxMs, nullptr, 10);
  while (!exists(releaseFile) && GetTickCount64() < end) Sleep(20);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"wait" && (argc == 5 || argc == 7)) {
    const int rc = live(argv[2], argv[3], argv[4]);
    if (argc == 7 && !writeText(argv[5], exists(argv[6]) ? "present=1" : "present=0")) return 92;
    return rc;
  }
  if (mode == L"hold" && argc == 6) {
    const HANDLE h = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 93;
    const int rc = live(argv[3], argv[4], argv[5]);
    CloseHandle(h);
    return rc;
  }
  std::fputs("usage: holder wait|hold ...\n", stderr);
  return 2;
}
