#include "remover/testing/fake_filesystem.h"

#include <algorithm>
#include <stdexcept>

namespace remover {
namespace {

constexpr uint32_t kArchive = 0x20;  // what new files have
constexpr uint32_t kDirectoryInvalid = 267;

std::vector<std::u16string> split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(u'\\', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

FakeFileSystem::FakeFileSystem() {
  nodes_.push_back(std::make_unique<Node>());
  root_ = nodes_.back().get();
  root_->attributes = kDirectory;
}

FakeFileSystem::Node* FakeFileSystem::childOf(Node* dir, const std::u16string& name) {
  for (auto& [n, child] : dir->children) {
    if (n == name) return child;
  }
  return nullptr;
}

FakeFileSystem::Node* FakeFileSystem::find(const std::u16string& path) {
  Node* node = root_;
  for (const auto& part : split(path)) {
    node = childOf(node, part);
    if (!node) return nullptr;
  }
  return node;
}

FakeFileSystem::Node& FakeFileSystem::add(const std::u16string& path, uint32_t attributes) {
  const size_t slash = path.rfind(u'\\');
  Node* parent = slash == std::u16string::npos ? root_ : find(path.substr(0, slash));
  if (!parent) throw std::logic_error("fake file system: no parent");
  Node& node = addOddChild(*parent, path.substr(slash + 1));
  node.attributes = attributes;
  return node;
}

FakeFileSystem::Node& FakeFileSystem::addOddChild(Node& dir, const std::u16string& name) {
  nodes_.push_back(std::make_unique<Node>());
  Node* node = nodes_.back().get();
  node->parent = &dir;
  dir.children.emplace_back(name, node);
  return *node;
}

FakeFileSystem::Node& FakeFileSystem::addDirectory(const std::u16string& path) {
  return add(path, kDirectory);
}

FakeFileSystem::Node& FakeFileSystem::addFile(const std::u16string& path) {
  return add(path, kArchive);
}

FakeFileSystem::Node& FakeFileSystem::addLink(const std::u16string& path,
                                              const std::u16string& target, bool directory) {
  Node* to = find(target);
  if (!to) throw std::logic_error("fake file system: no link target");
  Node& n = add(path, kReparsePoint | (directory ? kDirectory : kArchive));
  n.target = to;
  return n;
}

uint32_t FakeFileSystem::take(Fault& fault) {
  if (fault.code == 0 || fault.times == 0) return 0;
  if (fault.times > 0) --fault.times;
  return fault.code;
}

FakeFileSystem::Open* FakeFileSystem::get(Handle h) {
  const auto it = handles_.find(h);
  if (it == handles_.end()) throw std::logic_error("fake file system: bad handle");
  return &it->second;
}

FakeFileSystem::Handle FakeFileSystem::newHandle(Node* node, const OpenMode& mode) {
  handles_.emplace(nextHandle_, Open{node, mode});
  return nextHandle_++;
}

uint32_t FakeFileSystem::opened(Node* node, const OpenMode& mode, Handle& out) {
  ++node->timesReached;
  if (const uint32_t err = take(node->openFault)) {
    if (err == kFileNotFound) detach(node);  // it went away since it was listed
    return err;
  }
  out = newHandle(node, mode);
  return 0;
}

uint32_t FakeFileSystem::openPath(const std::u16string& path, Handle& out) {
  const std::u16string prefix = u"\\\\?\\";
  if (path.rfind(prefix, 0) != 0) return kPathNotFound;  // the remover always uses the long form
  const std::u16string rest = path.substr(prefix.size());
  const size_t slash = rest.rfind(u'\\');
  if (slash == std::u16string::npos || !find(rest.substr(0, slash))) return kPathNotFound;
  Node* node = find(rest);
  if (!node) return kFileNotFound;
  return opened(node, OpenMode{.writeAttributes = true, .listDirectory = true}, out);
}

uint32_t FakeFileSystem::openChild(Handle dir, const std::u16string& name, const OpenMode& mode,
                                   Handle& out) {
  childOpens.emplace_back(name, mode);
  Node* parent = followed(get(dir)->node);
  ++parent->timesReached;
  Node* node = childOf(parent, name);
  if (!node) return kFileNotFound;
  return opened(node, mode, out);
}

uint32_t FakeFileSystem::list(Handle dir, bool restart, std::vector<Entry>& out) {
  Open* open = get(dir);
  listCalls.emplace_back(open->node, restart);
  if (!open->mode.listDirectory) return kAccessDenied;
  Node* node = followed(open->node);
  ++node->timesReached;
  if (!(node->attributes & kDirectory)) return kDirectoryInvalid;
  if (const uint32_t err = take(node->listFault)) return err;
  if (restart) open->cursor = 0;
  const size_t total = node->children.size() + 2;
  if (open->cursor >= total) return kNoMoreFiles;
  for (size_t n = 0; n < blockSize && open->cursor < total; ++n, ++open->cursor) {
    if (open->cursor < 2) {
      out.push_back({open->cursor == 0 ? u"." : u"..", kDirectory});
    } else {
      const auto& [name, child] = node->children[open->cursor - 2];
      out.push_back({name, child->attributes});
    }
  }
  return 0;
}

uint32_t FakeFileSystem::attributes(Handle h, uint32_t& out) {
  Node* node = get(h)->node;
  if (const uint32_t err = take(node->attributesFault)) return err;
  out = node->attributes;
  return 0;
}

uint32_t FakeFileSystem::setAttributes(Handle h, uint32_t attributes) {
  Open* open = get(h);
  if (!open->mode.writeAttributes) return kAccessDenied;
  // "Normal" means no other attribute; what kind of object it is stays.
  const uint32_t kind = open->node->attributes & (kDirectory | kReparsePoint);
  open->node->attributes = kind | (attributes & ~kNormal);
  return 0;
}

uint32_t FakeFileSystem::markForDeletion(Handle h) {
  Open* open = get(h);
  Node* node = open->node;
  if (const uint32_t err = take(node->markFault)) return err;
  if (node->attributes & kReadOnly) return kAccessDenied;
  if (isPlainDirectory(node->attributes) && !node->children.empty()) return kDirNotEmpty;
  open->deletePending = true;
  return 0;
}

void FakeFileSystem::close(Handle h) {
  const Open open = *get(h);
  handles_.erase(h);
  // Deleting a link removes the link alone.
  if (open.deletePending) detach(open.node);
}

void FakeFileSystem::detach(Node* node) {
  auto& siblings = node->parent->children;
  const auto it = std::find_if(siblings.begin(), siblings.end(),
                               [&](const auto& c) { return c.second == node; });
  if (it != siblings.end()) siblings.erase(it);
}

}  // namespace remover
