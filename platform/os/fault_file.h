// Test file systems: an in-memory one, and a fault-injecting wrapper that
// models a disk with a volatile write cache (for crash and error tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/os/file.h"

namespace os {

// Files kept in memory; everything is "durable" at once. Thread-safe.
class MemFileSystem : public FileSystem {
 public:
  MemFileSystem();
  ~MemFileSystem() override;
  Status Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
              std::unique_ptr<File>* out) override;
  bool Exists(std::u16string_view path) override;
  Status Delete(std::u16string_view path) override;
  Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) override;
  Status Rename(std::u16string_view from, std::u16string_view to) override;
  Status FileSize(std::u16string_view path, uint64_t* size) override;
  Status CreateDirectory(std::u16string_view path) override;
  bool IsDirectory(std::u16string_view path) override;
  Status IsReadOnly(std::u16string_view path, bool* readOnly) override;
  Status SetReadOnly(std::u16string_view path, bool readOnly) override;
  Status List(std::u16string_view dir, std::u16string_view pattern,
              std::vector<DirEntry>* out) override;

  // Direct access to a file's bytes, for corrupting files in tests.
  bool GetContents(std::u16string_view path, std::string* out);
  void SetContents(std::u16string_view path, std::string data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What an injected fault does.
enum class FaultKind {
  IOError,     // the call fails with Status::IO and changes nothing
  DiskFull,    // the call fails with Status::NoSpace and changes nothing
  ShortWrite,  // a Write stores only its first half, then fails with Status::IO
  PowerLoss,   // the device loses power before the call: see PowerCut()
};

// Wraps a base file system. Writes are held in a volatile cache per file
// until Sync (or a write-through write) makes them durable in the base.
// Every Write and Sync of any file is one numbered "event" (from 1).
//
// A power cut drops every unsynced write of every file, except that the
// newest unsynced write may be torn: its first 512-byte sectors (at random,
// from the seed) reach the disk. After a power cut every call of every file
// opened before it fails with Status::IO until Revive().
//
// The cache is per file, shared by its handles and kept after they close, so
// a reopened file still sees its unsynced writes while the power is on.
// Truncate is cached like a write; Sync through any handle flushes the
// file. Creating a file (CreateNew/CreateAlways/OpenAlways), Delete, Rename,
// CreateDirectory, SetReadOnly and Copy (which copies what the source shows,
// cached writes included) are durable at once. A write-through handle makes
// each Write durable before it returns. While the device is dead every call
// fails with Status::IO (Exists/IsDirectory answer false). The disk limit
// counts the files this wrapper has opened, created or copied.
class FaultFileSystem : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem* base, uint64_t seed = 1);
  ~FaultFileSystem() override;

  Status Open(std::u16string_view path, OpenMode mode, const OpenOptions& options,
              std::unique_ptr<File>* out) override;
  bool Exists(std::u16string_view path) override;
  Status Delete(std::u16string_view path) override;
  Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) override;
  Status Rename(std::u16string_view from, std::u16string_view to) override;
  Status FileSize(std::u16string_view path, uint64_t* size) override;
  Status CreateDirectory(std::u16string_view path) override;
  bool IsDirectory(std::u16string_view path) override;
  Status IsReadOnly(std::u16string_view path, bool* readOnly) override;
  Status SetReadOnly(std::u16string_view path, bool readOnly) override;
  Status List(std::u16string_view dir, std::u16string_view pattern,
              std::vector<DirEntry>* out) override;

  // Number of Write and Sync events so far.
  uint64_t EventCount() const;
  // Whether a file has writes or truncations that no Sync made durable yet.
  bool HasUnsynced(std::u16string_view path) const;
  // Injects a fault at event number n (the n-th Write/Sync from now on counts
  // from the current EventCount()+1). 0 clears it.
  void InjectAt(uint64_t eventNumber, FaultKind kind);
  // Refuses writes that would make the total size of all files exceed limit
  // bytes (Status::NoSpace). 0 = no limit.
  void SetDiskLimit(uint64_t bytes);
  // Cuts power now: unsynced writes are dropped (the newest may be torn).
  void PowerCut();
  bool IsDead() const;
  // Brings the device back after a power cut; old File objects stay dead.
  void Revive();
  // Whether to tear the newest unsynced write at a power cut (default true).
  void SetTearLastWrite(bool tear);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
