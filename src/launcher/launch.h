// What the launcher derives from its own path and command line, as text only:
// no normalisation and no look at the file system. UTF-16 throughout, as
// Windows hands it over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Windows error codes the launcher ends with itself.
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kBadPathName = 161;

// Room for the launcher's own path, in UTF-16 units.
constexpr uint32_t kPathCapacity = 32768;

struct Paths {
  std::u16string runtime;  // the JavaScript runtime's executable
  std::u16string script;   // the host application's start script
};

// The runtime and script paths of the installation that holds `ownPath`
// (installation\bin\launcher.exe); none when the path has too few backslashes
// to name an installation folder.
std::optional<Paths> installPaths(std::u16string_view ownPath);

// The command line without the program's own name and the blanks after it,
// exactly as written.
std::u16string_view commandTail(std::u16string_view commandLine);

// The runtime's command line: both paths quoted, then the tail as given.
std::u16string childCommandLine(const Paths& paths, std::u16string_view tail);

}  // namespace launcher
