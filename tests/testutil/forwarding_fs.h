// A file system that passes every call to a base one; tests override the few
// calls they watch or change.
#pragma once

#include <memory>
#include <string_view>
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

}  // namespace vorntest
