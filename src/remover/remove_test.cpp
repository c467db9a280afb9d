#include "remover/remove.h"

#include <gtest/gtest.h>

#include "remover/testing/fake_filesystem.h"

namespace remover {
namespace {

using std::chrono::milliseconds;

// A tree under C:\Data\App with a link target outside it, deleted through the fake.
class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.addDirectory(u"C:");
    fs.addDirectory(u"C:\\Data");
    fs.addDirectory(u"C:\\Data\\App");
    fs.addDirectory(u"C:\\Elsewhere");
    fs.addFile(u"C:\\Elsewhere\\keep.txt");
    fs.addDirectory(u"C:\\Elsewhere\\sub");
    fs.addFile(u"C:\\Elsewhere\\sub\\keep2.txt");
  }

  uint32_t remove(const std::u16string& path = u"C:\\Data\\App") {
    return removeTree(fs, u"\\\\?\\" + path, [this](milliseconds ms) { pauses.push_back(ms); });
  }

  int attempts() const { return static_cast<int>(pauses.size()) + 1; }

  void expectElsewhereUntouched() {
    for (const auto* path : {u"C:\\Elsewhere", u"C:\\Elsewhere\\keep.txt", u"C:\\Elsewhere\\sub",
                             u"C:\\Elsewhere\\sub\\keep2.txt"}) {
      auto* node = fs.find(path);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->timesReached, 0) << "reached through a link";
    }
  }

  FakeFileSystem fs;
  std::vector<milliseconds> pauses;
};

TEST_F(RemoveTree, DeletesNestedTreeWithReadOnlyObjects) {
  fs.addDirectory(u"C:\\Data\\App\\a");
  fs.addDirectory(u"C:\\Data\\App\\a\\b");
  fs.addFile(u"C:\\Data\\App\\a\\b\\deep.txt");
  fs.addFile(u"C:\\Data\\App\\a\\ro.txt").attributes |= kReadOnly;
  fs.addDirectory(u"C:\\Data\\App\\rodir").attributes |= kReadOnly;
  fs.addFile(u"C:\\Data\\App\\rodir\\x");
  for (int i = 0; i < 20; ++i) fs.addFile(u"C:\\Data\\App\\f" + std::u16string(1, u'a' + i));

  EXPECT_EQ(remove(), 0u);
  EXPECT_FALSE(fs.exists(u"C:\\Data\\App"));
  EXPECT_TRUE(fs.exists(u"C:\\Data"));
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(fs.openHandles(), 0u);

  // Each listing is read in blocks: the first request restarts, the others continue.
  ASSERT_FALSE(fs.listCalls.empty());
  for (size_t i = 0; i < fs.listCalls.size(); ++i) {
    const bool first = i == 0 || fs.listCalls[i].first != fs.listCalls[i - 1].first;
    EXPECT_EQ(fs.listCalls[i].second, first) << "listing call " << i;
  }
}

TEST_F(RemoveTree, OpensChildrenWithTheRightsTheyNeed) {
  fs.addDirectory(u"C:\\Data\\App\\dir");
  fs.addFile(u"C:\\Data\\App\\ro").attributes |= kReadOnly;
  fs.addFile(u"C:\\Data\\App\\plain");
  fs.addLink(u"C:\\Data\\App\\junction", u"C:\\Elsewhere", true);

  EXPECT_EQ(remove(), 0u);
  struct Want {
    std::u16string name;
    OpenMode mode;
  };
  const Want wants[] = {
      {u"dir", {.writeAttributes = false, .listDirectory = true, .shareDelete = false}},
      {u"ro", {.writeAttributes = true, .listDirectory = false, .shareDelete = true}},
      {u"plain", {.writeAttributes = false, .listDirectory = false, .shareDelete = true}},
      {u"junction", {.writeAttributes = false, .listDirectory = false, .shareDelete = true}},
  };
  ASSERT_EQ(fs.childOpens.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& [name, mode] = fs.childOpens[i];
    EXPECT_EQ(name, wants[i].name);
    EXPECT_EQ(mode.writeAttributes, wants[i].mode.writeAttributes) << i;
    EXPECT_EQ(mode.listDirectory, wants[i].mode.listDirectory) << i;
    EXPECT_EQ(mode.shareDelete, wants[i].mode.shareDelete) << i;
  }
}

TEST_F(RemoveTree, DeletesLinksAsLinksWithoutEnteringThem) {
  fs.addDirectory(u"C:\\Data\\App\\sub");
  fs.addLink(u"C:\\Data\\App\\sub\\junction", u"C:\\Elsewhere", true);
  fs.addLink(u"C:\\Data\\App\\filelink", u"C:\\Elsewhere\\keep.txt", false);
  // A read-only link needs its attribute cleared like any other object.
  fs.addLink(u"C:\\Data\\App\\rolink", u"C:\\Elsewhere\\sub", true).attributes |= kReadOnly;

  EXPECT_EQ(remove(), 0u);
  EXPECT_FALSE(fs.exists(u"C:\\Data\\App"));
  expectElsewhereUntouched();
  EXPECT_EQ(fs.openHandles(), 0u);
}

TEST_F(RemoveTree, PathThatIsALinkIsDeletedAsALink) {
  fs.addLink(u"C:\\Data\\Link", u"C:\\Elsewhere", true);
  EXPECT_EQ(remove(u"C:\\Data\\Link"), 0u);
  EXPECT_FALSE(fs.exists(u"C:\\Data\\Link"));
  expectElsewhereUntouched();
}

TEST_F(RemoveTree, SingleFiles) {
  fs.addFile(u"C:\\Data\\one.txt");
  fs.addFile(u"C:\\Data\\ro.txt").attributes |= kReadOnly;
  EXPECT_EQ(remove(u"C:\\Data\\one.txt"), 0u);
  EXPECT_EQ(remove(u"C:\\Data\\ro.txt"), 0u);
  EXPECT_FALSE(fs.exists(u"C:\\Data\\one.txt"));
  EXPECT_FALSE(fs.exists(u"C:\\Data\\ro.txt"));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(RemoveTree, WhatIsMissingIsNoError) {
  EXPECT_EQ(remove(u"C:\\Data\\Gone"), 0u);     // file not found
  EXPECT_EQ(remove(u"C:\\Nowhere\\Gone"), 0u);  // path not found
  EXPECT_TRUE(pauses.empty());

  // A child that vanished between listing and opening.
  fs.addFile(u"C:\\Data\\App\\vanishing").openFault = {kFileNotFound};
  EXPECT_EQ(remove(), 0u);
  EXPECT_TRUE(pauses.empty());
}

struct RetryCase {
  const char* what;
  bool inFolder;  // the faulty object is a child of the path, else the path itself
  FakeFileSystem::Fault FakeFileSystem::Node::*fault;
  uint32_t code;
  int times;  // -1: for ever
  uint32_t result;
  int attempts;
};

class Retries : public RemoveTree, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, FollowTheErrorRules) {
  const RetryCase& c = GetParam();
  fs.addFile(u"C:\\Data\\App\\other");
  fs.addFile(u"C:\\Data\\App\\x.bin");
  auto* node = fs.find(c.inFolder ? u"C:\\Data\\App\\x.bin" : u"C:\\Data\\App");
  node->*c.fault = {c.code, c.times};

  EXPECT_EQ(remove(), c.result);
  EXPECT_EQ(attempts(), c.attempts);
  for (const auto pause : pauses) EXPECT_EQ(pause, milliseconds(500));
  EXPECT_EQ(fs.openHandles(), 0u);
  // Beside a faulty child, what could be deleted stays deleted.
  if (c.inFolder) {
    EXPECT_FALSE(fs.exists(u"C:\\Data\\App\\other"));
  }
  EXPECT_EQ(fs.exists(u"C:\\Data\\App"), c.result != 0);
}

using Node = FakeFileSystem::Node;
INSTANTIATE_TEST_SUITE_P(
    , Retries,
    ::testing::Values(
        // The path itself locked by another process: every attempt fails.
        RetryCase{"locked_path", false, &Node::openFault, kSharingViolation, -1, 32, 20},
        RetryCase{"denied_path", false, &Node::openFault, kAccessDenied, -1, 5, 20},
        // A locked child: the folder stays non-empty, which is the last error seen.
        RetryCase{"locked_child", true, &Node::openFault, kSharingViolation, -1, 145, 20},
        // Locks that go away: deleted by a later attempt.
        RetryCase{"unlocked_later", true, &Node::openFault, kSharingViolation, 3, 0, 4},
        RetryCase{"marking_denied_once", true, &Node::markFault, kAccessDenied, 1, 0, 2},
        RetryCase{"listing_denied_once", false, &Node::listFault, kAccessDenied, 1, 0, 2},
        // Any other error ends the retries after its attempt.
        RetryCase{"io_error_on_child", true, &Node::markFault, 1117, -1, 145, 1},
        RetryCase{"io_error_on_path", false, &Node::markFault, 1117, -1, 1117, 1},
        RetryCase{"attributes_fail", true, &Node::attributesFault, 1117, -1, 145, 1},
        RetryCase{"listing_fails", false, &Node::listFault, 1117, -1, 145, 1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RemoveTree, FailedListingLeavesChildrenAlone) {
  fs.addDirectory(u"C:\\Data\\App\\sub");
  fs.addFile(u"C:\\Data\\App\\sub\\kept");
  fs.find(u"C:\\Data\\App\\sub")->listFault = {1117};
  fs.addFile(u"C:\\Data\\App\\after");

  EXPECT_EQ(remove(), kDirNotEmpty);
  EXPECT_TRUE(fs.exists(u"C:\\Data\\App\\sub\\kept"));
  EXPECT_FALSE(fs.exists(u"C:\\Data\\App\\after"));
  EXPECT_EQ(attempts(), 1);
}

TEST_F(RemoveTree, InvalidNamesAreRecordedAndSkipped) {
  auto& app = *fs.find(u"C:\\Data\\App");
  for (const std::u16string& name :
       {std::u16string(), std::u16string(u"a\\b"), std::u16string(u"a/b"), std::u16string(u"x:s"),
        std::u16string(kMaxNameLength + 1, u'n')}) {
    fs.addOddChild(app, name).attributes = kDirectory;
  }
  fs.addFile(u"C:\\Data\\App\\fine");
  fs.addFile(u"C:\\Data\\App\\" + std::u16string(kMaxNameLength, u'm'));

  // The odd children stay, so the folder does; an invalid name forbids retries.
  EXPECT_EQ(remove(), kDirNotEmpty);
  EXPECT_EQ(attempts(), 1);
  EXPECT_FALSE(fs.exists(u"C:\\Data\\App\\fine"));
  EXPECT_FALSE(fs.exists(u"C:\\Data\\App\\" + std::u16string(kMaxNameLength, u'm')));
  ASSERT_EQ(fs.childOpens.size(), 2u) << "an invalid name reached the system";
}

TEST_F(RemoveTree, InvalidNameAloneGivesItsCode) {
  fs.addOddChild(*fs.find(u"C:\\Data"), u"bad:name");
  fs.find(u"C:\\Data")->markFault = {kAccessDenied};
  EXPECT_EQ(remove(u"C:\\Data"), kAccessDenied);  // the later error replaces 123 ...
  EXPECT_EQ(attempts(), 1);                       // ... but 123 already forbade retries
}

TEST_F(RemoveTree, DeepTreeNeedsNoDeepStack) {
  std::u16string path = u"C:\\Data\\App";
  auto* dir = fs.find(path);
  for (int i = 0; i < 100000; ++i) {
    dir = &fs.addOddChild(*dir, u"d");
    dir->attributes = kDirectory;
  }
  fs.addOddChild(*dir, u"leaf.txt");
  EXPECT_EQ(remove(), 0u);
  EXPECT_FALSE(fs.exists(path));
  EXPECT_EQ(fs.openHandles(), 0u);
}

}  // namespace
}  // namespace remover
