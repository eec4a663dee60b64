// The protection file as a redo journal. After the header page come records:
// page records (64-byte header + 4096-byte image of a physical page, -1 the
// file header) and commit records (64 bytes) that close one atom. Every
// record header carries the journal's epoch, the atom's number and a
// checksum; a commit record carries the count and a checksum of the page
// records it closes. Loading keeps only what complete commits cover, so a torn
// tail is ignored; a new epoch (Reset) makes every older record stale, so the
// file need not be cut back: new records overwrite the stale ones in place.
// A header of version 2 names where its epoch's records begin (version 1:
// after the header page), so that an epoch whose header is not synced yet
// can write beside the records of the one before.
// Inside the open atom a page written again rewrites its own record, so an
// atom holds one record per page; the commit record's checksum is taken over
// the atom's records as they finally stand.
//
// Atom numbers rise: every record of an atom carries its number, and each
// atom's number is above the one committed before it. A commit that failed
// gives up its number and its records are written over from their start
// (Rewind), so whatever is left of them after a later, shorter atom carries a
// lower number than that atom and ends the replay there.
#include <algorithm>

#include "platform/os/system.h"
#include "platform/pagestor/pagefile_internal.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/crc32.h"

namespace pagestor_internal {

namespace {

constexpr int kRecMagic = 0;
constexpr int kRecEpoch = 4;
constexpr int kRecSeq = 8;
constexpr int kRecPhys = 12;    // page record: physical page; commit: record count
constexpr int kRecCheck = 16;   // page record: image checksum; commit: checksum of the records
constexpr int kRecSelf = 60;    // checksum of bytes 0..59
constexpr int kAppendBatch = 64;

uint32_t ChainCrc(uint32_t crc, int32_t phys, uint32_t imageCrc) {
  char buf[8];
  utilon::Store<int32_t>(buf, phys);
  utilon::Store<uint32_t>(buf + 4, imageCrc);
  return Crc32(buf, 8, crc);
}

void SealRecord(char* rec) { utilon::Store<uint32_t>(rec + kRecSelf, Crc32(rec, kRecSelf)); }
bool RecordSealed(const char* rec) { return utilon::Load<uint32_t>(rec + kRecSelf) == Crc32(rec, kRecSelf); }

}  // namespace

uint32_t Crc32(const void* data, size_t n, uint32_t crc) { return UtilonCrc32(data, n, crc); }

void PageOffsets::Set(int phys, uint64_t at) {
  const size_t i = Slot(phys);
  const size_t c = i / kChunk;
  if (c >= chunks_.size()) {
    if (at == 0) return;
    chunks_.resize(c + 1);
  }
  if (!chunks_[c]) {
    if (at == 0) return;
    chunks_[c] = std::make_unique<Chunk>();
  }
  uint64_t& slot = chunks_[c]->at[i % kChunk];
  count_ += (at != 0) - (slot != 0);
  slot = at;
}

void Journal::Forget() {
  index_.Clear();
  shadowed_.clear();
  pending_.clear();
  seq_ = 0;
  end_ = start_;
  committedEnd_ = start_;
}

void Journal::Rewind() {
  for (const auto& [phys, at] : shadowed_) index_.Set(phys, at);
  shadowed_.clear();
  pending_.clear();
  end_ = committedEnd_;
  ++seq_;
}

std::vector<int> Journal::PendingPages() const {
  std::vector<int> pages;
  pages.reserve(shadowed_.size());
  for (const auto& entry : shadowed_) pages.push_back(entry.first);
  std::sort(pages.begin(), pages.end());
  return pages;
}

os::Status Journal::Load(os::File* file, bool* valid) {
  *valid = false;
  start_ = kPage;
  guard_ = UINT64_MAX;
  headerPending_ = false;
  dataBarrier_ = nullptr;
  dataSyncFailed_ = false;
  Forget();
  uint64_t size = 0;
  os::Status st = file->Size(&size);
  if (st != os::Status::Ok) return st;
  if (size < static_cast<uint64_t>(kJrnSector)) return os::Status::Ok;
  char sector[kJrnSector];
  st = file->ReadExact(0, sector, sizeof sector);
  if (st != os::Status::Ok) return st;
  uint32_t stored = utilon::Load<uint32_t>(sector + kJrnHdrCrc);
  utilon::Store<uint32_t>(sector + kJrnHdrCrc, 0);
  const int32_t version = utilon::Load<int32_t>(sector + kJrnHdrVersion);
  if (utilon::Load<uint32_t>(sector) != kJrnMagic || (version != 1 && version != 2) ||
      Crc32(sector, sizeof sector) != stored) {
    return os::Status::Ok;
  }
  // A start past the end is an empty epoch: a cut back whose new header was
  // lost, or an epoch that never wrote.
  const uint64_t start = version == 1 ? kPage : utilon::Load<uint64_t>(sector + kJrnHdrStart);
  if (start < static_cast<uint64_t>(kPage)) return os::Status::Ok;
  start_ = start;
  end_ = committedEnd_ = start;
  guard_ = UINT64_MAX;
  skipEpoch_ = true;
  epoch_ = utilon::Load<uint32_t>(sector + kJrnHdrEpoch);
  guid_ = GuidString(sector + kJrnHdrGuid);
  title_ = utilon::Load<FileTitle>(sector + kJrnHdrTitle);
  *valid = true;

  std::vector<std::pair<int, uint64_t>> pending;
  uint32_t crc = 0;
  uint32_t atom = 0;  // number of the atom being read
  uint64_t off = start_;
  std::vector<char> rec(kRecPageSize);
  while (off + kRecHeader <= size) {
    if (file->ReadExact(off, rec.data(), kRecHeader) != os::Status::Ok) break;
    if (!RecordSealed(rec.data()) || utilon::Load<uint32_t>(rec.data() + kRecEpoch) != epoch_) break;
    // seq_ is the lowest number the next atom may carry.
    uint32_t seq = utilon::Load<uint32_t>(rec.data() + kRecSeq);
    if (pending.empty() ? seq < seq_ : seq != atom) break;
    atom = seq;
    uint32_t magic = utilon::Load<uint32_t>(rec.data() + kRecMagic);
    if (magic == kRecPageMagic) {
      int32_t phys = utilon::Load<int32_t>(rec.data() + kRecPhys);
      if (phys < -1 || off + kRecPageSize > size) break;
      if (file->ReadExact(off + kRecHeader, rec.data() + kRecHeader, kPage) != os::Status::Ok) break;
      uint32_t imageCrc = Crc32(rec.data() + kRecHeader, kPage);
      if (imageCrc != utilon::Load<uint32_t>(rec.data() + kRecCheck)) break;
      pending.emplace_back(phys, off + kRecHeader);
      crc = ChainCrc(crc, phys, imageCrc);
      off += kRecPageSize;
      continue;
    }
    if (magic != kRecCommitMagic) break;
    if (utilon::Load<uint32_t>(rec.data() + kRecPhys) != pending.size() || utilon::Load<uint32_t>(rec.data() + kRecCheck) != crc) break;
    for (const auto& [phys, at] : pending) index_.Set(phys, at);
    pending.clear();
    crc = 0;
    seq_ = atom + 1;
    off += kRecHeader;
    end_ = off;
  }
  committedEnd_ = end_;
  return os::Status::Ok;
}

os::Status Journal::Reset(os::File* file, const std::string& guid, const FileTitle& title, ResetMode mode,
                          os::File* data) {
  if (dataSyncFailed_) return os::Status::IO;
  uint32_t epoch = epoch_ + (skipEpoch_ ? 2 : 1);
  if (epoch_ == 0) epoch = static_cast<uint32_t>(os::ClockTicks()) | 1u;
  // A deferred header needs the one before it durable: that is the header a
  // power cut leaves, and its records are the ones to write around.
  if (mode == ResetMode::Defer && (guard_ != UINT64_MAX || headerPending_ || pending_.size() != 0)) {
    mode = ResetMode::Sync;
  }
  uint64_t start = kPage;
  uint64_t guard = UINT64_MAX;
  if (mode == ResetMode::Defer) {
    if (start_ > static_cast<uint64_t>(kPage)) {
      guard = start_;
    } else {
      start = committedEnd_;
    }
  }
  std::vector<char> page(kPage, 0);
  utilon::Store<uint32_t>(page.data(), kJrnMagic);
  utilon::Store<uint32_t>(page.data() + kJrnHdrEpoch, epoch);
  utilon::Store<int32_t>(page.data() + kJrnHdrVersion, start == kPage ? 1 : 2);
  std::memcpy(page.data() + kJrnHdrGuid, guid.data(), std::min<size_t>(guid.size(), 63));
  utilon::Store(page.data() + kJrnHdrTitle, title);
  if (start != kPage) utilon::Store<uint64_t>(page.data() + kJrnHdrStart, start);
  utilon::Store<uint32_t>(page.data() + kJrnHdrCrc, Crc32(page.data(), kJrnSector));
  os::Status st = os::Status::Ok;
  if (mode != ResetMode::Defer) {
    // A data file a deferred reset left unsynced is this one or older.
    if (dataBarrier_ != nullptr && dataBarrier_ != data) st = dataBarrier_->Sync();
    if (st == os::Status::Ok && data != nullptr) st = data->Sync();
    if (st != os::Status::Ok) return st;
    dataBarrier_ = nullptr;
  }
  // Written now only when nothing waits for it; else by SyncWithHeader.
  if (mode != ResetMode::Defer || data == nullptr) st = file->Write(0, page.data(), page.size());
  if (st == os::Status::Ok && mode == ResetMode::Shrink) st = file->Truncate(kPage);
  if (st == os::Status::Ok && mode != ResetMode::Defer) st = file->Sync();
  if (st != os::Status::Ok) return st;
  headerPending_ = mode == ResetMode::Defer;
  if (headerPending_) {
    header_.swap(page);
    dataBarrier_ = data;
  }
  start_ = start;
  guard_ = guard;
  Forget();
  epoch_ = epoch;
  skipEpoch_ = false;
  guid_ = guid.substr(0, 63);
  title_ = title;
  return os::Status::Ok;
}

os::Status Journal::SyncWithHeader(os::File* file) {
  if (dataSyncFailed_) return os::Status::IO;
  if (headerPending_ && dataBarrier_ != nullptr) {
    // A failed sync may have dropped the copy from the system's cache, so
    // no later one can vouch for it: the old epoch must stay the one replayed.
    if (dataBarrier_->Sync() != os::Status::Ok) {
      dataSyncFailed_ = true;
      return os::Status::IO;
    }
    dataBarrier_ = nullptr;
  }
  if (headerPending_) {
    const os::Status st = file->Write(0, header_.data(), header_.size());
    if (st != os::Status::Ok) return st;
  }
  const os::Status st = file->Sync();
  if (st != os::Status::Ok) return st;
  headerPending_ = false;
  guard_ = UINT64_MAX;
  return os::Status::Ok;
}

os::Status Journal::WriteGuarded(os::File* file, uint64_t at, const void* data, size_t n) {
  if (at + n > guard_) {
    const os::Status st = SyncWithHeader(file);
    if (st != os::Status::Ok) return st;
  }
  return file->Write(at, data, n);
}

void Journal::MakeRecord(char* rec, int phys, const char* image, uint32_t imageCrc) const {
  std::memset(rec, 0, kRecHeader);
  utilon::Store<uint32_t>(rec + kRecMagic, kRecPageMagic);
  utilon::Store<uint32_t>(rec + kRecEpoch, epoch_);
  utilon::Store<uint32_t>(rec + kRecSeq, seq_);
  utilon::Store<int32_t>(rec + kRecPhys, phys);
  utilon::Store<uint32_t>(rec + kRecCheck, imageCrc);
  SealRecord(rec);
  std::memcpy(rec + kRecHeader, image, kPage);
}

os::Status Journal::Append(os::File* file, const std::vector<std::pair<int, const char*>>& pages) {
  // A page with a record in the open atom has that record rewritten in
  // place: an atom far larger than the cache, which spills the same pages
  // again and again, keeps the journal at one record per page it changed.
  // Rewrites of neighbouring records go out in one write.
  rewrites_.clear();
  appends_.clear();
  for (const auto& entry : pages) {
    const uint64_t at = index_.Get(entry.first);
    if (at > committedEnd_) {
      rewrites_.emplace_back(static_cast<size_t>((at - kRecHeader - committedEnd_) / kRecPageSize), entry.second);
    } else {
      appends_.push_back(entry);
    }
  }
  std::sort(rewrites_.begin(), rewrites_.end());
  for (size_t from = 0; from < rewrites_.size();) {
    size_t n = 1;
    while (from + n < rewrites_.size() && n < kAppendBatch && rewrites_[from + n].first == rewrites_[from].first + n) ++n;
    scratch_.resize(n * kRecPageSize);
    uint32_t crcs[kAppendBatch];
    for (size_t i = 0; i < n; ++i) {
      const auto& [slot, image] = rewrites_[from + i];
      crcs[i] = Crc32(image, kPage);
      MakeRecord(scratch_.data() + i * kRecPageSize, pending_[slot].first, image, crcs[i]);
    }
    os::Status st = file->Write(committedEnd_ + rewrites_[from].first * kRecPageSize, scratch_.data(), n * kRecPageSize);
    if (st != os::Status::Ok) return st;
    for (size_t i = 0; i < n; ++i) pending_[rewrites_[from + i].first].second = crcs[i];
    from += n;
  }

  size_t done = 0;
  while (done < appends_.size()) {
    size_t n = std::min<size_t>(kAppendBatch, appends_.size() - done);
    scratch_.resize(n * kRecPageSize);
    uint32_t crcs[kAppendBatch];
    for (size_t i = 0; i < n; ++i) {
      const auto& [phys, image] = appends_[done + i];
      crcs[i] = Crc32(image, kPage);
      MakeRecord(scratch_.data() + i * kRecPageSize, phys, image, crcs[i]);
    }
    os::Status st = WriteGuarded(file, end_, scratch_.data(), n * kRecPageSize);
    if (st != os::Status::Ok) return st;
    for (size_t i = 0; i < n; ++i) {
      int phys = appends_[done + i].first;
      uint64_t at = end_ + i * kRecPageSize + kRecHeader;
      // Only a page's first record in the atom shadows a committed one.
      const uint64_t shadowed = index_.Get(phys);
      if (shadowed <= committedEnd_) shadowed_.emplace_back(phys, shadowed);
      index_.Set(phys, at);
      pending_.emplace_back(phys, crcs[i]);
    }
    end_ += n * kRecPageSize;
    done += n;
  }
  return os::Status::Ok;
}

os::Status Journal::Commit(os::File* file) {
  char rec[kRecHeader] = {};
  utilon::Store<uint32_t>(rec + kRecMagic, kRecCommitMagic);
  utilon::Store<uint32_t>(rec + kRecEpoch, epoch_);
  utilon::Store<uint32_t>(rec + kRecSeq, seq_);
  uint32_t chain = 0;
  for (const auto& [phys, imageCrc] : pending_) chain = ChainCrc(chain, phys, imageCrc);
  utilon::Store<uint32_t>(rec + kRecPhys, static_cast<uint32_t>(pending_.size()));
  utilon::Store<uint32_t>(rec + kRecCheck, chain);
  SealRecord(rec);
  os::Status st = WriteGuarded(file, end_, rec, sizeof rec);
  if (st != os::Status::Ok) return st;
  st = SyncWithHeader(file);
  if (st != os::Status::Ok) {
    // The record may still reach the disk from the cache: take it back.
    const char zeros[kRecHeader] = {};
    file->Write(end_, zeros, sizeof zeros);
    return st;
  }
  end_ += sizeof rec;
  committedEnd_ = end_;
  ++seq_;
  pending_.clear();
  shadowed_.clear();
  return os::Status::Ok;
}

std::vector<std::pair<int, uint64_t>> Journal::Index() const {
  std::vector<std::pair<int, uint64_t>> all;
  all.reserve(index_.Size());
  index_.ForEach([&all](int phys, uint64_t at) { all.emplace_back(phys, at); });
  return all;
}

bool Journal::Find(int phys, uint64_t* offset) const {
  const uint64_t at = index_.Get(phys);
  if (at == 0) return false;
  *offset = at;
  return true;
}

}  // namespace pagestor_internal
