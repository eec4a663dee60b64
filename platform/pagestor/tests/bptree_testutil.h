// Helpers of the B+ tree tests: a paged file in a temporary folder with a
// root slot, small key properties, and a full structure check of a tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "tests/testutil/tempdir.h"

namespace bptreetest {

// Whether the build runs under a sanitizer (tests then use smaller sizes).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// 8-byte signed integer keys.
class Int64Prop : public CBPTreeProp {
 public:
  int KeySize() override { return 8; }
  int CompareKey(const void* a, const void* b) override {
    const int64_t x = Get(a);
    const int64_t y = Get(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  static int64_t Get(const void* p) { return utilon::Load<int64_t>(p); }
};

// Key {int64 value, int32 group, int32 0} of `size` bytes (>= 16; the rest
// is zero), ordered by value then group. The range filter keeps keys whose
// group lies between the bounds' groups; duplicates are equal values,
// whatever the group (as index keys that carry a table).
struct GroupKey {
  int64_t value;
  int32_t group;
  int32_t zero;
};

class GroupProp : public CBPTreeProp {
 public:
  explicit GroupProp(int size = 16) : size_(size) {}
  int KeySize() override { return size_; }
  int CompareKey(const void* a, const void* b) override {
    const GroupKey x = Get(a);
    const GroupKey y = Get(b);
    if (x.value != y.value) return x.value < y.value ? -1 : 1;
    if (x.group != y.group) return x.group < y.group ? -1 : 1;
    return 0;
  }
  bool CompareKeyEx(const void* key, const void* low, const void* high) override {
    const int32_t g = Get(key).group;
    return Get(low).group <= g && g <= Get(high).group;
  }
  bool AreDuplicateKeys(const void* a, const void* b) override {
    return Get(a).value == Get(b).value;
  }
  static GroupKey Get(const void* p) { return utilon::Load<GroupKey>(p); }
  // Key bytes for the tree (the tail beyond 16 bytes zero).
  std::vector<char> Make(int64_t value, int32_t group) const {
    std::vector<char> bytes(static_cast<size_t>(size_), 0);
    const GroupKey k{value, group, 0};
    std::memcpy(bytes.data(), &k, sizeof k);
    return bytes;
  }

 private:
  int size_;
};

// A distinct, valid record address for every n >= 0.
inline FileAddress Rec(int64_t n) {
  return FileAddress{static_cast<int32_t>(300 + n / 1000), static_cast<int32_t>(16 + 4 * (n % 1000))};
}

// A paged file with one page holding an 8-byte root slot at offset 64.
class TreeFile {
 public:
  explicit TreeFile(int cachePages = 65536) : cachePages_(cachePages) {
    path_ = dir_.wfile("tree.vrd");
    protection_ = dir_.wfile("tree.vrp");
  }
  ~TreeFile() { Close(); }

  // Creates the file and the slot page; the slot holds {-1, 0}.
  bool Create() {
    fm_ = std::make_unique<CFileManager>(cachePages_, 1048576, 8192, 100);
    if (!fm_->New(path_.c_str(), protection_.c_str(), 256, nullptr, 0)) return false;
    if (!fm_->BeginAtom()) return false;
    slotPage_ = fm_->NewPage();
    if (slotPage_ < 0) return false;
    char* page = fm_->GetCache(slotPage_, 1);
    if (page == nullptr) return false;
    const FileAddress none{-1, 0};
    std::memcpy(page + 64, &none, 8);
    fm_->ReleaseChangedCache(slotPage_, 1, false);
    return fm_->EndAtom();
  }
  bool Close() {
    if (!fm_) return true;
    const bool ok = fm_->Close();
    fm_.reset();
    return ok;
  }
  bool Reopen() {
    Close();
    fm_ = std::make_unique<CFileManager>(cachePages_, 1048576, 8192, 100);
    return fm_->Open(path_.c_str(), protection_.c_str(), false, nullptr, 0);
  }
  CFileManager* fm() { return fm_.get(); }
  FileAddress slot() const { return FileAddress{slotPage_, 64}; }
  FileAddress ReadSlot() {
    FileAddress a;
    char* page = fm_->GetCache(slotPage_, 1);
    std::memcpy(&a, page + 64, 8);
    fm_->ReleaseCache(slotPage_, 1);
    return a;
  }
  const std::u16string& path() const { return path_; }
  const std::u16string& protection() const { return protection_; }

 private:
  vorntest::TempDir dir_;
  std::u16string path_;
  std::u16string protection_;
  int cachePages_;
  int slotPage_ = -1;
  std::unique_ptr<CFileManager> fm_;
};

struct Entry {
  std::string key;
  FileAddress data;
};

// Checks every rule of the node layout and returns the entries in leaf
// order: header values, fill (every node but the only one of its level holds
// at least half of the capacity, every node at least one key), key order
// within nodes and against the separators, equal leaf depth, the prev/next
// chains of every level, and the leaf chain from GetFirstLeafPage.
class StructureCheck {
 public:
  explicit StructureCheck(CBPTree& tree) : tree_(tree), k_(tree.KeySize()) {}

  ::testing::AssertionResult Run(std::vector<Entry>* entries) {
    entries->clear();
    levels_.clear();
    leafDepth_ = -1;
    const int root = tree_.GetRootPage();
    if (root < 0) {
      if (tree_.GetFirstLeafPage() != -1 || tree_.GetLastLeafPage() != -1)
        return ::testing::AssertionFailure() << "empty tree reports leaves";
      return ::testing::AssertionSuccess();
    }
    std::string err;
    if (!Node(root, 0, nullptr, nullptr, entries, &err)) return ::testing::AssertionFailure() << err;
    for (size_t d = 0; d < levels_.size(); ++d) {
      const auto& level = levels_[d];
      for (size_t i = 0; i < level.size(); ++i) {
        const int want_prev = i == 0 ? -1 : level[i - 1].page;
        const int want_next = i + 1 == level.size() ? -1 : level[i + 1].page;
        if (level[i].prev != want_prev || level[i].next != want_next)
          return ::testing::AssertionFailure() << "level " << d << " node " << i << " chain broken";
        if (level.size() > 1 && level[i].count < tree_.MaxKeys() / 2)
          return ::testing::AssertionFailure() << "level " << d << " node underfilled: " << level[i].count;
      }
    }
    const auto& leaves = levels_.back();
    if (tree_.GetFirstLeafPage() != leaves.front().page || tree_.GetLastLeafPage() != leaves.back().page)
      return ::testing::AssertionFailure() << "first/last leaf page wrong";
    return ::testing::AssertionSuccess();
  }

 private:
  struct Seen {
    int page, prev, next, count;
  };

  bool Node(int page, int depth, const char* lower, const char* upper, std::vector<Entry>* out,
            std::string* err) {
    if (depth > 40) return Fail(err, "too deep");
    if (!pages_.insert(page).second) return Fail(err, "page used twice");
    CBPTreeNode* node = tree_.GetNode(page);
    if (node == nullptr) return Fail(err, "node not readable");
    BPTreeNodeTitle* t = node->GetTitle();
    bool ok = true;
    const int n = t->keyCount;
    if (n < 1) ok = Fail(err, "node without keys");
    if (n > tree_.MaxKeys()) ok = Fail(err, "node over capacity");
    if (t->leaf > 1 || t->unused[0] || t->unused[1] || t->unused[2]) ok = Fail(err, "bad leaf byte");
    if (levels_.size() <= static_cast<size_t>(depth)) levels_.resize(depth + 1);
    levels_[depth].push_back(Seen{page, t->prev, t->next, n});
    for (int i = 0; ok && i < n; ++i) {
      const char* key = node->GetKey(i);
      if (i > 0 && tree_.GetProp()->CompareKey(node->GetKey(i - 1), key) > 0) ok = Fail(err, "keys out of order");
      if (lower && tree_.GetProp()->CompareKey(key, lower) < 0) ok = Fail(err, "key below separator");
      if (upper && tree_.GetProp()->CompareKey(key, upper) > 0) ok = Fail(err, "key above separator");
    }
    if (ok && t->leaf == 1) {
      if (leafDepth_ < 0) leafDepth_ = depth;
      if (leafDepth_ != depth) ok = Fail(err, "leaves at different depths");
      for (int i = 0; ok && i < n; ++i) out->push_back(Entry{std::string(node->GetKey(i), k_), node->GetChild(i + 1)});
    } else if (ok) {
      std::vector<std::string> keys;
      std::vector<int> children;
      for (int i = 0; i < n; ++i) keys.emplace_back(node->GetKey(i), k_);
      for (int i = 0; i <= n; ++i) {
        const FileAddress c = node->GetChild(i);
        if (c.offset < 16 || c.offset > 4095 || c.offset % 4 != 0) ok = Fail(err, "child address offset");
        children.push_back(c.page);
      }
      tree_.ReleaseNode(node);
      node = nullptr;
      for (int i = 0; ok && i <= n; ++i) {
        const char* lo = i == 0 ? lower : keys[i - 1].data();
        const char* hi = i == n ? upper : keys[i].data();
        ok = Node(children[i], depth + 1, lo, hi, out, err);
      }
    }
    if (node) tree_.ReleaseNode(node);
    return ok;
  }
  static bool Fail(std::string* err, const char* what) {
    if (err->empty()) *err = what;
    return false;
  }

  CBPTree& tree_;
  int k_;
  int leafDepth_ = -1;
  std::set<int> pages_;
  std::vector<std::vector<Seen>> levels_;
};

}  // namespace bptreetest
