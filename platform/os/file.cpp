// Path helpers, the file system switch and the convenience wrappers; the
// POSIX file system itself is in posix_file.cpp.
#include "platform/os/file.h"

#include <atomic>

namespace os {

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

size_t LastSeparator(std::u16string_view path) {
  // i is one past the index looked at, so the unsigned counter stops at 0 without wrapping.
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::u16string_view::npos;
}

// Null stands for the POSIX file system, so no start-up order is needed.
std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

Status File::ReadExact(uint64_t offset, void* buf, size_t n) {
  size_t got = 0;
  Status s = Read(offset, buf, n, &got);
  if (s != Status::Ok) return s;
  // A short read is a failure here, though Read itself reports it as Ok.
  return got == n ? Status::Ok : Status::IO;
}

FileSystem* CurrentFileSystem() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs ? fs : PosixFileSystem();
}

FileSystem* SetCurrentFileSystem(FileSystem* fs) {
  FileSystem* prev = g_current.exchange(fs, std::memory_order_acq_rel);
  // Never hands back the null default, so the result can be passed in again to restore it.
  return prev ? prev : PosixFileSystem();
}

std::u16string PathJoin(std::u16string_view dir, std::u16string_view name) {
  if (dir.empty()) return std::u16string(name);
  std::u16string out(dir);
  if (!IsSeparator(out.back())) out.push_back(u'/');
  size_t skip = 0;
  while (skip < name.size() && IsSeparator(name[skip])) ++skip;
  // Leading separators of name are dropped: "a" and "/b" give "a/b". An empty dir returns name
  // unchanged.
  out.append(name.substr(skip));
  return out;
}

std::u16string PathDirectory(std::u16string_view path) {
  size_t sep = LastSeparator(path);
  // A bare file name has no directory part and gives an empty string.
  if (sep == std::u16string_view::npos) return {};
  if (sep == 0) return std::u16string(path.substr(0, 1));  // the root itself
  return std::u16string(path.substr(0, sep));
}

std::u16string PathFileName(std::u16string_view path) {
  size_t sep = LastSeparator(path);
  if (sep == std::u16string_view::npos) return std::u16string(path);
  // A path that ends in a separator gives an empty name.
  return std::u16string(path.substr(sep + 1));
}

std::u16string PathStem(std::u16string_view path) {
  std::u16string name = PathFileName(path);
  size_t dot = name.rfind(u'.');
  // A leading dot belongs to the name: ".cfg" stays whole, while "a.b.c" gives "a.b".
  if (dot == std::u16string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

Status ReadWholeFile(std::u16string_view path, std::string* out) {
  out->clear();
  std::unique_ptr<File> f;
  Status s = CurrentFileSystem()->Open(path, OpenMode::ReadOnly, OpenOptions{}, &f);
  if (s != Status::Ok) return s;
  uint64_t size = 0;
  s = f->Size(&size);
  if (s != Status::Ok) return s;
  // Refuses sizes the string could not hold before the cast can shorten them.
  if (size > SIZE_MAX / 2) return Status::NoSpace;
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  s = f->Read(0, data.data(), data.size(), &got);
  if (s != Status::Ok) return s;
  // The file may have shrunk since Size, so only the bytes read are kept.
  data.resize(got);
  *out = std::move(data);
  return f->Close();
}

Status WriteWholeFile(std::u16string_view path, std::string_view data, bool sync) {
  std::unique_ptr<File> f;
  Status s = CurrentFileSystem()->Open(path, OpenMode::CreateAlways, OpenOptions{}, &f);
  if (s != Status::Ok) return s;
  s = f->Write(0, data.data(), data.size());
  if (s == Status::Ok && sync) s = f->Sync();
  Status c = f->Close();
  // The file is closed after a failed write too, and the first error wins over the result of
  // Close.
  return s != Status::Ok ? s : c;
}

}  // namespace os
