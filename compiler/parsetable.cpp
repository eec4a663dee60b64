/*
 * Saves parse tables to a cache file, loads them back and checks them. Saving encodes a header and
 * the rows into one buffer and writes it in a single call. Loading goes the other way in stages:
 * header fields and file length first, then the rows, then the range check of IsValidCAysTable,
 * and the caller's table is replaced only when they all pass. EncodeRow and DecodeRow share one
 * byte layout, so they must change together.
 */
#include "compiler/parsetable.h"

#include <cstring>
#include <memory>

#include "compiler/grammar.h"
#include "platform/os/file.h"
#include "platform/utilon/bytes.h"

namespace qor {
namespace {

// More states than any grammar of this size can have; bounds the allocation
// a damaged header could ask for.
constexpr int32_t kMaxStates = 1 << 20;

// 123 cells of 4 integers plus 73 gotos: 492 + 73 = 565.
constexpr size_t kRowInts = sizeof(CAysTableRow) / 4;
static_assert(kRowInts == 565, "a row is 565 integers");

void DecodeRow(const unsigned char* p, CAysTableRow* row) {
  for (int t = 0; t < kTerminalCount; ++t, p += 16) {
    row->cells[t] = {utilon::Load<int32_t>(p), utilon::Load<int32_t>(p + 4), utilon::Load<int32_t>(p + 8),
                     utilon::Load<int32_t>(p + 12)};
  }
  // p has moved 123 * 16 = 1968 bytes by now, which is where the gotos begin.
  for (int n = 0; n < kNonterminalCount; ++n, p += 4) row->gotos[n] = utilon::Load<int32_t>(p);
}

void EncodeRow(const CAysTableRow& row, unsigned char* p) {
  for (int t = 0; t < kTerminalCount; ++t, p += 16) {
    const CAysTableCell& c = row.cells[t];
    // Cells without an action carry zeros.
    bool acts = c.action != CAYS_ERROR;
    utilon::Store<int32_t>(p, c.action);
    utilon::Store<int32_t>(p + 4, acts ? c.next : 0);
    utilon::Store<int32_t>(p + 8, acts ? c.nonterminal : 0);
    utilon::Store<int32_t>(p + 12, acts ? c.production : 0);
  }
  for (int n = 0; n < kNonterminalCount; ++n, p += 4) utilon::Store<int32_t>(p, row.gotos[n]);
}

}  // namespace

bool IsValidCAysTable(const CAysTable& table) {
  // The upper bound also makes the cast to int32_t below exact.
  if (table.empty() || table.size() > static_cast<size_t>(kMaxStates)) return false;
  const int32_t n = static_cast<int32_t>(table.size());
  for (const CAysTableRow& row : table) {
    for (const CAysTableCell& c : row.cells) {
      switch (c.action) {
        case CAYS_ERROR:
          break;
        case CAYS_SHIFT:
          if (c.next < 0 || c.next >= n) return false;
          break;
        case CAYS_REDUCE:
          // Tested first, because ProductionCount is then asked about this symbol.
          if (!IsNonterminal(c.nonterminal)) return false;
          if (c.production < 0 || c.production >= grammar::ProductionCount(c.nonterminal)) return false;
          break;
        default:
          return false;
      }
    }
    for (int32_t g : row.gotos) {
      // -1 means no goto, so the range starts one below the state indexes.
      if (g < -1 || g >= n) return false;
    }
  }
  return true;
}

// The empty test keeps memcmp from being given the null data pointer an empty vector may have.
bool SameCAysTable(const CAysTable& a, const CAysTable& b) {
  // Rows are plain 32-bit integers without padding.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(CAysTableRow)) == 0);
}

bool LoadCAysTableFile(std::u16string_view path, int32_t version, CAysTable* table) {
  os::FileSystem* fs = os::CurrentFileSystem();
  if (!fs->Exists(path)) return false;
  std::unique_ptr<os::File> file;
  // Read and write, as the table's owner: a file it may not replace is not used.
  if (fs->Open(path, os::OpenMode::ReadWrite, os::OpenOptions{}, &file) != os::Status::Ok) return false;
  unsigned char head[sizeof(CAysTableHeader)];
  uint64_t size = 0;
  if (file->Size(&size) != os::Status::Ok || file->ReadExact(0, head, sizeof head) != os::Status::Ok) {
    file->Close();
    return false;
  }
  CAysTableHeader h{utilon::Load<int32_t>(head), utilon::Load<int32_t>(head + 4), utilon::Load<int32_t>(head + 8),
                    utilon::Load<int32_t>(head + 12)};
  // The state count is checked before it enters the length, and the length must match exactly: 2
  // states need 16 + 2 * 2260 = 4536 bytes, so a shortened or extended file is refused.
  if (h.version != version || h.terminalColumns != kTerminalCount ||
      h.nonterminalColumns != kNonterminalCount || h.stateCount <= 0 || h.stateCount > kMaxStates ||
      size != sizeof(CAysTableHeader) + static_cast<uint64_t>(h.stateCount) * sizeof(CAysTableRow)) {
    file->Close();
    return false;
  }
  std::vector<unsigned char> body(static_cast<size_t>(h.stateCount) * sizeof(CAysTableRow));
  os::Status s = file->ReadExact(sizeof(CAysTableHeader), body.data(), body.size());
  file->Close();
  if (s != os::Status::Ok) return false;
  // Rows are decoded into a local table so that a failed check leaves *table as it was.
  CAysTable loaded(static_cast<size_t>(h.stateCount));
  for (size_t r = 0; r < loaded.size(); ++r) DecodeRow(body.data() + r * sizeof(CAysTableRow), &loaded[r]);
  if (!IsValidCAysTable(loaded)) return false;
  *table = std::move(loaded);
  return true;
}

bool SaveCAysTableFile(std::u16string_view path, int32_t version, const CAysTable& table) {
  std::unique_ptr<os::File> file;
  if (os::CurrentFileSystem()->Open(path, os::OpenMode::CreateAlways, os::OpenOptions{}, &file) !=
      os::Status::Ok) {
    return false;
  }
  // An empty table would be written as a bare header, which LoadCAysTableFile refuses for its
  // state count of 0.
  std::vector<unsigned char> data(sizeof(CAysTableHeader) + table.size() * sizeof(CAysTableRow));
  utilon::Store<int32_t>(data.data(), version);
  utilon::Store<int32_t>(data.data() + 4, static_cast<int32_t>(table.size()));
  utilon::Store<int32_t>(data.data() + 8, kTerminalCount);
  utilon::Store<int32_t>(data.data() + 12, kNonterminalCount);
  for (size_t r = 0; r < table.size(); ++r) {
    EncodeRow(table[r], data.data() + sizeof(CAysTableHeader) + r * sizeof(CAysTableRow));
  }
  os::Status s = file->Write(0, data.data(), data.size());
  // The file is closed even after a failed write, and a failing close counts as a failed save.
  os::Status c = file->Close();
  return s == os::Status::Ok && c == os::Status::Ok;
}

}  // namespace qor
