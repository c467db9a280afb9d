#include "remover/filesystem_win.h"

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#include <cstddef>

// mingw-w64 declares this only in its driver headers, which do not mix with
// windows.h; the signature is the documented one.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace remover {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

constexpr ULONG kBlockBytes = 65536;
constexpr uint32_t kInvalidData = 13;

HANDLE handle(FileSystem::Handle h) { return reinterpret_cast<HANDLE>(h); }
FileSystem::Handle value(HANDLE h) { return reinterpret_cast<FileSystem::Handle>(h); }

uint32_t lastError(BOOL ok) { return ok ? 0 : GetLastError(); }

}  // namespace

WinFileSystem::WinFileSystem() : block_(new uint64_t[kBlockBytes / sizeof(uint64_t)]) {}
WinFileSystem::~WinFileSystem() = default;

uint32_t WinFileSystem::openPath(const std::u16string& path, Handle& out) {
  const HANDLE h = CreateFileW(
      reinterpret_cast<const wchar_t*>(path.c_str()),
      DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  out = value(h);
  return 0;
}

uint32_t WinFileSystem::openChild(Handle dir, const std::u16string& name, const OpenMode& mode,
                                  Handle& out) {
  // The caller keeps names within what a UNICODE_STRING can hold.
  UNICODE_STRING text;
  text.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(name.data()));
  text.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, 0, handle(dir), nullptr);

  ACCESS_MASK access = DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  if (mode.writeAttributes) access |= FILE_WRITE_ATTRIBUTES;
  if (mode.listDirectory) access |= FILE_LIST_DIRECTORY;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (mode.shareDelete) share |= FILE_SHARE_DELETE;

  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = NtCreateFile(
      &h, access, &object, &io, nullptr, 0, share, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
  out = value(h);
  return 0;
}

uint32_t WinFileSystem::list(Handle dir, bool restart, std::vector<Entry>& out) {
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtQueryDirectoryFile(handle(dir), nullptr, nullptr, nullptr, &io, block_.get(), kBlockBytes,
                           FileIdBothDirectoryInformation, FALSE, nullptr, restart);
  if (status == STATUS_NO_MORE_FILES) return kNoMoreFiles;
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);

  // Records chained by offsets; each is checked to lie within what was filled.
  const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get());
  const size_t filled = io.Information < kBlockBytes ? io.Information : kBlockBytes;
  constexpr size_t kNameAt = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
  for (size_t at = 0;;) {
    if (at + kNameAt > filled) return kInvalidData;
    const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(bytes + at);
    if (at + kNameAt + record->FileNameLength > filled) return kInvalidData;
    out.push_back({std::u16string(reinterpret_cast<const char16_t*>(record->FileName),
                                  record->FileNameLength / sizeof(char16_t)),
                   record->FileAttributes});
    if (record->NextEntryOffset == 0) break;
    at += record->NextEntryOffset;
  }
  return 0;
}

uint32_t WinFileSystem::attributes(Handle h, uint32_t& out) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle(h), FileAttributeTagInfo, &info, sizeof info)) {
    return GetLastError();
  }
  out = info.FileAttributes;
  return 0;
}

uint32_t WinFileSystem::setAttributes(Handle h, uint32_t attributes) {
  FILE_BASIC_INFO info{};  // zero times: left unchanged
  info.FileAttributes = attributes;
  return lastError(SetFileInformationByHandle(handle(h), FileBasicInfo, &info, sizeof info));
}

uint32_t WinFileSystem::markForDeletion(Handle h) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return lastError(SetFileInformationByHandle(handle(h), FileDispositionInfo, &info, sizeof info));
}

void WinFileSystem::close(Handle h) { CloseHandle(handle(h)); }

}  // namespace remover
