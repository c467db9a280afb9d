#include "remover/remove.h"

#include <utility>
#include <vector>

namespace remover {
namespace {

// The result of one attempt: the last error recorded, and whether it may be
// retried. Once an error that cannot be retried is seen, later ones do not
// make the attempt retriable again.
class Outcome {
 public:
  void record(uint32_t code) {
    // What is already gone need not be deleted.
    if (code == 0 || code == kFileNotFound || code == kPathNotFound) return;
    code_ = code;
    if (code != kAccessDenied && code != kSharingViolation && code != kDirNotEmpty) retry_ = false;
  }
  uint32_t code() const { return code_; }
  bool retryAllowed() const { return retry_; }

 private:
  uint32_t code_ = 0;
  bool retry_ = true;
};

bool validName(const std::u16string& name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find_first_of(u"\\/:") == std::u16string::npos;
}

// Deletes one opened object and, if it is a directory to descend into, its
// children first. Depth first with an explicit stack, so a deep tree costs
// heap memory rather than the thread's stack. One handle stays open per level.
class Deleter {
 public:
  Deleter(FileSystem& fs, Outcome& outcome) : fs_(fs), outcome_(outcome) {}

  void run(FileSystem::Handle h, bool descend) {
    enter(h, descend);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.children.size()) {
        const FileSystem::Handle done = top.handle;
        const uint32_t attributes = top.attributes;
        stack_.pop_back();
        finish(done, attributes);
        continue;
      }
      const Entry child = std::move(top.children[top.next++]);
      openChild(top.handle, child);  // may push a frame: `top` is not used after this
    }
  }

 private:
  struct Frame {
    FileSystem::Handle handle;
    uint32_t attributes;
    std::vector<Entry> children;
    size_t next = 0;
  };

  // Reads the object's attributes; a directory to descend into gets a frame
  // with its children, anything else is deleted at once.
  void enter(FileSystem::Handle h, bool descend) {
    uint32_t attributes = 0;
    if (const uint32_t err = fs_.attributes(h, attributes)) {
      outcome_.record(err);
      fs_.close(h);
      return;
    }
    if (descend && isPlainDirectory(attributes)) {
      stack_.push_back(Frame{h, attributes, listChildren(h)});
      return;
    }
    finish(h, attributes);
  }

  // The whole listing before anything is deleted; none at all if it fails.
  std::vector<Entry> listChildren(FileSystem::Handle dir) {
    std::vector<Entry> block, children;
    for (bool restart = true;; restart = false) {
      block.clear();
      const uint32_t err = fs_.list(dir, restart, block);
      if (err == kNoMoreFiles || (err == 0 && block.empty())) break;
      if (err) {
        outcome_.record(err);
        return {};
      }
      for (Entry& e : block) {
        if (e.name != u"." && e.name != u"..") children.push_back(std::move(e));
      }
    }
    return children;
  }

  void openChild(FileSystem::Handle dir, const Entry& child) {
    // The name goes to the system as a relative name: nothing that could make
    // it a path or a stream.
    if (!validName(child.name)) {
      outcome_.record(kInvalidName);
      return;
    }
    const bool plainDirectory = isPlainDirectory(child.attributes);
    const OpenMode mode{.writeAttributes = (child.attributes & kReadOnly) != 0,
                        .listDirectory = plainDirectory,
                        .shareDelete = !plainDirectory};
    FileSystem::Handle h = 0;
    if (const uint32_t err = fs_.openChild(dir, child.name, mode, h)) {
      outcome_.record(err);
      return;
    }
    enter(h, plainDirectory);
  }

  void finish(FileSystem::Handle h, uint32_t attributes) {
    // A failure to clear read-only shows up as the marking's failure.
    if (attributes & kReadOnly) fs_.setAttributes(h, kNormal);
    outcome_.record(fs_.markForDeletion(h));
    fs_.close(h);
  }

  FileSystem& fs_;
  Outcome& outcome_;
  std::vector<Frame> stack_;
};

}  // namespace

uint32_t removeTree(FileSystem& fs, const std::u16string& path, const Pause& pause) {
  Outcome outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) pause(kRetryPause);
    outcome = Outcome();
    FileSystem::Handle h = 0;
    if (const uint32_t err = fs.openPath(path, h)) {
      outcome.record(err);
    } else {
      Deleter(fs, outcome).run(h, true);
    }
    if (outcome.code() == 0 || !outcome.retryAllowed()) break;
  }
  return outcome.code();
}

}  // namespace remover
