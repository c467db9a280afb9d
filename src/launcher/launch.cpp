#include "launcher/launch.h"

namespace launcher {

std::optional<Paths> installPaths(std::u16string_view ownPath) {
  const size_t name = ownPath.rfind(u'\\');
  if (name == std::u16string_view::npos || name == 0) return std::nullopt;
  const std::u16string_view folder = ownPath.substr(0, name);
  const size_t parent = folder.rfind(u'\\');
  if (parent == std::u16string_view::npos) return std::nullopt;
  const std::u16string install(folder.substr(0, parent));
  return Paths{install + u"\\node\\node.exe", install + u"\\app\\packages\\kivo\\bin\\kivo.js"};
}

std::u16string_view commandTail(std::u16string_view commandLine) {
  size_t i = 0;
  const size_t n = commandLine.size();
  if (n > 0 && commandLine[0] == u'"') {
    i = 1;
    while (i < n && commandLine[i] != u'"') ++i;
    if (i < n) ++i;  // past the closing quote
  } else {
    while (i < n && commandLine[i] != u' ' && commandLine[i] != u'\t') ++i;
  }
  while (i < n && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
  return commandLine.substr(i);
}

std::u16string childCommandLine(const Paths& paths, std::u16string_view tail) {
  std::u16string line;
  line.reserve(paths.runtime.size() + paths.script.size() + tail.size() + 6);
  line += u'"';
  line += paths.runtime;
  line += u"\" \"";
  line += paths.script;
  line += u"\" ";
  line += tail;
  return line;
}

}  // namespace launcher
