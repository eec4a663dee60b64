// Files, behind one interface so that tests can swap in a fault-injecting
// file system. No library code touches files except through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/status.h"

namespace os {

enum class OpenMode {
  ReadOnly,      // must exist; no write allowed
  ReadWrite,     // must exist
  CreateNew,     // must not exist
  CreateAlways,  // create or truncate
  OpenAlways,    // open, or create when missing
};

struct OpenOptions {
  bool exclusive = false;     // fail with Access when another opener holds the file exclusively
  bool writeThrough = false;  // every Write reaches stable storage before it returns
};

// An open file. Not thread-safe: one user at a time.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; *got is what was read (short at end of file).
  virtual Status Read(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset or fails; the file grows as needed.
  virtual Status Write(uint64_t offset, const void* buf, size_t n) = 0;
  virtual Status Size(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Makes every earlier Write durable.
  virtual Status Sync() = 0;
  // Lets the system start writing earlier Writes to the device without
  // waiting; only Sync makes them durable, and only Sync reports failures.
  virtual void StartWriteback() {}
  virtual Status Close() = 0;
  // Reads exactly n bytes or fails with IO (short read) / the device status.
  Status ReadExact(uint64_t offset, void* buf, size_t n);
};

struct DirEntry {
  std::u16string name;  // file part only
  bool isDirectory = false;
  uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Status Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
                      std::unique_ptr<File>* out) = 0;
  virtual bool Exists(std::u16string_view path) = 0;
  // Removes a file (Access when it is read-only) or an empty folder.
  virtual Status Delete(std::u16string_view path) = 0;
  // Copies a file; failIfExists as CopyFileW.
  virtual Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) = 0;
  // Moves a file; an existing target is replaced.
  virtual Status Rename(std::u16string_view from, std::u16string_view to) = 0;
  virtual Status FileSize(std::u16string_view path, uint64_t* size) = 0;
  virtual Status CreateDirectory(std::u16string_view path) = 0;
  virtual bool IsDirectory(std::u16string_view path) = 0;
  virtual Status IsReadOnly(std::u16string_view path, bool* readOnly) = 0;
  virtual Status SetReadOnly(std::u16string_view path, bool readOnly) = 0;
  // Entries of a folder whose names match a pattern with '*' and '?'.
  virtual Status List(std::u16string_view dir, std::u16string_view pattern,
                      std::vector<DirEntry>* out) = 0;
};

// The real file system (POSIX).
FileSystem* PosixFileSystem();

// The file system the library uses; the POSIX one unless a test swapped it.
FileSystem* CurrentFileSystem();
// Swaps the file system in use and returns the previous one. Not thread-safe:
// tests call it while no database is open.
FileSystem* SetCurrentFileSystem(FileSystem* fs);

// Restores the previous file system when it leaves scope.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* fs) : prev_(SetCurrentFileSystem(fs)) {}
  ~ScopedFileSystem() { SetCurrentFileSystem(prev_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
 private:
  FileSystem* prev_;
};

// Path helpers on UTF-16 paths with '/' (and '\\' accepted) as separator.
std::u16string PathJoin(std::u16string_view dir, std::u16string_view name);
std::u16string PathDirectory(std::u16string_view path);  // without the trailing separator
std::u16string PathFileName(std::u16string_view path);   // file part with extension
std::u16string PathStem(std::u16string_view path);       // file part without extension

// Convenience wrappers over CurrentFileSystem().
Status ReadWholeFile(std::u16string_view path, std::string* out);
Status WriteWholeFile(std::u16string_view path, std::string_view data, bool sync);

}  // namespace os
