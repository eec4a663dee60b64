// Files kept in memory, with the same opening rules as the real file system
// (existence per mode, read-only attribute, exclusive openers). Folders need
// not be created before files are put in them.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/os/fault_file.h"
#include "platform/os/internal.h"

namespace os {

namespace {

using internal::NormalPath;

// Keeps files as strings in a map keyed by normalised path, with one mutex guarding the whole file
// system. Path calls turn the path into a key, take the lock and look up the MemNode. Open applies
// the opening rules, counts the opener and returns a MemFile that shares the node and the state.
// Because a handle holds the node and does not look the path up again, it goes on working after a
// delete or rename, and even after the file system object is gone. Open raises openers and
// exclusiveHeld, and MemFile::Close lowers them, both under the lock.
struct MemNode {
  std::string data;
  bool readOnly = false;
  int openers = 0;
  bool exclusiveHeld = false;
};

// Find and IsDir take no lock themselves. Callers already hold mu, and locking a std::mutex twice
// in one thread is not allowed.
struct MemState {
  std::mutex mu;
  std::map<std::u16string, std::shared_ptr<MemNode>> files;
  std::set<std::u16string> dirs;

  std::shared_ptr<MemNode> Find(const std::u16string& key) {
    auto it = files.find(key);
    return it == files.end() ? nullptr : it->second;
  }
  // A folder exists when created or when anything lies inside it.
  bool IsDir(const std::u16string& key) {
    if (key == u"/" || dirs.count(key)) return true;
    std::u16string prefix = key + u"/";
    // Keys with one prefix lie together in sorted order, so the first key not below "/a/" settles
    // the question. "/a.txt" sorts before it, and "/ab" does not match the prefix.
    auto f = files.lower_bound(prefix);
    if (f != files.end() && f->first.compare(0, prefix.size(), prefix) == 0) return true;
    auto d = dirs.lower_bound(prefix);
    return d != dirs.end() && d->compare(0, prefix.size(), prefix) == 0;
  }
};

Status CheckKey(std::u16string_view path, std::u16string* key) {
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return Status::Invalid;
  *key = NormalPath(path);
  return Status::Ok;
}

class MemFile : public File {
 public:
  MemFile(std::shared_ptr<MemState> state, std::shared_ptr<MemNode> node, bool writable, bool exclusive)
      : state_(std::move(state)), node_(std::move(node)), writable_(writable), exclusive_(exclusive) {}
  ~MemFile() override { Close(); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!node_) return Status::Invalid;
    const std::string& d = node_->data;
    // Reading at or past the end is not an error: it returns Ok with *got at 0. A read of 8 bytes
    // at offset 6 of a 10-byte file gives 4.
    if (offset >= d.size()) return Status::Ok;
    size_t take = std::min(n, d.size() - static_cast<size_t>(offset));
    std::memcpy(buf, d.data() + offset, take);
    *got = take;
    return Status::Ok;
  }

  Status Write(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!node_) return Status::Invalid;
    if (!writable_) return Status::Access;
    // Written as a subtraction so that offset + n cannot wrap around.
    if (offset > kMaxSize || n > kMaxSize - offset) return Status::NoSpace;
    std::string& d = node_->data;
    size_t end = static_cast<size_t>(offset) + n;
    // A gap is filled with zeros: 2 bytes written at offset 5 of a 3-byte file make it 7 long,
    // with bytes 3 and 4 zero.
    if (d.size() < end) d.resize(end, '\0');
    // memcpy must not be given a null pointer even for 0 bytes, so an empty write skips it.
    if (n) std::memcpy(d.data() + offset, buf, n);
    return Status::Ok;
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    *size = 0;
    if (!node_) return Status::Invalid;
    *size = node_->data.size();
    return Status::Ok;
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!node_) return Status::Invalid;
    if (!writable_) return Status::Access;
    if (size > kMaxSize) return Status::NoSpace;
    // Also lengthens the file, filling the new part with zeros.
    node_->data.resize(static_cast<size_t>(size), '\0');
    return Status::Ok;
  }

  Status Sync() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return node_ ? Status::Ok : Status::Invalid;
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A second Close does nothing, so the destructor can follow an explicit Close without lowering
    // the count twice.
    if (!node_) return Status::Ok;
    --node_->openers;
    if (exclusive_) node_->exclusiveHeld = false;
    node_.reset();
    return Status::Ok;
  }

 private:
  static constexpr uint64_t kMaxSize = uint64_t{1} << 40;

  std::shared_ptr<MemState> state_;
  // Null once closed, which the other methods report as Invalid. Until then it keeps the bytes
  // alive, even when the map has dropped the file.
  std::shared_ptr<MemNode> node_;
  bool writable_;
  bool exclusive_;
};

}  // namespace

struct MemFileSystem::Impl {
  // Shared with each MemFile, so the mutex a handle locks outlives the file system object.
  std::shared_ptr<MemState> state = std::make_shared<MemState>();
};

MemFileSystem::MemFileSystem() : impl_(std::make_unique<Impl>()) {}
MemFileSystem::~MemFileSystem() = default;

Status MemFileSystem::Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
                           std::unique_ptr<File>* out) {
  out->reset();
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<MemNode> node = st.Find(key);
  if (!node && st.IsDir(key)) return mode == OpenMode::CreateNew ? Status::Exists : Status::Access;
  bool writable = mode != OpenMode::ReadOnly;
  if (node) {
    if (mode == OpenMode::CreateNew) return Status::Exists;
    if (writable && node->readOnly) return Status::Access;
    // Exclusion works both ways: an exclusive holder keeps everyone else out, and an exclusive
    // request needs a file with no openers. Handles that are not exclusive may overlap, writers
    // included.
    if (node->exclusiveHeld || (options.exclusive && node->openers > 0)) return Status::Access;
    // Comes after the checks, so a refused open leaves the contents alone. Other open handles
    // share the node and see the file become empty.
    if (mode == OpenMode::CreateAlways) node->data.clear();
  } else {
    // These two modes need an existing file; the remaining modes go on to create one.
    if (mode == OpenMode::ReadOnly || mode == OpenMode::ReadWrite) return Status::NotFound;
    node = std::make_shared<MemNode>();
    st.files[key] = node;
  }
  ++node->openers;
  if (options.exclusive) node->exclusiveHeld = true;
  *out = std::make_unique<MemFile>(impl_->state, node, writable, options.exclusive);
  return Status::Ok;
}

bool MemFileSystem::Exists(std::u16string_view path) {
  std::u16string key;
  if (CheckKey(path, &key) != Status::Ok) return false;
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  return impl_->state->Find(key) || impl_->state->IsDir(key);
}

Status MemFileSystem::Delete(std::u16string_view path) {
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  if (std::shared_ptr<MemNode> node = st.Find(key)) {
    if (node->readOnly) return Status::Access;
    st.files.erase(key);  // open handles keep the contents, as on POSIX
    return Status::Ok;
  }
  if (!st.IsDir(key)) return Status::NotFound;
  // The folder's own entry is taken out first because IsDir would return true on that entry alone.
  // If "/a/b" exists, "/a" still counts as a folder afterwards, so the entry goes back and the
  // delete is refused. The root is refused the same way.
  st.dirs.erase(key);
  if (st.IsDir(key)) {  // still has entries
    st.dirs.insert(key);
    return Status::Exists;
  }
  return Status::Ok;
}

Status MemFileSystem::Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) {
  std::u16string src, dst;
  if (Status s = CheckKey(from, &src); s != Status::Ok) return s;
  if (Status s = CheckKey(to, &dst); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<MemNode> in = st.Find(src);
  if (!in) return st.IsDir(src) ? Status::Access : Status::NotFound;
  if (in->exclusiveHeld) return Status::Access;
  std::shared_ptr<MemNode> target = st.Find(dst);
  if (target || st.IsDir(dst)) {
    // Checked first, so with failIfExists even a copy of a file onto itself reports Exists.
    // Without it, a folder or a read-only or exclusively held target gives Access.
    if (failIfExists) return Status::Exists;
    if (!target || target->readOnly || target->exclusiveHeld) return Status::Access;
    if (target == in) return Status::Invalid;
  }
  // The copy gets a node of its own, so handles open on a replaced target keep the old bytes, and
  // later writes to the source do not reach the copy.
  auto copy = std::make_shared<MemNode>();
  copy->data = in->data;
  copy->readOnly = in->readOnly;
  st.files[dst] = copy;
  return Status::Ok;
}

Status MemFileSystem::Rename(std::u16string_view from, std::u16string_view to) {
  std::u16string src, dst;
  if (Status s = CheckKey(from, &src); s != Status::Ok) return s;
  if (Status s = CheckKey(to, &dst); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<MemNode> node = st.Find(src);
  // A folder is not one entry but a prefix shared by the keys below it, so it cannot be moved like
  // a file.
  if (!node) return st.IsDir(src) ? Status::Unsupported : Status::NotFound;
  if (st.IsDir(dst)) return Status::Access;
  if (src == dst) return Status::Ok;
  st.files.erase(src);
  // The same node moves to the new key, so open handles follow the file. A file already there
  // leaves the map, while its handles keep its bytes.
  st.files[dst] = node;
  return Status::Ok;
}

Status MemFileSystem::FileSize(std::u16string_view path, uint64_t* size) {
  *size = 0;
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  std::shared_ptr<MemNode> node = impl_->state->Find(key);
  if (!node) return impl_->state->IsDir(key) ? Status::Invalid : Status::NotFound;
  *size = node->data.size();
  return Status::Ok;
}

Status MemFileSystem::CreateDirectory(std::u16string_view path) {
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.Find(key) || st.IsDir(key)) return Status::Exists;
  st.dirs.insert(key);
  return Status::Ok;
}

bool MemFileSystem::IsDirectory(std::u16string_view path) {
  std::u16string key;
  if (CheckKey(path, &key) != Status::Ok) return false;
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  // A file entry wins over a folder implied by longer keys.
  return !impl_->state->Find(key) && impl_->state->IsDir(key);
}

Status MemFileSystem::IsReadOnly(std::u16string_view path, bool* readOnly) {
  *readOnly = false;
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  std::shared_ptr<MemNode> node = impl_->state->Find(key);
  // A folder reports Ok with *readOnly false, whereas SetReadOnly on one gives Unsupported.
  if (!node) return impl_->state->IsDir(key) ? Status::Ok : Status::NotFound;
  *readOnly = node->readOnly;
  return Status::Ok;
}

Status MemFileSystem::SetReadOnly(std::u16string_view path, bool readOnly) {
  std::u16string key;
  if (Status s = CheckKey(path, &key); s != Status::Ok) return s;
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  std::shared_ptr<MemNode> node = impl_->state->Find(key);
  if (!node) return impl_->state->IsDir(key) ? Status::Unsupported : Status::NotFound;
  node->readOnly = readOnly;
  return Status::Ok;
}

Status MemFileSystem::List(std::u16string_view dir, std::u16string_view pattern,
                           std::vector<DirEntry>* out) {
  out->clear();
  std::u16string key;
  if (Status s = CheckKey(dir, &key); s != Status::Ok) return s;
  MemState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.IsDir(key)) return Status::NotFound;
  // The root key already ends in a slash; adding another would give "//", which matches no key.
  std::u16string prefix = key == u"/" ? key : key + u"/";
  // Sorts the result by name and merges repeats: "/a/x/1" and "/a/x/2" both yield the folder x
  // when "/a" is listed, and emplace keeps the first.
  std::map<std::u16string, DirEntry> found;
  auto consider = [&](const std::u16string& path, const MemNode* node) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return;
    std::u16string rest = path.substr(prefix.size());
    // Listing "/a", the key "/a/b/c.txt" leaves "b/c.txt", so the folder b is reported. "/a/d.txt"
    // leaves no slash and is reported as a file with its size. A null node marks a path from dirs.
    size_t slash = rest.find(u'/');
    DirEntry e;
    e.isDirectory = slash != std::u16string::npos || !node;
    e.name = slash == std::u16string::npos ? rest : rest.substr(0, slash);
    if (!e.isDirectory) e.size = node->data.size();
    if (internal::WildcardMatch(pattern, e.name)) found.emplace(e.name, e);
  };
  for (const auto& [path, node] : st.files) consider(path, node.get());
  for (const auto& path : st.dirs) consider(path, nullptr);
  for (auto& [name, e] : found) out->push_back(std::move(e));
  return Status::Ok;
}

// Returns a copy whatever the exclusive state; *out is untouched when there is no such file.
bool MemFileSystem::GetContents(std::u16string_view path, std::string* out) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  std::shared_ptr<MemNode> node = impl_->state->Find(NormalPath(path));
  if (!node) return false;
  *out = node->data;
  return true;
}

void MemFileSystem::SetContents(std::u16string_view path, std::string data) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  std::u16string key = NormalPath(path);
  // For a new path operator[] inserts a null pointer. It must be filled before the lock is
  // released, because other methods use the nodes they find without a null check.
  std::shared_ptr<MemNode>& node = impl_->state->files[key];
  if (!node) node = std::make_shared<MemNode>();
  // The node is reused, so its openers and read-only attribute stay, and neither that attribute
  // nor an exclusive holder stops the change.
  node->data = std::move(data);  // open handles see the new bytes
}

}  // namespace os
