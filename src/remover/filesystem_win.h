// The file-system interface on Windows' own calls: Win32 where it has the
// call, the native API for opening relative to a directory handle and for
// listing.
#pragma once

#include <cstdint>
#include <memory>

#include "remover/filesystem.h"

namespace remover {

class WinFileSystem : public FileSystem {
 public:
  WinFileSystem();
  ~WinFileSystem() override;

  // FileSystem
  uint32_t openPath(const std::u16string& path, Handle& out) override;
  uint32_t openChild(Handle dir, const std::u16string& name, const OpenMode& mode,
                     Handle& out) override;
  uint32_t list(Handle dir, bool restart, std::vector<Entry>& out) override;
  uint32_t attributes(Handle h, uint32_t& out) override;
  uint32_t setAttributes(Handle h, uint32_t attributes) override;
  uint32_t markForDeletion(Handle h) override;
  void close(Handle h) override;

 private:
  std::unique_ptr<uint64_t[]> block_;  // one listing block, 8-byte aligned
};

}  // namespace remover
