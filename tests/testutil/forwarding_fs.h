// A file system that passes every call to a base one; tests override the few
// calls they watch or change. Also a file that passes every call to an
// inner one, and a file system that counts and fails reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/file.h"

namespace vorntest {

class ForwardingFileSystem : public os::FileSystem {
 public:
  explicit ForwardingFileSystem(os::FileSystem* base) : base_(base) {}

  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    return base_->Open(path, mode, options, out);
  }
  bool Exists(std::u16string_view path) override { return base_->Exists(path); }
  os::Status Delete(std::u16string_view path) override { return base_->Delete(path); }
  os::Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) override {
    return base_->Copy(from, to, failIfExists);
  }
  os::Status Rename(std::u16string_view from, std::u16string_view to) override {
    return base_->Rename(from, to);
  }
  os::Status FileSize(std::u16string_view path, uint64_t* size) override {
    return base_->FileSize(path, size);
  }
  os::Status CreateDirectory(std::u16string_view path) override { return base_->CreateDirectory(path); }
  bool IsDirectory(std::u16string_view path) override { return base_->IsDirectory(path); }
  os::Status IsReadOnly(std::u16string_view path, bool* readOnly) override {
    return base_->IsReadOnly(path, readOnly);
  }
  os::Status SetReadOnly(std::u16string_view path, bool readOnly) override {
    return base_->SetReadOnly(path, readOnly);
  }
  os::Status List(std::u16string_view dir, std::u16string_view pattern,
                  std::vector<os::DirEntry>* out) override {
    return base_->List(dir, pattern, out);
  }

 protected:
  os::FileSystem* base() const { return base_; }

 private:
  os::FileSystem* base_;
};

class ForwardingFile : public os::File {
 public:
  explicit ForwardingFile(std::unique_ptr<os::File> inner) : inner_(std::move(inner)) {}
  os::Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return inner_->Read(offset, buf, n, got);
  }
  os::Status Write(uint64_t offset, const void* buf, size_t n) override {
    return inner_->Write(offset, buf, n);
  }
  os::Status Size(uint64_t* size) override { return inner_->Size(size); }
  os::Status Truncate(uint64_t size) override { return inner_->Truncate(size); }
  os::Status Sync() override { return inner_->Sync(); }
  void StartWriteback() override { inner_->StartWriteback(); }
  os::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<os::File> inner_;
};

// Counts the reads of the files whose path ends in `suffix` (every file for
// an empty one), and fails them on request with Status::IO.
class ReadWatchingFileSystem : public ForwardingFileSystem {
 public:
  ReadWatchingFileSystem(os::FileSystem* base, std::u16string suffix)
      : ForwardingFileSystem(base), suffix_(std::move(suffix)) {}

  uint64_t Reads() const { return reads_; }
  // Reads from the n-th one from now on (1: the next) fail, `count` of them
  // (0: all); n = 0 stops failing.
  void FailReads(uint64_t n, uint64_t count = 1) {
    failFrom_ = n == 0 ? 0 : reads_ + n;
    failTo_ = n == 0 || count == 0 ? UINT64_MAX : reads_ + n + count;
  }

  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    os::Status st = base()->Open(path, mode, options, out);
    const bool watched = path.size() >= suffix_.size() &&
                         path.substr(path.size() - suffix_.size()) == suffix_;
    if (st == os::Status::Ok && watched) *out = std::make_unique<WatchedFile>(std::move(*out), this);
    return st;
  }

 private:
  class WatchedFile : public ForwardingFile {
   public:
    WatchedFile(std::unique_ptr<os::File> inner, ReadWatchingFileSystem* fs)
        : ForwardingFile(std::move(inner)), fs_(fs) {}
    os::Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
      const uint64_t number = ++fs_->reads_;
      if (fs_->failFrom_ != 0 && number >= fs_->failFrom_ && number < fs_->failTo_) {
        *got = 0;
        return os::Status::IO;
      }
      return ForwardingFile::Read(offset, buf, n, got);
    }

   private:
    ReadWatchingFileSystem* fs_;
  };

  std::u16string suffix_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> failFrom_{0};
  std::atomic<uint64_t> failTo_{UINT64_MAX};
};

}  // namespace vorntest
