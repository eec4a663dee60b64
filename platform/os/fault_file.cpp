// The fault-injecting file system: a disk with a volatile write cache.
//
// Each file (by path) has one list of pending operations, shared by all its
// handles and kept after they close: writes and truncations in call order.
// Reads overlay that list on the durable bytes in the base. Sync applies the
// list to the base in order; a power cut throws it away, except that a
// sector prefix of the newest pending write may reach the base first.
#include <algorithm>
#include <cstring>

#include "platform/os/fault_file.h"
#include "platform/os/internal.h"

namespace os {

namespace {

using internal::NormalPath;

// Unit of tearing at a power cut: bytes of the torn write reach the base up to a multiple of this.
constexpr uint64_t kSector = 512;

struct PendingOp {
  // Lists of different files have no order between them, so PowerCut compares this number to find
  // the newest write on the whole device.
  uint64_t seq = 0;      // global order over all files
  bool isWrite = false;  // else a truncation
  uint64_t offset = 0;   // write position, or the new size of a truncation
  std::string data;
};

// Held by the map in FaultState and by each FaultFile opened on it. Delete, Copy and Rename can
// take it out of the map while handles still use it; shared ownership keeps it alive for them.
struct Inode {
  std::u16string path;  // the base path; empty once deleted
  std::vector<PendingOp> pending;

  // Replays the list over the durable size, since a later operation can undo an earlier one. With
  // 100 durable bytes, a truncation to 10 and then 5 bytes written at 20, the size goes 100, 10,
  // 25.
  uint64_t LogicalSize(uint64_t durableSize) const {
    uint64_t size = durableSize;
    for (const PendingOp& op : pending) {
      size = op.isWrite ? std::max(size, op.offset + op.data.size()) : op.offset;
    }
    return size;
  }
};

// An extra level of ownership: FaultFile and PowerCut reach the same object, so a power cut can
// drop the base file while the FaultFile still exists.
struct BaseHandle {
  std::unique_ptr<File> file;  // dropped at a power cut
};

// Shared by the file system object and its open files. None of the methods here lock: the caller
// must already hold mu, which is not recursive, so they must not call back into a public method
// that locks.
struct FaultState {
  explicit FaultState(FileSystem* b, uint64_t seed) : base(b), rng(seed) {}

  // Not owned; it must outlive this state, which open files can keep alive after the
  // FaultFileSystem is gone.
  FileSystem* base;
  mutable std::mutex mu;
  uint64_t events = 0;
  uint64_t faultAt = 0;  // 0 = none
  FaultKind faultKind = FaultKind::IOError;
  // 0 means no limit, as Fits tests it.
  uint64_t diskLimit = 0;
  bool dead = false;
  uint64_t epoch = 0;  // bumped by every power cut
  // When false, a power cut drops the newest write whole.
  bool tear = true;
  uint64_t rng;
  uint64_t nextSeq = 1;
  // Every file opened or made through this wrapper, by normalised path.
  std::map<std::u16string, std::shared_ptr<Inode>> inodes;
  // Weak, so that a destroyed FaultFile releases its handle; Open removes the expired entries.
  std::vector<std::weak_ptr<BaseHandle>> handles;

  // One SplitMix64 step: the state moves on by a constant and the result is mixed from it. The
  // same seed and the same series of calls give the same tears, so a failing run can be repeated.
  uint64_t NextRandom() {
    uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Counts one Write/Sync event; true (with the kind) when a fault fires.
  bool NextEventFaults(FaultKind* kind) {
    // Counted before the test, so the first event is number 1 and faultAt = 1 hits it.
    ++events;
    if (faultAt == 0 || events != faultAt) return false;
    // A fault fires once; later events run normally until InjectAt arms another.
    faultAt = 0;
    *kind = faultKind;
    return true;
  }

  // A size the base can't report counts as 0, so a missing file adds nothing to the total.
  uint64_t DurableSize(const std::u16string& path) {
    uint64_t size = 0;
    if (base->FileSize(path, &size) != Status::Ok) return 0;
    return size;
  }

  // Asks the base for the size of every known file, so the cost grows with the map. Fits calls it
  // only when a limit is set and a file grows.
  uint64_t TotalSize() {
    uint64_t total = 0;
    for (const auto& [path, inode] : inodes) total += inode->LogicalSize(DurableSize(path));
    return total;
  }

  // Whether growing a file from oldSize to newSize stays within the limit.
  bool Fits(uint64_t oldSize, uint64_t newSize) {
    // Shrinking or keeping the size is accepted even when the total is already over the limit, so
    // space can still be given back.
    if (diskLimit == 0 || newSize <= oldSize) return true;
    uint64_t total = TotalSize();
    // The file's old size is taken out before the new one is added. With a limit of 1000 and files
    // of 300 and 400 bytes, growing the first to 600 gives 400 + 600 and fits; 601 does not. The
    // guard keeps the subtraction from wrapping when the file is no longer in the map and so not
    // in the total.
    uint64_t others = total >= oldSize ? total - oldSize : 0;
    return others + newSize <= diskLimit;
  }

  std::shared_ptr<Inode> Find(const std::u16string& key) {
    auto it = inodes.find(key);
    return it == inodes.end() ? nullptr : it->second;
  }

  // Returns the inode already known for the path, with its pending list, so a reopened file joins
  // the same cache. The key must be a NormalPath result, or two spellings of one path would get
  // separate caches.
  std::shared_ptr<Inode> Ensure(const std::u16string& key) {
    std::shared_ptr<Inode>& slot = inodes[key];
    if (!slot) {
      slot = std::make_shared<Inode>();
      slot->path = key;
    }
    return slot;
  }

  // Applies one operation without touching the list, so Copy can replay a source's operations and
  // leave them pending there.
  static Status Apply(File* f, const PendingOp& op) {
    return op.isWrite ? f->Write(op.offset, op.data.data(), op.data.size()) : f->Truncate(op.offset);
  }

  // Applies an inode's pending operations to the base in order and syncs.
  // Operations applied before a failure stay applied (and leave the list).
  static Status Flush(Inode& inode, File* f) {
    size_t done = 0;
    Status s = Status::Ok;
    for (; done < inode.pending.size(); ++done) {
      s = Apply(f, inode.pending[done]);
      if (s != Status::Ok) break;
    }
    // The operation that failed stays at the front, so the next flush starts with it and the order
    // is kept.
    inode.pending.erase(inode.pending.begin(), inode.pending.begin() + static_cast<ptrdiff_t>(done));
    if (s != Status::Ok) return s;
    // Reached with an empty list too: the base file is synced even when nothing was pending.
    return f->Sync();
  }

  void PowerCut() {
    // A second cut before Revive changes nothing and leaves the epoch as it is.
    if (dead) return;
    // The newest pending write of any file still in place may be torn.
    const PendingOp* newest = nullptr;
    std::u16string newestPath;
    for (const auto& [path, inode] : inodes) {
      for (const PendingOp& op : inode->pending) {
        // Truncations are passed over: only a write can be torn. The pointer goes into a pending
        // list, so the lists must stay untouched until the tear is done.
        if (op.isWrite && (!newest || op.seq > newest->seq)) {
          newest = &op;
          newestPath = path;
        }
      }
    }
    // Every handle of the old device goes; that also frees their locks.
    for (auto& weak : handles) {
      // The FaultFile keeps its BaseHandle but finds no file in it, which Alive reports as IO.
      // This must come before the tear, which opens the same path again and could be refused by an
      // exclusive opener.
      if (std::shared_ptr<BaseHandle> h = weak.lock()) h->file.reset();
    }
    handles.clear();
    if (tear && newest && !newest->data.empty()) {
      // Sector numbers are counted from the start of the file, not of the write. For 1000 bytes at
      // offset 1000, first is 1 and last is 3, so sectors is 0 to 3. One sector ends at 1024 and
      // stores 24 bytes; three would end at 2048 but are held to the write's end, 2000.
      uint64_t first = newest->offset / kSector;
      uint64_t last = (newest->offset + newest->data.size() - 1) / kSector;
      uint64_t sectors = NextRandom() % (last - first + 2);  // 0 .. all of them
      uint64_t end = std::min<uint64_t>(newest->offset + newest->data.size(), (first + sectors) * kSector);
      if (sectors > 0 && end > newest->offset) {
        std::unique_ptr<File> f;
        if (base->Open(newestPath, OpenMode::ReadWrite, OpenOptions{}, &f) == Status::Ok) {
          // Results are ignored: the tear is best effort, and the cut goes on whether or not the
          // bytes arrive. Older pending operations of the file are not applied first, so the torn
          // bytes land on the durable contents.
          f->Write(newest->offset, newest->data.data(), static_cast<size_t>(end - newest->offset));
          f->Sync();
          f->Close();
        }
      }
    }
    // Also frees the data that newest points to, so it has to follow the tear.
    for (auto& [path, inode] : inodes) inode->pending.clear();
    dead = true;
    // Files opened earlier hold the old number and stay dead after Revive clears the dead flag.
    ++epoch;
  }
};

// One open handle. Data lives in the shared inode and the base file, so handles on one path see
// each other's unsynced writes. Public methods take the state's mutex; the private helpers expect
// it to be held.
class FaultFile : public File {
 public:
  // Runs inside FaultFileSystem::Open with the mutex held, so it must not lock. The epoch is read
  // through st_, which is initialised first, because the parameter has been moved from by then.
  FaultFile(std::shared_ptr<FaultState> st, std::shared_ptr<Inode> inode, std::shared_ptr<BaseHandle> h,
            bool writable, bool writeThrough)
      : st_(std::move(st)), inode_(std::move(inode)), handle_(std::move(h)), epoch_(st_->epoch),
        writable_(writable), writeThrough_(writeThrough) {}
  ~FaultFile() override { Close(); }
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (Status s = Alive(); s != Status::Ok) return s;
    uint64_t durable = 0;
    if (Status s = handle_->file->Size(&durable); s != Status::Ok) return s;
    uint64_t logical = inode_->LogicalSize(durable);
    // Reading at or past the end succeeds with *got at 0.
    if (offset >= logical || n == 0) return Status::Ok;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, logical - offset));
    auto* out = static_cast<char*>(buf);
    size_t fromBase = 0;
    // The base supplies only what it has; a range that starts past its end comes wholly from zeros
    // and pending writes.
    if (offset < durable) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(len, durable - offset));
      if (Status s = handle_->file->Read(offset, out, want, &fromBase); s != Status::Ok) return s;
    }
    // Bytes past the durable end read as zeros until a pending write covers them, so gaps left by
    // a far write or a growing truncation look like file holes.
    std::memset(out + fromBase, 0, len - fromBase);
    const uint64_t end = offset + len;
    // Call order matters: a later write must cover an earlier one, and a truncation must wipe what
    // came before it but not what follows.
    for (const PendingOp& op : inode_->pending) {
      if (op.isWrite) {
        uint64_t lo = std::max(offset, op.offset);
        uint64_t hi = std::min(end, op.offset + op.data.size());
        // Copies the overlap of the two ranges. Reading 100 to 200 over a write of 100 bytes at
        // 150 gives lo 150 and hi 200: 50 bytes go to out + 50, from the start of the data.
        if (lo < hi) std::memcpy(out + (lo - offset), op.data.data() + (lo - op.offset), hi - lo);
      } else if (op.offset < end) {
        // Bytes past the cut are lost even if the file grows again later, so they turn to zeros
        // here. The result was already limited to the final size, so the range can run to its end.
        uint64_t lo = std::max(offset, op.offset);
        std::memset(out + (lo - offset), 0, end - lo);
      }
    }
    *got = len;
    return Status::Ok;
  }

  Status Write(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (closed_) return Status::Invalid;
    if (Status s = Alive(); s != Status::Ok) return s;
    if (!writable_) return Status::Access;
    // With both at most 2^62, offset + n stays within 2^63, so the sums in Store, Read and
    // LogicalSize can't wrap.
    if (offset > (uint64_t{1} << 62) || n > (uint64_t{1} << 62)) return Status::Invalid;
    FaultKind kind;
    // Calls refused above are not counted as events; from here on each Write is one, whether it
    // succeeds or not.
    if (st_->NextEventFaults(&kind)) {
      switch (kind) {
        case FaultKind::IOError: return Status::IO;
        case FaultKind::DiskFull: return Status::NoSpace;
        case FaultKind::PowerLoss: st_->PowerCut(); return Status::IO;
        case FaultKind::ShortWrite: {
          // The first half goes through Store like a normal write, so it is cached, or flushed on
          // a write-through handle. Of 5 bytes, 2 are kept. An error from Store itself takes
          // precedence over the injected IO.
          Status s = Store(offset, buf, n / 2);
          return s == Status::Ok ? Status::IO : s;
        }
      }
    }
    return Store(offset, buf, n);
  }

  Status Size(uint64_t* size) override {
    *size = 0;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (Status s = Alive(); s != Status::Ok) return s;
    uint64_t durable = 0;
    if (Status s = handle_->file->Size(&durable); s != Status::Ok) return s;
    *size = inode_->LogicalSize(durable);
    return Status::Ok;
  }

  // Takes no event number, so an injected fault never fires here. A growing truncation is checked
  // against the disk limit like a write.
  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (Status s = Alive(); s != Status::Ok) return s;
    if (!writable_) return Status::Access;
    uint64_t current = 0;
    if (Status s = Current(&current); s != Status::Ok) return s;
    if (!st_->Fits(current, size)) return Status::NoSpace;
    PendingOp op;
    op.seq = st_->nextSeq++;
    op.offset = size;
    inode_->pending.push_back(std::move(op));
    // The flush applies the whole list of the file, so operations cached earlier through other
    // handles become durable as well.
    if (writeThrough_) return FaultState::Flush(*inode_, handle_->file.get());
    return Status::Ok;
  }

  Status Sync() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (Status s = Alive(); s != Status::Ok) return s;
    FaultKind kind;
    if (st_->NextEventFaults(&kind)) {
      switch (kind) {
        case FaultKind::IOError:
        // A sync has no half to store, so a short write acts as a plain IO error and the list
        // stays pending.
        case FaultKind::ShortWrite: return Status::IO;
        case FaultKind::DiskFull: return Status::NoSpace;
        case FaultKind::PowerLoss: st_->PowerCut(); return Status::IO;
      }
    }
    // The handle's own base file will do when it can write or there is nothing to apply. Otherwise
    // the writes came through another handle and need a writable base file.
    if (writable_ || inode_->pending.empty()) return FaultState::Flush(*inode_, handle_->file.get());
    // Syncing through a read-only handle still flushes the file's cache.
    std::unique_ptr<File> f;
    // Uses the inode's path rather than the one given to Open, because Rename may have moved the
    // file since.
    if (Status s = st_->base->Open(inode_->path, OpenMode::ReadWrite, OpenOptions{}, &f); s != Status::Ok) {
      return s;
    }
    Status s = FaultState::Flush(*inode_, f.get());
    f->Close();
    return s;
  }

  // Leaves the pending list alone: closing does not sync, and a later Open of the path finds the
  // writes again. A second call returns Ok, which lets the destructor call it every time.
  Status Close() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (closed_) return Status::Ok;
    // Taken before closed_ is set, since Alive would then answer Invalid. After a power cut the
    // first Close therefore reports IO but still marks the handle closed.
    Status s = Alive();
    closed_ = true;
    if (handle_->file) {
      Status c = handle_->file->Close();
      if (s == Status::Ok) s = c;
      handle_->file.reset();
    }
    return s;
  }

 private:
  Status Alive() const {
    if (closed_) return Status::Invalid;
    // The epoch test catches handles from before a cut once the device is revived; the dead flag
    // covers the time until then.
    if (st_->dead || epoch_ != st_->epoch || !handle_->file) return Status::IO;
    return Status::Ok;
  }

  // The work of Size without the lock, for callers that already hold the mutex.
  Status Current(uint64_t* size) {
    uint64_t durable = 0;
    if (Status s = handle_->file->Size(&durable); s != Status::Ok) return s;
    *size = inode_->LogicalSize(durable);
    return Status::Ok;
  }

  // Puts a write into the cache (or, write-through, straight to the base).
  Status Store(uint64_t offset, const void* buf, size_t n) {
    uint64_t current = 0;
    if (Status s = Current(&current); s != Status::Ok) return s;
    // A write inside the file keeps the current size and passes the limit; only the growth past
    // the end counts.
    if (!st_->Fits(current, std::max(current, offset + n))) return Status::NoSpace;
    // An empty write adds nothing to the list and does not extend the file, even when offset lies
    // past the end.
    if (n == 0) return Status::Ok;
    PendingOp op;
    op.seq = st_->nextSeq++;
    op.isWrite = true;
    op.offset = offset;
    op.data.assign(static_cast<const char*>(buf), n);
    inode_->pending.push_back(std::move(op));
    // Older cached operations go to the base first, in order, so this write is never durable ahead
    // of them.
    if (writeThrough_) return FaultState::Flush(*inode_, handle_->file.get());
    return Status::Ok;
  }

  std::shared_ptr<FaultState> st_;
  std::shared_ptr<Inode> inode_;
  std::shared_ptr<BaseHandle> handle_;
  uint64_t epoch_;
  bool writable_;
  bool writeThrough_;
  bool closed_ = false;
};

}  // namespace

// Open files hold the same shared state, so they can outlive the file system object.
struct FaultFileSystem::Impl {
  std::shared_ptr<FaultState> st;
};

FaultFileSystem::FaultFileSystem(FileSystem* base, uint64_t seed)
    : impl_(std::make_unique<Impl>()) {
  impl_->st = std::make_shared<FaultState>(base, seed);
}

FaultFileSystem::~FaultFileSystem() = default;

Status FaultFileSystem::Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
                             std::unique_ptr<File>* out) {
  out->reset();
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.dead) return Status::IO;
  OpenOptions baseOptions = options;
  baseOptions.writeThrough = false;  // the cache decides what is durable
  auto handle = std::make_shared<BaseHandle>();
  // The base opens first and decides about missing files, access and exclusive use; a failure
  // leaves the map and the pending lists unchanged.
  if (Status s = st.base->Open(path, mode, baseOptions, &handle->file); s != Status::Ok) return s;
  std::shared_ptr<Inode> inode = st.Ensure(NormalPath(path));
  // Creating truncated the base at once; nothing cached before survives that.
  if (mode == OpenMode::CreateAlways || mode == OpenMode::CreateNew) inode->pending.clear();
  st.handles.erase(std::remove_if(st.handles.begin(), st.handles.end(),
                                  [](const std::weak_ptr<BaseHandle>& w) { return w.expired(); }),
                   st.handles.end());
  st.handles.push_back(handle);
  *out = std::make_unique<FaultFile>(impl_->st, inode, handle, mode != OpenMode::ReadOnly,
                                     options.writeThrough);
  return Status::Ok;
}

bool FaultFileSystem::Exists(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  return !impl_->st->dead && impl_->st->base->Exists(path);
}

Status FaultFileSystem::Delete(std::u16string_view path) {
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.dead) return Status::IO;
  // The base goes first, so a refused delete loses no cached writes.
  Status s = st.base->Delete(path);
  if (s != Status::Ok) return s;
  auto it = st.inodes.find(NormalPath(path));
  if (it != st.inodes.end()) {
    // Handles still open keep this inode, now with an empty list; a new file at the same path gets
    // a fresh one.
    it->second->path.clear();
    it->second->pending.clear();
    st.inodes.erase(it);
  }
  return Status::Ok;
}

Status FaultFileSystem::Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) {
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.dead) return Status::IO;
  std::u16string src = NormalPath(from), dst = NormalPath(to);
  std::shared_ptr<Inode> in = st.Find(src);
  if (st.diskLimit != 0) {
    // Measures what the source shows, cached writes included, because the copy will hold that
    // much.
    uint64_t srcSize = in ? in->LogicalSize(st.DurableSize(src)) : st.DurableSize(src);
    std::shared_ptr<Inode> old = st.Find(dst);
    // A target outside the map counts as 0, to match TotalSize, which does not include it either.
    uint64_t dstSize = old ? old->LogicalSize(st.DurableSize(dst)) : 0;
    if (!st.Fits(dstSize, srcSize)) return Status::NoSpace;
  }
  Status s = st.base->Copy(from, to, failIfExists);
  if (s != Status::Ok) return s;
  // The copy holds what the source shows, cached writes included, durably.
  if (in && !in->pending.empty()) {
    std::unique_ptr<File> f;
    // The base copy holds only durable bytes, so the source's operations are replayed on it. They
    // stay pending in the source, which remains unsynced.
    s = st.base->Open(to, OpenMode::ReadWrite, OpenOptions{}, &f);
    for (size_t i = 0; s == Status::Ok && i < in->pending.size(); ++i) {
      s = FaultState::Apply(f.get(), in->pending[i]);
    }
    if (s == Status::Ok) s = f->Sync();
    if (f) f->Close();
  }
  auto it = st.inodes.find(dst);
  // The target's old cached operations must not overlay the new contents. This also happens when
  // the replay failed, since the base target has been replaced by then.
  if (it != st.inodes.end()) st.inodes.erase(it);
  st.Ensure(dst);
  return s;
}

Status FaultFileSystem::Rename(std::u16string_view from, std::u16string_view to) {
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.dead) return Status::IO;
  Status s = st.base->Rename(from, to);
  if (s != Status::Ok) return s;
  std::u16string src = NormalPath(from), dst = NormalPath(to);
  // Without this the erase below would drop the file's own inode and its unsynced writes.
  if (src == dst) return Status::Ok;
  std::shared_ptr<Inode> moved = st.Find(src);
  st.inodes.erase(dst);
  // The inode moves with its pending list, so unsynced writes follow the file to its new name and
  // can still be lost in a power cut. A file never opened here has no inode to move.
  if (moved) {
    st.inodes.erase(src);
    moved->path = dst;
    st.inodes[dst] = moved;
  }
  return Status::Ok;
}

Status FaultFileSystem::FileSize(std::u16string_view path, uint64_t* size) {
  *size = 0;
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.dead) return Status::IO;
  uint64_t durable = 0;
  // The base must know the file: one that is missing there fails before the cache is looked at.
  if (Status s = st.base->FileSize(path, &durable); s != Status::Ok) return s;
  std::shared_ptr<Inode> inode = st.Find(NormalPath(path));
  *size = inode ? inode->LogicalSize(durable) : durable;
  return Status::Ok;
}

Status FaultFileSystem::CreateDirectory(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  if (impl_->st->dead) return Status::IO;
  return impl_->st->base->CreateDirectory(path);
}

bool FaultFileSystem::IsDirectory(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  return !impl_->st->dead && impl_->st->base->IsDirectory(path);
}

Status FaultFileSystem::IsReadOnly(std::u16string_view path, bool* readOnly) {
  *readOnly = false;
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  if (impl_->st->dead) return Status::IO;
  return impl_->st->base->IsReadOnly(path, readOnly);
}

Status FaultFileSystem::SetReadOnly(std::u16string_view path, bool readOnly) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  if (impl_->st->dead) return Status::IO;
  return impl_->st->base->SetReadOnly(path, readOnly);
}

Status FaultFileSystem::List(std::u16string_view dir, std::u16string_view pattern,
                             std::vector<DirEntry>* out) {
  FaultState& st = *impl_->st;
  std::lock_guard<std::mutex> lock(st.mu);
  out->clear();
  if (st.dead) return Status::IO;
  if (Status s = st.base->List(dir, pattern, out); s != Status::Ok) return s;
  for (DirEntry& e : *out) {
    if (e.isDirectory) continue;
    std::u16string key = NormalPath(PathJoin(dir, e.name));
    // The base lists durable sizes; files known here get the size their pending operations give
    // them.
    if (std::shared_ptr<Inode> inode = st.Find(key)) e.size = inode->LogicalSize(e.size);
  }
  return Status::Ok;
}

bool FaultFileSystem::HasUnsynced(std::u16string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  const std::shared_ptr<Inode> inode = impl_->st->Find(NormalPath(path));
  return inode && !inode->pending.empty();
}

uint64_t FaultFileSystem::EventCount() const {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  return impl_->st->events;
}

void FaultFileSystem::InjectAt(uint64_t eventNumber, FaultKind kind) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  // Counted from now: after 5 events, InjectAt(1) sets 6, the very next event. A new call replaces
  // a fault that has not fired.
  impl_->st->faultAt = eventNumber == 0 ? 0 : impl_->st->events + eventNumber;
  impl_->st->faultKind = kind;
}

void FaultFileSystem::SetDiskLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  impl_->st->diskLimit = bytes;
}

void FaultFileSystem::PowerCut() {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  impl_->st->PowerCut();
}

bool FaultFileSystem::IsDead() const {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  return impl_->st->dead;
}

void FaultFileSystem::Revive() {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  // The cut has already emptied the lists, so files opened now start from the durable bytes.
  impl_->st->dead = false;
}

void FaultFileSystem::SetTearLastWrite(bool tear) {
  std::lock_guard<std::mutex> lock(impl_->st->mu);
  impl_->st->tear = tear;
}

}  // namespace os
