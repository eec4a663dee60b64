// A sequential binary file stream with a read/write buffer. Integers are
// stored little-endian; a text is an int32 character count (-1 for none)
// followed by that many UTF-16 units and a terminating 0.
//
// Thread use: one user at a time. Not copyable (owns an open file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {
class File;
}

class CFileStream {
 public:
  CFileStream();
  ~CFileStream();
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  // Creates (or empties) a file for writing and reading.
  bool New(const char16_t* path);
  // Opens an existing file for reading (and writing when asked).
  bool Open(const char16_t* path, bool writable = false);
  bool Close();
  bool IsOpen() const;
  // False once a read ran past the end or a call failed.
  bool Good() const { return good_; }

  bool Write(const void* data, int size);
  // Bytes read; short at the end of the file.
  int Read(void* data, int size);
  bool WriteInt(int value);
  int ReadInt();
  bool WriteInt64(int64_t value);
  int64_t ReadInt64();
  bool WriteDouble(double value);
  double ReadDouble();
  bool WriteString(const char16_t* text);
  // A new array (delete[] by the caller), or nullptr for none or on failure.
  char16_t* ReadString();

  int64_t GetPosition() const { return pos_; }
  bool Seek(int64_t position);
  int64_t GetLength();
  bool Flush();

 private:
  bool FlushBuffer();
  bool Fill();

  std::unique_ptr<os::File> file_;
  bool writable_ = false;
  bool good_ = true;
  int64_t pos_ = 0;           // logical position
  int64_t length_ = 0;        // file length as far as known
  std::vector<char> wbuf_;    // pending writes, starting at wpos_
  int64_t wpos_ = 0;
  std::vector<char> rbuf_;    // read-ahead, starting at rpos_
  int64_t rpos_ = 0;
};
