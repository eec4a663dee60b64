// The real file system over POSIX calls.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/file.h"
#include "platform/os/internal.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"

namespace os {

namespace internal {

// Errno values that call for the same reaction share one Status. A refused non-blocking lock
// (EWOULDBLOCK) lands with the permission errors, so callers see a locked file and a forbidden one
// alike. A code without a case here becomes IO, so an unexpected failure still reads as a failure.
Status StatusFromErrno(int err) {
  switch (err) {
    case 0: return Status::Ok;
    case ENOENT:
    case ENOTDIR: return Status::NotFound;
    case EEXIST:
    case ENOTEMPTY: return Status::Exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EISDIR:
    case EBUSY:
    case EWOULDBLOCK: return Status::Access;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Status::NoSpace;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ:
    case ELOOP: return Status::Invalid;
    default: return Status::IO;
  }
}

// Greedy match with one point of return, so it needs no recursion. For "a*c" against "abcc" the
// star is first taken as empty, 'b' fails against 'c', the star grows by one, and the first 'c'
// matches. The pattern then ends with a character of the name left, so the star grows again and
// the last 'c' finishes the match.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" has to accept names without a dot too, which the loop below would refuse.
  if (pattern.empty() || pattern == u"*.*") return true;
  size_t p = 0, n = 0;
  size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // Remember where the star stands and where in the name it began; a later mismatch resumes
      // from here. A newer star replaces an older one.
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      // Let the last star swallow one more character and try the rest of the pattern again. starN
      // grows each time, so the loop ends.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up; what is left of the pattern may only have been stars, which match
  // nothing.
  return p == pattern.size();
}

// Gives the UTF-8 path with forward slashes that the system calls take. *out is written only on
// success.
Status NativePath(std::u16string_view path, std::string* out) {
  // An embedded NUL would end the C string early, and the call would act on a different, shorter
  // path.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return Status::Invalid;
  std::optional<std::string> utf8 = Utf16ToUtf8(path);
  if (!utf8) return Status::Invalid;
  std::replace(utf8->begin(), utf8->end(), '\\', '/');
  *out = std::move(*utf8);
  return Status::Ok;
}

// Edits the text only: both separators become '/', runs of them shrink to one and a trailing one
// goes, so "\a\\b\" becomes "/a/b". Parts such as "." and ".." stay, and the disk is not asked.
std::u16string NormalPath(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'\\') c = u'/';
    if (c == u'/' && !out.empty() && out.back() == u'/') continue;
    out.push_back(c);
  }
  // The length test keeps the root "/" from becoming an empty path.
  if (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

}  // namespace internal

namespace {

using internal::NativePath;
using internal::StatusFromErrno;

// Reads errno, so it must run before another call can change it. That is why the error paths below
// store the Status first and close descriptors afterwards.
Status LastError() { return StatusFromErrno(errno); }

// The owner's write bit alone stands for the read-only attribute; the group and other bits are not
// looked at.
bool IsOwnerReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// Owns one descriptor, and with it the lock that PosixFs::Open took on it. Reads and writes carry
// their own offset, so no file position is shared between calls. After Close fd_ is -1, and
// reading, writing, sizing, truncating and syncing return Invalid.
class PosixFile : public File {
 public:
  PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
  ~PosixFile() override {
    // The writeback thread uses the descriptor's number. Closing first could let that number go to
    // another file while the thread still runs.
    writeback_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Reads until n bytes are there or the file ends. The end is no error: 8 bytes asked at offset 6
  // of a 10-byte file give Ok with *got at 4, so callers must look at *got. After an error *got
  // still counts the bytes read before it.
  Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (fd_ < 0) return Status::Invalid;
    // off_t is signed; a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Status::Invalid;
    auto* p = static_cast<char*>(buf);
    while (*got < n) {
      ssize_t r = ::pread(fd_, p + *got, n - *got, static_cast<off_t>(offset + *got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::Ok;
  }

  // Repeats pwrite until all n bytes are taken, since one call may store fewer. An error midway
  // leaves the bytes already written in the file.
  Status Write(uint64_t offset, const void* buf, size_t n) override {
    if (fd_ < 0) return Status::Invalid;
    if (!writable_) return Status::Access;
    // Subtracting on this side avoids the sum offset + n, which could wrap for an offset near the
    // top of the range.
    if (offset > static_cast<uint64_t>(INT64_MAX) - n) return Status::Invalid;
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      // No progress and no error: going on could loop forever.
      if (r == 0) return Status::IO;
      done += static_cast<size_t>(r);
    }
    return Status::Ok;
  }

  Status Size(uint64_t* size) override {
    *size = 0;
    if (fd_ < 0) return Status::Invalid;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return LastError();
    *size = static_cast<uint64_t>(st.st_size);
    return Status::Ok;
  }

  // Cuts the file or extends it; an extended part reads as zeros.
  Status Truncate(uint64_t size) override {
    if (fd_ < 0) return Status::Invalid;
    if (!writable_) return Status::Access;
    if (size > static_cast<uint64_t>(INT64_MAX)) return Status::Invalid;
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return LastError();
    }
    return Status::Ok;
  }

  // fdatasync flushes the data and the metadata needed to read it back, such as a changed size,
  // but may leave out time stamps. The background writeback is joined first.
  Status Sync() override {
    if (fd_ < 0) return Status::Invalid;
    writeback_.reset();
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return LastError();
    }
    return Status::Ok;
  }

  void StartWriteback() override {
#if defined(__linux__)
    if (fd_ < 0 || !writable_) return;
    // Handing pages to the device blocks while its queue is full, so a
    // thread of its own does it. Without a wait flag it consumes no
    // writeback error: the next Sync still reports it. A thread that cannot
    // start leaves the pages to Sync.
    writeback_.reset();
    // A local copy, so that the thread does not touch this object's members.
    const int fd = fd_;
    // Offset 0 with length 0 means the whole file up to its end.
    writeback_ = Thread::TryStart([fd] { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
#endif
  }

  // May be called again: the second call finds -1 and returns Ok. fd_ is cleared before the close,
  // so the destructor cannot close the same number twice.
  Status Close() override {
    writeback_.reset();
    if (fd_ < 0) return Status::Ok;
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error: never retry.
    return ::close(fd) == 0 || errno == EINTR ? Status::Ok : LastError();
  }

 private:
  int fd_;
  bool writable_;
  // The writeback StartWriteback began; joined before the descriptor may
  // go or be synced.
  std::unique_ptr<Thread> writeback_;
};

// CreateAlways and OpenAlways yield the same flags; only the truncation in PosixFs::Open tells
// them apart. O_CLOEXEC keeps the descriptor, and the lock tied to it, out of programs started by
// exec.
int OpenFlags(OpenMode mode, const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    // The truncation waits until the lock is held, so a refused open
    // never empties a file another opener holds.
    case OpenMode::CreateAlways: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::OpenAlways: flags |= O_RDWR | O_CREAT; break;
  }
  // With O_DSYNC a write returns only once its data has been handed to stable storage.
  if (options.writeThrough && mode != OpenMode::ReadOnly) flags |= O_DSYNC;
  return flags;
}

// On failure errno is left as open set it, for LastError.
int OpenRetry(const char* path, int flags, mode_t perm) {
  for (;;) {
    int fd = ::open(path, flags, perm);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Copies the bytes of one descriptor into another.
Status CopyBytes(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (r == 0) return Status::Ok;
    size_t done = 0;
    // write may take only a part: of 65536 bytes read it may store 40000, and the next turn sends
    // the other 25536.
    while (done < static_cast<size_t>(r)) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(r) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      done += static_cast<size_t>(w);
    }
  }
}

// Holds no state of its own, so one instance can serve all callers. The public methods convert
// their paths with NativePath before they touch the disk.
class PosixFs final : public FileSystem {
 public:
  // The order matters: check the path, open, lock, and only then truncate. *out stays empty unless
  // all steps succeed.
  Status Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
              std::unique_ptr<File>* out) override {
    out->reset();
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    bool writable = mode != OpenMode::ReadOnly;
    struct stat st;
    // A failing stat is no error here. The file may be about to be created, and otherwise the open
    // below reports the reason.
    if (::stat(p.c_str(), &st) == 0) {
      // POSIX would open a directory for reading, so directories have to be turned away by hand.
      if (S_ISDIR(st.st_mode)) return mode == OpenMode::CreateNew ? Status::Exists : Status::Access;
      // The attribute binds even where the kernel would let the owner through.
      if (writable && mode != OpenMode::CreateNew && IsOwnerReadOnly(st)) return Status::Access;
    }
    int fd = OpenRetry(p.c_str(), OpenFlags(mode, options), 0666);
    if (fd < 0) return LastError();
    // LOCK_NB makes a conflict fail at once instead of waiting. The lock belongs to this opening
    // of the file, so a second Open in the same process conflicts as well; it goes when the
    // descriptor is closed.
    int lock = (options.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd, lock) != 0) {
      if (errno == EINTR) continue;
      Status s = errno == EWOULDBLOCK ? Status::Access : LastError();
      ::close(fd);
      return s;
    }
    if (mode == OpenMode::CreateAlways) {
      while (::ftruncate(fd, 0) != 0) {
        if (errno == EINTR) continue;
        Status s = LastError();
        ::close(fd);
        return s;
      }
    }
    *out = std::make_unique<PosixFile>(fd, writable);
    return Status::Ok;
  }

  // stat follows symbolic links, so a link whose target is gone counts as absent.
  bool Exists(std::u16string_view path) override {
    std::string p;
    if (NativePath(path, &p) != Status::Ok) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }

  // Removes a file, a link or an empty directory; a directory with entries fails with Exists,
  // through ENOTEMPTY. lstat looks at a link itself, so the link goes and its target stays.
  Status Delete(std::u16string_view path) override {
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return LastError();
    if (S_ISDIR(st.st_mode)) return ::rmdir(p.c_str()) == 0 ? Status::Ok : LastError();
    // unlink asks for rights on the directory, not on the file, so the read-only attribute has to
    // be enforced here.
    if (!S_ISLNK(st.st_mode) && IsOwnerReadOnly(st)) return Status::Access;
    return ::unlink(p.c_str()) == 0 ? Status::Ok : LastError();
  }

  // Copies into a fresh file beside the target and moves it into place, so
  // that a failed copy leaves the old target (or none) behind.
  Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) override {
    std::string src, dst;
    if (Status s = NativePath(from, &src); s != Status::Ok) return s;
    if (Status s = NativePath(to, &dst); s != Status::Ok) return s;
    int in = OpenRetry(src.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return LastError();
    // A file another opener holds exclusively is not copied (as the
    // platform's sharing rules refuse it).
    while (::flock(in, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      Status s = errno == EWOULDBLOCK ? Status::Access : LastError();
      ::close(in);
      return s;
    }
    struct stat sst;
    if (::fstat(in, &sst) != 0 || S_ISDIR(sst.st_mode)) {
      Status s = S_ISDIR(sst.st_mode) ? Status::Access : LastError();
      ::close(in);
      return s;
    }
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0) {
      Status s = Status::Ok;
      // An existing target fails as Exists before its kind matters. Without failIfExists a
      // directory or read-only target is refused, and so is the source under another name,
      // recognised by device and inode.
      if (failIfExists) s = Status::Exists;
      else if (S_ISDIR(dst_st.st_mode) || IsOwnerReadOnly(dst_st)) s = Status::Access;
      else if (dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) s = Status::Invalid;
      if (s != Status::Ok) {
        ::close(in);
        return s;
      }
    }
    // The same directory means the same file system, which rename needs to be atomic. mkostemp
    // replaces the X's in place, so tmp then holds the real name.
    std::string tmp = dst + ".copy-XXXXXX";
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
      Status s = LastError();
      ::close(in);
      return s;
    }
    Status s = CopyBytes(in, out);
    ::close(in);
    // mkostemp creates the file for its owner alone, so the source's permission bits are copied
    // over; the mask drops the file type bits.
    if (s == Status::Ok && ::fchmod(out, sst.st_mode & 07777) != 0) s = LastError();
    // close can report a late write error. It counts only if nothing failed before, so the first
    // cause is kept.
    if (::close(out) != 0 && s == Status::Ok) s = LastError();
    if (s == Status::Ok) s = MoveIntoPlace(tmp, dst, failIfExists);
    if (s != Status::Ok) ::unlink(tmp.c_str());
    return s;
  }

  // Replaces an existing target (atomically).
  Status Rename(std::u16string_view from, std::u16string_view to) override {
    std::string src, dst;
    if (Status s = NativePath(from, &src); s != Status::Ok) return s;
    if (Status s = NativePath(to, &dst); s != Status::Ok) return s;
    // rename cannot cross file systems; that error has no case in StatusFromErrno and arrives as
    // IO.
    return ::rename(src.c_str(), dst.c_str()) == 0 ? Status::Ok : LastError();
  }

  Status FileSize(std::u16string_view path, uint64_t* size) override {
    *size = 0;
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return LastError();
    if (S_ISDIR(st.st_mode)) return Status::Invalid;
    *size = static_cast<uint64_t>(st.st_size);
    return Status::Ok;
  }

  // Makes one level only: a missing parent gives NotFound, an existing path Exists.
  Status CreateDirectory(std::u16string_view path) override {
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    return ::mkdir(p.c_str(), 0777) == 0 ? Status::Ok : LastError();
  }

  bool IsDirectory(std::u16string_view path) override {
    std::string p;
    if (NativePath(path, &p) != Status::Ok) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Status IsReadOnly(std::u16string_view path, bool* readOnly) override {
    *readOnly = false;
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return LastError();
    *readOnly = IsOwnerReadOnly(st);
    return Status::Ok;
  }

  Status SetReadOnly(std::u16string_view path, bool readOnly) override {
    std::string p;
    if (Status s = NativePath(path, &p); s != Status::Ok) return s;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return LastError();
    mode_t mode = st.st_mode & 07777;
    // Not symmetric: setting clears all three write bits, clearing gives back only the owner's.
    // 0664 becomes 0444 and then 0644.
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return ::chmod(p.c_str(), mode) == 0 ? Status::Ok : LastError();
  }

  Status List(std::u16string_view dir, std::u16string_view pattern,
              std::vector<DirEntry>* out) override {
    out->clear();
    std::string p;
    if (Status s = NativePath(dir, &p); s != Status::Ok) return s;
    DIR* d = ::opendir(p.c_str());
    if (!d) return LastError();
    // Borrowed from d; closedir closes it.
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // Names that are not UTF-8 cannot be opened through this interface.
      std::optional<std::u16string> name = Utf8ToUtf16(e->d_name);
      if (!name || !internal::WildcardMatch(pattern, *name)) continue;
      DirEntry entry;
      entry.name = std::move(*name);
      struct stat st;
      // Looked up relative to the open directory and through links. If it fails, as for a dangling
      // link, the entry is still listed with its size and kind as constructed.
      if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.size = entry.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
      }
      out->push_back(std::move(entry));
    }
    ::closedir(d);
    // readdir promises no order; sorting by UTF-16 code units makes the result repeatable.
    std::sort(out->begin(), out->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return Status::Ok;
  }

 private:
  // Without noReplace a plain rename swaps the target in one step. With it, the check for an
  // existing name and the move must be one operation, or a file created in between would be
  // overwritten.
  static Status MoveIntoPlace(const std::string& tmp, const std::string& dst, bool noReplace) {
    if (!noReplace) return ::rename(tmp.c_str(), dst.c_str()) == 0 ? Status::Ok : LastError();
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      return Status::Ok;
    }
    // These two say that the kernel or the file system lacks the flag; other errors, such as an
    // existing target, are final.
    if (errno != EINVAL && errno != ENOSYS) return LastError();
    // File systems without the no-replace move: a hard link fails on an existing name.
    if (::link(tmp.c_str(), dst.c_str()) != 0) return LastError();
    ::unlink(tmp.c_str());
    return Status::Ok;
  }
};

}  // namespace

// Built on the first call and shared; callers must not delete it.
FileSystem* PosixFileSystem() {
  static PosixFs fs;
  return &fs;
}

}  // namespace os
