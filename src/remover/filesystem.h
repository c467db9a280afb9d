// The few file-system operations the remover needs, in Windows' terms: a
// handle-based interface so that the deletion logic runs against the real
// system (filesystem_win.cpp) or an in-memory fake in tests. Every operation
// returns a Windows error code, 0 for success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remover {

// Windows error codes the remover meets or ends with.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBadArguments = 160;
constexpr uint32_t kTimeout = 1460;

// File attribute bits.
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kNormal = 0x80;
constexpr uint32_t kReparsePoint = 0x400;

// A directory that is no link: the only kind the remover lists and descends into.
inline bool isPlainDirectory(uint32_t attributes) {
  return (attributes & kDirectory) && !(attributes & kReparsePoint);
}

// One record of a directory listing.
struct Entry {
  std::u16string name;
  uint32_t attributes = 0;
};

// How a child is opened (always without following a reparse point, with
// backup intent, for synchronous use, with the rights to delete, synchronise
// and read attributes).
struct OpenMode {
  bool writeAttributes = false;  // to clear a read-only attribute
  bool listDirectory = false;    // to list a directory's children
  bool shareDelete = false;      // let others delete while it is open
};

class FileSystem {
 public:
  using Handle = uintptr_t;

  virtual ~FileSystem() = default;

  // Opens an existing object by its full path without following a reparse
  // point: rights to delete, synchronise, read and write attributes and list
  // a directory, sharing read and write.
  virtual uint32_t openPath(const std::u16string& path, Handle& out) = 0;

  // Opens the child `name` of the directory `dir`, relative to that handle.
  virtual uint32_t openChild(Handle dir, const std::u16string& name, const OpenMode& mode,
                             Handle& out) = 0;

  // Appends the next block of `dir`'s listing to `out` ("." and ".." as the
  // system reports them); `restart` starts from the beginning. kNoMoreFiles
  // once the listing is exhausted.
  virtual uint32_t list(Handle dir, bool restart, std::vector<Entry>& out) = 0;

  virtual uint32_t attributes(Handle h, uint32_t& out) = 0;

  // Sets the attributes and leaves all four times unchanged.
  virtual uint32_t setAttributes(Handle h, uint32_t attributes) = 0;

  // Marks the object to be deleted when its handle is closed.
  virtual uint32_t markForDeletion(Handle h) = 0;

  virtual void close(Handle h) = 0;
};

}  // namespace remover
