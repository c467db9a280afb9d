// The remover's command line: a process id and an absolute drive path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace remover {

struct Request {
  uint32_t pid = 0;
  std::u16string path;  // without trailing backslashes, e.g. C:\Data\App
};

// `args` as split by the system, the program's name first. None when there
// are not exactly two arguments or one breaks its rule.
std::optional<Request> parseArguments(const std::vector<std::u16string>& args);

// The path in the extended-length form that the deletion opens.
std::u16string extendedPath(const std::u16string& path);

}  // namespace remover
