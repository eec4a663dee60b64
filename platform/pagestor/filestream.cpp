/*
 * Moves bytes between callers and a file through a pending-write buffer and a read-ahead buffer
 * that share one logical position. At most one of them holds data: Write empties the read-ahead,
 * and Read first writes out what is pending. Seek only moves the position, and the next Read or
 * Write compares it with the buffer's start to decide whether the buffer still serves. A failed
 * transfer or short read clears good_, which stays false until the next successful New or Open.
 */
#include "platform/pagestor/filestream.h"

#include <algorithm>
#include <cstring>

#include "platform/os/file.h"

namespace {
constexpr size_t kBuffer = 1 << 16;
// A text longer than this is damage, not data.
constexpr int32_t kMaxText = 1 << 28;
}  // namespace

CFileStream::CFileStream() = default;

CFileStream::~CFileStream() { Close(); }

bool CFileStream::New(const char16_t* path) {
  Close();
  if (path == nullptr || path[0] == 0) return false;
  os::Status st = os::CurrentFileSystem()->Open(path, os::OpenMode::CreateAlways, os::OpenOptions{}, &file_);
  if (st != os::Status::Ok) return false;
  writable_ = true;
  good_ = true;
  pos_ = length_ = 0;
  return true;
}

bool CFileStream::Open(const char16_t* path, bool writable) {
  Close();
  if (path == nullptr || path[0] == 0) return false;
  os::Status st = os::CurrentFileSystem()->Open(
      path, writable ? os::OpenMode::ReadWrite : os::OpenMode::ReadOnly, os::OpenOptions{}, &file_);
  if (st != os::Status::Ok) return false;
  uint64_t size = 0;
  if (file_->Size(&size) != os::Status::Ok) {
    file_.reset();
    return false;
  }
  writable_ = writable;
  good_ = true;
  pos_ = 0;
  length_ = static_cast<int64_t>(size);
  return true;
}

bool CFileStream::Close() {
  if (!file_) return true;
  bool ok = FlushBuffer();
  // The file's Close stands left of && so that it runs even when the flush failed.
  ok = file_->Close() == os::Status::Ok && ok;
  file_.reset();
  wbuf_.clear();
  rbuf_.clear();
  return ok;
}

bool CFileStream::IsOpen() const { return file_ != nullptr; }

bool CFileStream::FlushBuffer() {
  // With nothing pending the answer is good_, so an earlier failure still reaches Close and Flush,
  // and Read returns 0 from then on.
  if (wbuf_.empty()) return good_;
  bool ok = file_->Write(static_cast<uint64_t>(wpos_), wbuf_.data(), wbuf_.size()) == os::Status::Ok;
  // The bytes are dropped even when the write failed; they are not retried.
  wbuf_.clear();
  if (!ok) good_ = false;
  return ok;
}

bool CFileStream::Flush() {
  if (!file_) return false;
  return FlushBuffer() && file_->Sync() == os::Status::Ok;
}

bool CFileStream::Write(const void* data, int size) {
  if (!file_ || !writable_ || size < 0 || (size > 0 && data == nullptr)) return good_ = false;
  // Pending bytes must form one run: with 100 bytes pending from 0, a write at 100 appends, while
  // one at 50 flushes first.
  if (!wbuf_.empty() && wpos_ + static_cast<int64_t>(wbuf_.size()) != pos_ && !FlushBuffer()) return false;
  if (wbuf_.empty()) wpos_ = pos_;
  rbuf_.clear();
  const char* p = static_cast<const char*>(data);
  wbuf_.insert(wbuf_.end(), p, p + size);
  pos_ += size;
  length_ = std::max(length_, pos_);
  if (wbuf_.size() >= kBuffer) return FlushBuffer();
  return true;
}

bool CFileStream::Fill() {
  rbuf_.resize(kBuffer);
  size_t got = 0;
  if (file_->Read(static_cast<uint64_t>(pos_), rbuf_.data(), rbuf_.size(), &got) != os::Status::Ok) {
    rbuf_.clear();
    return false;
  }
  rbuf_.resize(got);
  rpos_ = pos_;
  return got > 0;
}

int CFileStream::Read(void* data, int size) {
  if (!file_ || size < 0 || (size > 0 && data == nullptr)) {
    good_ = false;
    return 0;
  }
  if (!FlushBuffer()) return 0;
  char* out = static_cast<char*>(data);
  int done = 0;
  while (done < size) {
    int64_t inBuf = pos_ - rpos_;
    // With 65536 bytes buffered from 0, position 65536 gives inBuf 65536, one past the last byte,
    // and refills.
    if (rbuf_.empty() || inBuf < 0 || inBuf >= static_cast<int64_t>(rbuf_.size())) {
      if (!Fill()) break;
      inBuf = 0;
    }
    int n = static_cast<int>(std::min<int64_t>(size - done, static_cast<int64_t>(rbuf_.size()) - inBuf));
    std::memcpy(out + done, rbuf_.data() + inBuf, static_cast<size_t>(n));
    done += n;
    pos_ += n;
  }
  if (done < size) good_ = false;
  return done;
}

bool CFileStream::WriteInt(int value) {
  int32_t v = value;
  return Write(&v, 4);
}

int CFileStream::ReadInt() {
  int32_t v = 0;
  return Read(&v, 4) == 4 ? v : 0;
}

bool CFileStream::WriteInt64(int64_t value) { return Write(&value, 8); }

int64_t CFileStream::ReadInt64() {
  int64_t v = 0;
  return Read(&v, 8) == 8 ? v : 0;
}

bool CFileStream::WriteDouble(double value) { return Write(&value, 8); }

double CFileStream::ReadDouble() {
  double v = 0;
  return Read(&v, 8) == 8 ? v : 0.0;
}

bool CFileStream::WriteString(const char16_t* text) {
  if (text == nullptr) return WriteInt(-1);
  size_t n = std::char_traits<char16_t>::length(text);
  if (n > static_cast<size_t>(kMaxText)) return good_ = false;
  return WriteInt(static_cast<int>(n)) && Write(text, static_cast<int>((n + 1) * 2));
}

char16_t* CFileStream::ReadString() {
  int32_t n = ReadInt();
  // ReadInt also answers 0 on failure, so good_ must be tested or a failed read would pass as an
  // empty text.
  if (!good_ || n < 0) return nullptr;
  // Checked before allocating, so a damaged count cannot demand a huge array. A count of 2 needs 6
  // bytes after it, terminator included.
  if (n > kMaxText || int64_t{n + 1} * 2 > GetLength() - pos_) {
    good_ = false;
    return nullptr;
  }
  auto* text = new char16_t[static_cast<size_t>(n) + 1];
  if (Read(text, (n + 1) * 2) != (n + 1) * 2) {
    delete[] text;
    return nullptr;
  }
  // Ends the text even if the stored terminator is not 0.
  text[n] = 0;
  return text;
}

bool CFileStream::Seek(int64_t position) {
  if (!file_ || position < 0) return false;
  pos_ = position;
  return true;
}

int64_t CFileStream::GetLength() { return length_; }
