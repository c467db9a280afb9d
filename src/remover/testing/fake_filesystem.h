// An in-memory file system with Windows' deletion rules, for the remover's
// tests: read-only objects and non-empty directories refuse deletion, objects
// held by "another process" refuse to open, and faults can be injected per
// object and per operation.
//
// Links are pessimistic: listing a link's handle, or opening a child through
// it, reaches the link's target, as following the link would. A remover that
// ever enters a link therefore damages the target, and the tests see it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remover/filesystem.h"

namespace remover {

class FakeFileSystem : public FileSystem {
 public:
  // An injected failure: `code` for the next `times` calls (-1: every call).
  struct Fault {
    uint32_t code = 0;
    int times = -1;
  };

  struct Node {
    uint32_t attributes = 0;
    Node* parent = nullptr;
    std::vector<std::pair<std::u16string, Node*>> children;  // in listing order
    Node* target = nullptr;                                  // a link's target
    // An open fault of kFileNotFound also takes the node away, as if it
    // vanished between listing and opening.
    Fault openFault, listFault, attributesFault, markFault;
    int timesReached = 0;  // operations that reached this node
  };

  FakeFileSystem();

  // Builders; parents must exist. `path` is like u"C:\\a\\b".
  Node& addDirectory(const std::u16string& path);
  Node& addFile(const std::u16string& path);
  // A directory link (junction) or file link to the existing `target`.
  Node& addLink(const std::u16string& path, const std::u16string& target, bool directory);
  // A child with a name no real system would list (it is not reachable by path).
  Node& addOddChild(Node& dir, const std::u16string& name);

  Node* find(const std::u16string& path);
  bool exists(const std::u16string& path) { return find(path) != nullptr; }
  size_t openHandles() const { return handles_.size(); }

  // Children returned per listing call.
  size_t blockSize = 3;
  // Every listing call: the node listed and whether it restarted.
  std::vector<std::pair<const Node*, bool>> listCalls;
  // Every child open: its name and mode.
  std::vector<std::pair<std::u16string, OpenMode>> childOpens;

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
  struct Open {
    Node* node;
    OpenMode mode;
    size_t cursor = 0;  // listing position, "." and ".." included
    bool deletePending = false;
  };

  Node& add(const std::u16string& path, uint32_t attributes);
  Node* childOf(Node* dir, const std::u16string& name);
  Open* get(Handle h);
  Handle newHandle(Node* node, const OpenMode& mode);
  // Where a directory operation on `node` lands: a link's target, as if followed.
  static Node* followed(Node* node) { return node->target ? node->target : node; }
  static uint32_t take(Fault& fault);
  uint32_t opened(Node* node, const OpenMode& mode, Handle& out);
  void detach(Node* node);

  std::vector<std::unique_ptr<Node>> nodes_;  // flat, so deep trees free without recursion
  Node* root_;
  std::map<Handle, Open> handles_;
  Handle nextHandle_ = 1;
};

}  // namespace remover
