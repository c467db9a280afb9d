// Deleting a folder tree (or a single file) that may still be in use: every
// object is opened without following reparse points and deleted through its
// handle, children first; locked objects are retried for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "remover/filesystem.h"

namespace remover {

constexpr int kAttempts = 20;
constexpr std::chrono::milliseconds kRetryPause{500};

// Longest name a child may have (a native name holds at most this many UTF-16 units).
constexpr size_t kMaxNameLength = 32767;

using Pause = std::function<void(std::chrono::milliseconds)>;

// Deletes the object at `path` and, for a directory, everything in it; links
// inside are deleted as links and never entered. Returns 0 when it is gone
// (or never existed), else the Windows error code of the last failure of the
// last attempt. `pause` waits between attempts.
uint32_t removeTree(FileSystem& fs, const std::u16string& path, const Pause& pause);

}  // namespace remover
