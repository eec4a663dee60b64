// Faults at the database level. Random edit workloads (a table and its
// derived table, a unique index and one with duplicates, adds, deletes,
// setters, refused duplicates, undo and redo) run over the fault-injecting
// disk with one fault (power cut, I/O error, full disk, short write) at each
// of their write and sync events; a model says what must survive. After the
// fault comes one more edit, then Close and reopen: every edit that answered
// true is in the file, none that answered false is, and both indexes and the
// record counts agree with the records. Also: a disk that fills up and frees
// again, and a fault at every event of the schema operations.
//
// VORN_FAULT_SEEDS sets the number of workloads per fault kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

const coretest::DbFiles kFiles(u"/db");

// Fields of Base (0 is the InnerID); Child derives from Base and adds Extra.
constexpr int kKey = 1;    // int, unique index
constexpr int kTag = 2;    // int64, index with duplicates
constexpr int kValue = 3;  // double
constexpr int kExtra = 4;  // int, Child only

struct Row {
  bool child = false;
  int32_t key = 0;
  int64_t tag = 0;
  double value = 0;
  int32_t extra = 0;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<int64_t, Row>;  // by InnerID

std::string Show(const Rows& rows) {
  std::ostringstream s;
  for (const auto& [id, r] : rows) {
    s << " " << id << (r.child ? "c" : "b") << "{" << r.key << "," << r.tag << "," << r.value << ","
      << r.extra << "}";
  }
  return s.str();
}

struct FaultCase {
  const char* name;
  os::FaultKind kind;
};
const FaultCase kFaultCases[] = {
    {"PowerCut", os::FaultKind::PowerLoss},
    {"IOError", os::FaultKind::IOError},
    {"DiskFull", os::FaultKind::DiskFull},
    {"ShortWrite", os::FaultKind::ShortWrite},
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Reaches the protected index searches.
struct IndexProbe : CDBField {
  static FileAddress Exact(CDBField* f, int64_t id) {
    FileAddress (CDBField::*m)(const void*, bool) = &IndexProbe::SearchByIndexTree;
    return (f->*m)(&id, false);
  }
  template <typename T>
  static std::vector<FileAddress> Range(CDBField* f, T low, T high) {
    void (CDBField::*m)(const void*, bool, const void*, bool, CFileAddressList*, bool) =
        &IndexProbe::SearchByIndexTree;
    CFileAddressList list;
    (f->*m)(&low, true, &high, true, &list, false);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  template <typename T>
  static std::vector<FileAddress> Equal(CDBField* f, T value) {
    return Range<T>(f, value, value);
  }
  template <typename T>
  static size_t Entries(CDBField* f) {
    return Range<T>(f, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()).size();
  }
};

// A database over the fault-injecting disk: Base and Child as above.
class Disk {
 public:
  explicit Disk(uint64_t seed, bool withRecordCache = false)
      : fault(&mem, seed), swap(&fault), recordCache(withRecordCache) {
    fault.CreateDirectory(u"/db");
  }
  ~Disk() { db.reset(); }

  bool Create() {
    MakeDatabase();
    if (!coretest::NewFiles(*db, kFiles)) return false;
    CDBTable* b = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
    if (b == nullptr || b->AddField(u"Key", FIELDTYPE_INT) != kKey ||
        b->AddField(u"Tag", FIELDTYPE_INT64) != kTag || b->AddField(u"Value", FIELDTYPE_DOUBLE) != kValue) {
      return false;
    }
    db->BeginAtom();
    b->GetField(kKey)->GetFieldStru()->isIndex = 1;
    b->GetField(kKey)->GetFieldStru()->isDuplicate = 0;
    b->GetField(kTag)->GetFieldStru()->isIndex = 1;
    b->GetField(kTag)->GetFieldStru()->isDuplicate = 1;
    b->GetField(kKey)->SetDataChanged();
    b->GetField(kTag)->SetDataChanged();
    db->EndAtom();
    CDBTable* c = db->GetTable(db->AddTable(u"Child", TABLETYPE_NORMAL, b));
    if (c == nullptr || c->AddField(u"Extra", FIELDTYPE_INT) != kExtra) return false;
    return Bind();
  }
  bool Open() {
    MakeDatabase();
    return coretest::OpenFiles(*db, kFiles) && Bind();
  }
  // A small journal limit, so that the workloads checkpoint often.
  void MakeDatabase() {
    db = std::make_unique<CDatabase>(1, true, recordCache);
    db->FileManager()->SetJournalLimit(1 << 20);
  }
  bool Reopen() {
    db->Close();
    return Open();
  }
  // The process dies with the device: nothing more is written.
  bool ReviveAndReopen() {
    db->CloseFileHandle();
    db.reset();
    fault.Revive();
    return Open();
  }
  uint64_t UsedBytes() {
    std::vector<os::DirEntry> entries;
    fault.List(u"/db", u"*", &entries);
    uint64_t sum = 0;
    for (const os::DirEntry& e : entries) sum += e.size;
    return sum;
  }

  // The record of that InnerID, found through the InnerID index.
  FileAddress Find(int64_t id) const { return IndexProbe::Exact(base->GetField(0), id); }

  // The records as the database lists them.
  Rows Read(std::string* problems) const {
    Rows rows;
    CFileAddressList list;
    base->GetAllRecords(&list);
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* r = base->CreateRecordMap(list[i]);
      if (r == nullptr) {
        *problems += " unmappable record;";
        continue;
      }
      RecordFreeGuard free(r);
      CDBTable* own = r->Table();
      Row row;
      row.child = own == child;
      row.key = own->GetField(kKey)->DirectGetInteger(r);
      row.tag = own->GetField(kTag)->DirectGetInt64(r);
      row.value = own->GetField(kValue)->DirectGetDouble(r);
      if (row.child) row.extra = own->GetField(kExtra)->DirectGetInteger(r);
      const int64_t id = own->GetField(0)->DirectGetInt64(r);
      if (!rows.emplace(id, row).second) *problems += " InnerID listed twice;";
    }
    return rows;
  }

  // Whether indexes and counters agree with rows (the records read).
  std::string IndexProblems(const Rows& rows) const {
    std::ostringstream s;
    std::map<int64_t, size_t> perTag;
    int children = 0;
    for (const auto& [id, r] : rows) {
      ++perTag[r.tag];
      children += r.child ? 1 : 0;
    }
    CDBField* key = base->GetField(kKey);
    CDBField* tag = base->GetField(kTag);
    for (const auto& [id, r] : rows) {
      const FileAddress at = Find(id);
      if (at.IsNull()) s << " InnerID " << id << " not indexed;";
      const std::vector<FileAddress> byKey = IndexProbe::Equal<int32_t>(key, r.key);
      if (byKey.size() != 1 || byKey[0] != at) s << " key " << r.key << ": " << byKey.size() << " entries;";
      const std::vector<FileAddress> byTag = IndexProbe::Equal<int64_t>(tag, r.tag);
      bool has = false;
      for (const FileAddress& a : byTag) has = has || a == at;
      if (byTag.size() != perTag[r.tag] || !has) s << " tag " << r.tag << ": " << byTag.size() << " entries;";
    }
    if (IndexProbe::Entries<int32_t>(key) != rows.size()) s << " stale key entries;";
    if (IndexProbe::Entries<int64_t>(tag) != rows.size()) s << " stale tag entries;";
    const int n = static_cast<int>(rows.size());
    if (base->RecordCount() != n || base->InstanceRecordCount() != n - children ||
        child->RecordCount() != children || child->InstanceRecordCount() != children) {
      s << " counts " << base->RecordCount() << "/" << base->InstanceRecordCount() << "/"
        << child->RecordCount() << " for " << n << "/" << n - children << "/" << children << ";";
    }
    return s.str();
  }

  // Empty when the database holds exactly one of the expected row sets
  // and its indexes and counters agree.
  std::string Problems(const std::vector<const Rows*>& expected) const {
    std::string problems;
    const Rows rows = Read(&problems);
    bool match = false;
    for (const Rows* e : expected) match = match || rows == *e;
    if (!match) {
      problems += " holds" + Show(rows) + "; expected";
      for (const Rows* e : expected) problems += Show(*e) + " |";
    }
    return problems + IndexProblems(rows);
  }

  int UndoCount() const { return db->CommandLog() != nullptr ? db->CommandLog()->GetUndoCount() : -1; }
  int RedoCount() const { return db->CommandLog() != nullptr ? db->CommandLog()->GetRedoCount() : -1; }

  os::MemFileSystem mem;
  os::FaultFileSystem fault;
  os::ScopedFileSystem swap;
  bool recordCache;
  std::unique_ptr<CDatabase> db;
  CDBTable* base = nullptr;
  CDBTable* child = nullptr;

 private:
  bool Bind() {
    base = db->GetTable(u"Base");
    child = db->GetTable(u"Child");
    return base != nullptr && child != nullptr;
  }
};

// Random edits through the public API, with the model of what the database
// must hold: the rows now and the row sets undo and redo give back.
class Workload {
 public:
  Workload(Disk& disk, uint64_t seed) : d_(disk), rng_(seed) {}

  const Rows& Now() const { return now_; }
  // The rows before the last edit and those it meant to leave.
  const Rows& Before() const { return before_; }
  const Rows& Intended() const { return intended_; }

  // One random edit; the model follows its answer.
  bool Step() {
    before_ = now_;
    unsure_ = false;
    const int pick = static_cast<int>(rng_() % 100);
    if (pick < 12 && !undo_.empty()) return Named("undo", Replay(true));
    if (pick < 22 && !redo_.empty()) return Named("redo", Replay(false));
    if (now_.size() >= 2 && pick < 27) return Named("duplicate add", Refused(AddDuplicate()));
    if (now_.size() >= 2 && pick < 32) return Named("duplicate key", Refused(SetDuplicateKey()));
    if (!now_.empty() && pick < 44) return Named("delete", Delete());
    if (!now_.empty() && pick < 54) return Named("set key", SetKey(nextKey_++));
    if (!now_.empty() && pick < 66) return Named("set tag", SetTag());
    if (!now_.empty() && pick < 78) return Named("set value", SetValue());
    return Named("add", Add(rng_() % 3 == 0, nextKey_++));
  }
  // What the last edit was, for messages.
  const char* LastEdit() const { return last_; }
  // The rows the database may hold now: a replay in a database that then
  // refused further edits may have happened or not.
  std::vector<const Rows*> Possible() const {
    if (unsure_) return {&now_, &maybe_};
    return {&now_};
  }

  // The edit after a fault: a new record with a fresh key.
  bool AddFresh() {
    before_ = now_;
    return Add(false, nextKey_++);
  }

  // Empty when the log holds exactly the model's undo and redo steps, or
  // the database refuses edits until reopened (history ends with it).
  std::string HistoryProblems() const {
    if (d_.db->IsRefusing()) return "";
    const int undo = static_cast<int>(undo_.size()), redo = static_cast<int>(redo_.size());
    if (d_.UndoCount() == undo && d_.RedoCount() == redo) return "";
    std::ostringstream s;
    s << " log has " << d_.UndoCount() << " undo / " << d_.RedoCount() << " redo steps, expected "
      << undo_.size() << " / " << redo_.size() << ";";
    return s.str();
  }

 private:
  // The edit answered; its intended rows become the model's when it said yes.
  // A failed edit may drop the redo steps (the log discards them before it
  // stores a step), but never leaves an undo step.
  bool Answer(bool answer) {
    if (answer) {
      undo_.push_back(now_);
      redo_.clear();
      now_ = intended_;
    } else if (d_.RedoCount() == 0) {
      redo_.clear();
    }
    return answer;
  }
  bool Named(const char* name, bool answer) {
    last_ = name;
    return answer;
  }
  // A refused edit must answer false and leave everything as it was.
  bool Refused(bool answer) {
    EXPECT_FALSE(answer) << "a refused duplicate answered true";
    return Answer(false);
  }

  int64_t RandomId() {
    auto it = now_.begin();
    std::advance(it, static_cast<long>(rng_() % now_.size()));
    return it->first;
  }
  int32_t OtherKey(int64_t id) {
    int64_t other = id;
    while (other == id) other = RandomId();
    return now_.at(other).key;
  }

  // A new record filled and added in one edit.
  bool NewRecord(bool inChild, int32_t key, int64_t tag, double value, int32_t extra, int64_t* id) {
    CDBTable* t = inChild ? d_.child : d_.base;
    CDatabase& db = *d_.db;
    db.BeginEdit();
    const FileAddress at = t->NewRecord();
    bool added = false;
    if (CDBRecord* r = t->CreateRecordMap(at)) {
      {
        RecordFreeGuard free(r);
        t->GetField(kKey)->DirectSetInteger(r, key);
        t->GetField(kTag)->DirectSetInt64(r, tag);
        t->GetField(kValue)->DirectSetDouble(r, value);
        if (inChild) t->GetField(kExtra)->DirectSetInteger(r, extra);
      }
      added = t->AddRecord(at, true);
      if (added) {
        CDBRecord* again = t->CreateRecordMap(at);
        RecordFreeGuard free(again);
        *id = again != nullptr ? t->GetField(0)->DirectGetInt64(again) : -1;
      }
    }
    const bool ended = db.EndEdit(u"撤销 添加记录", u"重复 添加记录");
    return added && ended;
  }

  bool Add(bool inChild, int32_t key) {
    const Row row{inChild, key, static_cast<int64_t>(rng_() % 4), static_cast<double>(rng_() % 1000) / 8,
                  inChild ? static_cast<int32_t>(rng_() % 100) : 0};
    int64_t id = -1;
    intended_ = now_;
    const bool answer = NewRecord(inChild, row.key, row.tag, row.value, row.extra, &id);
    if (answer) intended_[id] = row;
    return Answer(answer);
  }
  bool AddDuplicate() {
    int64_t id = -1;
    intended_ = now_;
    return NewRecord(rng_() % 2 == 0, now_.at(RandomId()).key, 0, 0, 0, &id);
  }

  // fn runs on the mapped record of id; false when it cannot be found.
  bool OnRecord(int64_t id, const std::function<bool(CDBTable*, CDBRecord*)>& fn) {
    CDBRecord* r = d_.base->CreateRecordMap(d_.Find(id));
    EXPECT_NE(r, nullptr) << "record " << id << " is missing";
    if (r == nullptr) return false;
    RecordFreeGuard free(r);
    return fn(r->Table(), r);
  }

  bool Delete() {
    const int64_t id = RandomId();
    intended_ = now_;
    intended_.erase(id);
    const FileAddress at = d_.Find(id);
    return Answer(!at.IsNull() && d_.base->DeleteRecord(at));
  }
  static bool SetCell(CDBField* f, CDBRecord* r, int32_t v) { return f->SetInteger(r, v); }
  static bool SetCell(CDBField* f, CDBRecord* r, int64_t v) { return f->SetInt64(r, v); }
  static bool SetCell(CDBField* f, CDBRecord* r, double v) { return f->SetDouble(r, v); }
  // The public setter of the value's type on record id; the model's row
  // takes the value through member.
  template <typename T>
  bool Set(int64_t id, int field, T value, T Row::*member) {
    intended_ = now_;
    intended_[id].*member = value;
    return Answer(OnRecord(id, [&](CDBTable* t, CDBRecord* r) {
      return SetCell(t->GetField(field), r, value);
    }));
  }
  bool SetKey(int32_t key) { return Set(RandomId(), kKey, key, &Row::key); }
  bool SetDuplicateKey() {
    const int64_t id = RandomId();
    const int32_t key = OtherKey(id);
    intended_ = now_;
    return OnRecord(id, [&](CDBTable* t, CDBRecord* r) { return SetCell(t->GetField(kKey), r, key); });
  }
  bool SetTag() {
    const int64_t id = RandomId();
    return Set(id, kTag, (now_.at(id).tag + 1 + static_cast<int64_t>(rng_() % 3)) % 4, &Row::tag);
  }
  bool SetValue() {
    const int64_t id = RandomId();
    return Set(id, kValue, now_.at(id).value + 0.5 + static_cast<double>(rng_() % 100), &Row::value);
  }
  // Undo and redo answer nothing; the step moving in the log is the answer.
  bool Replay(bool undo) {
    std::vector<Rows>& from = undo ? undo_ : redo_;
    std::vector<Rows>& to = undo ? redo_ : undo_;
    intended_ = from.back();
    const int steps = undo ? d_.UndoCount() : d_.RedoCount();
    if (undo) d_.db->Undo(); else d_.db->Redo();
    // A database that refuses edits until reopened has no history to tell:
    // the replay may have committed before a checkpoint failed, or not.
    unsure_ = d_.db->IsRefusing();
    maybe_ = intended_;
    const bool answer = (undo ? d_.UndoCount() : d_.RedoCount()) == steps - 1 && !unsure_;
    if (answer) {
      to.push_back(now_);
      from.pop_back();
      now_ = intended_;
    }
    return answer;
  }

  Disk& d_;
  std::mt19937_64 rng_;
  int32_t nextKey_ = 1000;
  const char* last_ = "";
  bool unsure_ = false;
  Rows now_, before_, intended_, maybe_;
  std::vector<Rows> undo_, redo_;
};

int SeedCount() {
  if (const char* env = std::getenv("VORN_FAULT_SEEDS")) return std::max(1, std::atoi(env));
  // Sanitizer builds run about ten times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 1;
#endif
#endif
  return 4;
}

// At least this many edits, and more until the journal has passed its limit
// once (a checkpoint).
constexpr int kWorkloadEdits = 64;
constexpr int kMostWorkloadEdits = 200;

struct Tally {
  uint64_t faults = 0;
  uint64_t lost = 0;         // faults after which the database contradicted an answer
  uint64_t nextRefused = 0;  // edits after the fault that answered false
};

// A workload's run without faults: its events (counted from the first
// edit), and the events of the edits whose commit checkpoints the journal.
// Only a fault there may leave the database refusing edits until reopened.
struct Profile {
  int edits = 0;
  uint64_t events = 0;
  std::vector<std::pair<uint64_t, uint64_t>> checkpoints;  // first and last event
  bool InCheckpoint(uint64_t n) const {
    for (const auto& [first, last] : checkpoints) {
      if (n >= first && n <= last) return true;
    }
    return false;
  }
};

// The database file as synced. Only a checkpoint writes it: a change marks
// one, and so does an edit that leaves the file with unsynced writes (a
// checkpoint whose sync waits for the next commit, itself marked by the
// change).
std::string DatabaseBytes(Disk& d) {
  std::string bytes;
  d.mem.GetContents(kFiles.path, &bytes);
  return bytes;
}

Profile RunWithoutFault(uint64_t seed) {
  Profile p;
  Disk d(seed, seed % 2 == 1);
  if (!d.Create()) {
    ADD_FAILURE() << "setup failed";
    return p;
  }
  Workload w(d, seed);
  const uint64_t base = d.fault.EventCount();
  std::string file = DatabaseBytes(d);
  while (p.edits < kMostWorkloadEdits && (p.edits < kWorkloadEdits || p.checkpoints.empty())) {
    const uint64_t first = d.fault.EventCount() - base + 1;
    w.Step();
    ++p.edits;
    std::string now = DatabaseBytes(d);
    if (now != file || d.fault.HasUnsynced(kFiles.path)) p.checkpoints.emplace_back(first, d.fault.EventCount() - base);
    file = std::move(now);
  }
  p.events = d.fault.EventCount() - base;
  EXPECT_EQ(d.Problems({&w.Now()}) + w.HistoryProblems(), "") << "seed " << seed;
  EXPECT_TRUE(d.Reopen());
  EXPECT_EQ(d.Problems({&w.Now()}), "") << "seed " << seed << " reopened";
  EXPECT_FALSE(p.checkpoints.empty()) << "seed " << seed << " never checkpoints";
  return p;
}

// Workload `seed` with one fault at its n-th event.
void RunWithFault(uint64_t seed, const Profile& profile, const FaultCase& fault, uint64_t n, Tally& tally) {
  Disk d(seed, seed % 2 == 1);
  if (!d.Create()) {
    ADD_FAILURE() << "setup failed";
    return;
  }
  Workload w(d, seed);
  const uint64_t target = d.fault.EventCount() + n;
  d.fault.InjectAt(n, fault.kind);
  int edits = 0;
  bool answer = false;
  while (edits < profile.edits && d.fault.EventCount() < target) {
    answer = w.Step();
    ++edits;
  }
  if (d.fault.EventCount() < target) {
    ADD_FAILURE() << "seed " << seed << " ran differently: no event " << n;
    return;
  }
  ++tally.faults;
  const bool refusing = d.db->IsRefusing();
  std::string problems;
  if (fault.kind == os::FaultKind::PowerLoss) {
    // The process ends with the power: the edit in flight may have become
    // durable or not, unless it already answered true.
    if (!d.ReviveAndReopen()) {
      problems = " reopen failed " + std::to_string(d.db->GetOpenDBErrorCode()) + ";";
    } else {
      problems = answer ? d.Problems({&w.Now()}) : d.Problems({&w.Before(), &w.Intended()});
    }
  } else {
    problems = w.HistoryProblems();
    if (w.AddFresh()) {
      problems += d.Problems({&w.Now()}) + w.HistoryProblems();
    } else {
      ++tally.nextRefused;
      if (!profile.InCheckpoint(n)) problems += " the next edit was refused;";
    }
    if (!d.Reopen()) {
      problems += " reopen failed " + std::to_string(d.db->GetOpenDBErrorCode()) + ";";
    } else {
      problems += d.Problems(w.Possible());
    }
  }
  if (!problems.empty() && ++tally.lost <= 10) {
    ADD_FAILURE() << fault.name << " seed " << seed << " event " << n << " in edit " << edits << " ("
                  << w.LastEdit() << ", answered " << answer << (refusing ? ", then refusing" : "")
                  << "):" << problems;
  }
}

class FaultAtEveryEvent : public ::testing::TestWithParam<FaultCase> {
 protected:
  FaultAtEveryEvent() : log_(dir_) {}
  vorntest::TempDir dir_;
  coretest::LogCapture log_;
};

TEST_P(FaultAtEveryEvent, EveryAnswerHoldsAfterReopen) {
  const FaultCase& fault = GetParam();
  const int seeds = SeedCount();
  Tally tally;
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); ++seed) {
    const Profile profile = RunWithoutFault(seed);
    for (uint64_t n = 1; n <= profile.events; ++n) RunWithFault(seed, profile, fault, n, tally);
  }
  std::printf("[ fault   ] %s: %llu faults over %d workloads, %llu edits lost or kept against their answer, "
              "%llu next edits refused\n",
              fault.name, static_cast<unsigned long long>(tally.faults), seeds,
              static_cast<unsigned long long>(tally.lost),
              static_cast<unsigned long long>(tally.nextRefused));
  EXPECT_EQ(tally.lost, 0u);
  EXPECT_GE(tally.faults, 250u * static_cast<uint64_t>(seeds)) << "workloads shorter than meant";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultAtEveryEvent, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A disk that fills up and frees again: while it is full every edit answers
// false, is logged and changes nothing; once space is given back the next
// edit commits and survives reopen. The limits put the full point at the
// start of an edit's commit and inside later ones.
TEST(FullDisk, EditsFailWhileItIsFullAndTheNextCommitsOnceSpaceIsBack) {
  vorntest::TempDir dir;
  coretest::LogCapture log(dir);
  for (uint64_t room : {0u, 4096u, 20000u, 70000u}) {
    SCOPED_TRACE(room);
    Disk d(room + 3);
    ASSERT_TRUE(d.Create());
    Workload w(d, room + 3);
    for (int i = 0; i < 12; ++i) w.Step();
    ASSERT_EQ(d.Problems({&w.Now()}) + w.HistoryProblems(), "");
    d.fault.SetDiskLimit(d.UsedBytes() + room);
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      const size_t logged = log.Text().size();
      if (w.Step()) continue;
      ++refused;
      EXPECT_GT(log.Text().size(), logged) << "edit " << i << " failed without a word";
      ASSERT_EQ(d.Problems({&w.Now()}) + w.HistoryProblems(), "") << "after edit " << i;
    }
    EXPECT_GE(refused, 10) << "the disk never filled";
    d.fault.SetDiskLimit(0);
    EXPECT_TRUE(w.AddFresh());
    EXPECT_EQ(d.Problems({&w.Now()}) + w.HistoryProblems(), "");
    ASSERT_TRUE(d.Reopen());
    EXPECT_EQ(d.Problems({&w.Now()}), "");
  }
}

// ---- schema operations -------------------------------------------------------

// Tables in order with their index, parent, fields and record count.
std::vector<std::string> Schema(const CDatabase& db) {
  std::vector<std::string> tables;
  for (int i = 0; i < db.TableCount(); ++i) {
    CDBTable* t = db.GetTable(i);
    if (t == nullptr) {
      tables.push_back("?");
      continue;
    }
    std::ostringstream s;
    s << os::Utf16ToUtf8Lossy(t->Name()) << "#" << t->Index() << "<"
      << (t->ParentTable() != nullptr ? os::Utf16ToUtf8Lossy(t->ParentTable()->Name()) : "") << ">";
    for (int f = 0; f < t->FieldCount(); ++f) {
      CDBField* field = t->GetField(f);
      s << " " << (field != nullptr ? os::Utf16ToUtf8Lossy(field->Name()) : "?") << ":"
        << (field != nullptr ? static_cast<int>(field->Type()) : -1);
    }
    s << " records " << t->RecordCount();
    tables.push_back(s.str());
  }
  return tables;
}

std::string Show(const std::vector<std::string>& schema) {
  std::string s;
  for (const std::string& t : schema) s += " [" + t + "]";
  return s;
}

// Base and Child with records, Full with records, Plain empty.
bool CreateSchemaFixture(Disk& d, Workload& w) {
  if (!d.Create()) return false;
  for (int i = 0; i < 6; ++i) w.Step();
  CDBTable* full = d.db->GetTable(d.db->AddTable(u"Full", TABLETYPE_NORMAL));
  if (full == nullptr || full->AddField(u"x", FIELDTYPE_INT) != 1) return false;
  for (int i = 0; i < 3; ++i) {
    if (!full->AddRecord(full->NewRecord(), true)) return false;
  }
  CDBTable* plain = d.db->GetTable(d.db->AddTable(u"Plain", TABLETYPE_NORMAL));
  return plain != nullptr && plain->AddField(u"a", FIELDTYPE_INT) == 1;
}

struct SchemaCase {
  const char* name;
  std::function<bool(CDatabase&)> run;
};
const SchemaCase kSchemaCases[] = {
    {"AddTable", [](CDatabase& db) { return db.AddTable(u"New", TABLETYPE_NORMAL) >= 0; }},
    {"AddDerivedTable",
     [](CDatabase& db) { return db.AddTable(u"New", TABLETYPE_NORMAL, db.GetTable(u"Plain")) >= 0; }},
    {"AddField", [](CDatabase& db) { return db.GetTable(u"Plain")->AddField(u"b", FIELDTYPE_DOUBLE) >= 0; }},
    {"DeleteTable", [](CDatabase& db) { return db.DeleteTable(db.FindTable(u"Full")); }},
    {"InsertFieldOverRecords",
     [](CDatabase& db) { return db.GetTable(u"Child")->InsertField(kExtra + 1, u"n", FIELDTYPE_INT64); }},
    {"InsertFirstField", [](CDatabase& db) { return db.GetTable(u"Full")->InsertField(1, u"y", FIELDTYPE_INT); }},
    {"DeleteFieldOverRecords", [](CDatabase& db) { return db.GetTable(u"Full")->DeleteField(1); }},
};

// The schema without the tables named After, and whether one was there.
std::vector<std::string> WithoutAfter(std::vector<std::string> schema, bool* had) {
  *had = false;
  for (auto it = schema.begin(); it != schema.end();) {
    if (it->rfind("After#", 0) == 0) {
      *had = true;
      it = schema.erase(it);
    } else {
      ++it;
    }
  }
  return schema;
}

// A fault at every event of a schema operation gives the old schema or the
// new one, as the answer says; the records stay; one more schema change
// after the fault commits, or is refused by a database that refuses until
// reopened, and its answer holds too.
TEST(SchemaFaults, EveryEventGivesTheOldSchemaOrTheNewAsAnswered) {
  vorntest::TempDir dir;
  coretest::LogCapture log(dir);
  Tally tally;
  for (const SchemaCase& op : kSchemaCases) {
    std::vector<std::string> before, after;
    {
      Disk d(1);
      Workload w(d, 1);
      ASSERT_TRUE(CreateSchemaFixture(d, w));
      before = Schema(*d.db);
      ASSERT_TRUE(op.run(*d.db)) << op.name;
      after = Schema(*d.db);
      ASSERT_NE(before, after);
      ASSERT_TRUE(d.Reopen());
      ASSERT_EQ(Schema(*d.db), after) << op.name;
    }
    for (const FaultCase& fault : kFaultCases) {
      for (uint64_t n = 1;; ++n) {
        Disk d(n);
        Workload w(d, 1);
        ASSERT_TRUE(CreateSchemaFixture(d, w));
        const uint64_t target = d.fault.EventCount() + n;
        d.fault.InjectAt(n, fault.kind);
        const bool answer = op.run(*d.db);
        if (d.fault.EventCount() < target) {
          EXPECT_TRUE(answer);
          break;
        }
        ++tally.faults;
        const std::vector<std::string>& answered = answer ? after : before;
        std::string problems;
        if (fault.kind == os::FaultKind::PowerLoss) {
          if (!d.ReviveAndReopen()) {
            problems = " reopen failed";
          } else if (const std::vector<std::string> now = Schema(*d.db);
                     now != answered && (answer || now != after)) {
            problems = " reopened as" + Show(now);
          }
        } else {
          // A change the file could not take and memory cannot give back
          // makes the database refuse until reopened; otherwise memory
          // holds what the answer says and the next change commits.
          const bool refusing = d.db->IsRefusing();
          if (!refusing && Schema(*d.db) != answered) problems = " in memory" + Show(Schema(*d.db));
          const bool next = d.db->AddTable(u"After", TABLETYPE_NORMAL) >= 0;
          if (!next) ++tally.nextRefused;
          if (next == refusing) {
            problems += refusing ? " a refusing database took a change;" : " the next change was refused;";
          }
          bool had = false;
          if (!d.Reopen()) {
            problems += " reopen failed";
          } else if (const std::vector<std::string> now = WithoutAfter(Schema(*d.db), &had);
                     now != answered || had != next) {
            problems += " reopened as" + Show(Schema(*d.db));
          }
        }
        if (problems.empty() && d.db->IsOpen()) problems = d.Problems({&w.Now()});
        if (!problems.empty() && ++tally.lost <= 10) {
          ADD_FAILURE() << op.name << " " << fault.name << " event " << n << " answered " << answer << ":"
                        << problems << "; expected" << Show(answered);
        }
      }
    }
  }
  std::printf("[ fault   ] schema: %llu faults, %llu wrong schemas, "
              "%llu next changes refused until reopened\n",
              static_cast<unsigned long long>(tally.faults), static_cast<unsigned long long>(tally.lost),
              static_cast<unsigned long long>(tally.nextRefused));
  EXPECT_EQ(tally.lost, 0u);
}

// A field inserted before every cell of 5,000 indexed records, with a power
// cut, an I/O error or a full disk at every one of the insert's file events:
// the reopened file has the old schema or the new one complete (the new
// one whenever the insert answered true), every record keeps its values
// and the index finds each of them.
TEST(SchemaFaults, InsertFieldOverManyRecordsGivesTheOldSchemaOrTheNew) {
  constexpr int kMany = 5000;
  vorntest::TempDir dir;
  coretest::LogCapture log(dir);
  std::map<std::u16string, std::string> image;
  {
    Disk d(1);
    ASSERT_TRUE(d.Create());
    CDBTable* many = d.db->GetTable(d.db->AddTable(u"Many", TABLETYPE_NORMAL));
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->AddField(u"x", FIELDTYPE_INT), 1);
    ASSERT_EQ(many->AddField(u"y", FIELDTYPE_DOUBLE), 2);
    ASSERT_TRUE(many->GetField(1)->SetIndexField(true));
    ASSERT_TRUE(many->GetField(1)->SetDuplicate(false));
    for (int i = 0; i < kMany; ++i) {
      const FileAddress at = many->NewRecord();
      {
        RecordFreeGuard r(many->CreateRecordMap(at));
        ASSERT_NE(r.get(), nullptr);
        d.db->BeginAtom();
        many->GetField(1)->DirectSetInteger(r.get(), i);
        many->GetField(2)->DirectSetDouble(r.get(), i * 0.5);
        d.db->EndAtom();
      }
      ASSERT_TRUE(many->AddRecord(at, true));
    }
    d.db->Close();
    std::vector<os::DirEntry> entries;
    d.mem.List(u"/db", u"*", &entries);
    for (const os::DirEntry& e : entries) {
      std::string bytes;
      ASSERT_TRUE(d.mem.GetContents(u"/db/" + e.name, &bytes));
      image[u"/db/" + e.name] = bytes;
    }
  }
  const auto open = [&](Disk& d) {
    for (const auto& [path, bytes] : image) d.mem.SetContents(path, bytes);
    return d.Open();
  };
  // The smallest journal: the insert's commit checkpoints several times on
  // its way, so its events reach the main file too.
  const auto insert = [](Disk& d) {
    d.db->FileManager()->SetJournalLimit(1 << 16);
    return d.db->GetTable(u"Many")->InsertField(1, u"n", FIELDTYPE_INT64);
  };
  // The fields of Many, each record's x and y, and the index.
  const auto problems = [&](Disk& d, int* fields) {
    CDBTable* many = d.db->GetTable(u"Many");
    if (many == nullptr) return std::string(" no table");
    *fields = many->FieldCount();
    CDBField* x = many->GetField(u"x");
    CDBField* y = many->GetField(u"y");
    if (x == nullptr || y == nullptr) return std::string(" fields lost");
    CFileAddressList list;
    many->GetAllRecords(&list);
    std::string out;
    if (list.GetCount() != kMany || many->RecordCount() != kMany) out += " record count;";
    std::vector<bool> seen(kMany, false);
    for (int i = 0; i < list.GetCount() && out.size() < 200; ++i) {
      RecordFreeGuard r(many->CreateRecordMap(list[i]));
      if (r.get() == nullptr) {
        out += " unmappable;";
        continue;
      }
      const int v = x->DirectGetInteger(r.get());
      if (v < 0 || v >= kMany || seen[static_cast<size_t>(v)]) {
        out += " x " + std::to_string(v) + ";";
        continue;
      }
      seen[static_cast<size_t>(v)] = true;
      if (y->DirectGetDouble(r.get()) != v * 0.5) out += " y of " + std::to_string(v) + ";";
      if (IndexProbe::Equal<int32_t>(x, v) != std::vector<FileAddress>{list[i]}) {
        out += " index of " + std::to_string(v) + ";";
      }
    }
    return out;
  };
  uint64_t total = 0;
  {
    Disk d(1);
    ASSERT_TRUE(open(d));
    const uint64_t start = d.fault.EventCount();
    ASSERT_TRUE(insert(d));
    total = d.fault.EventCount() - start;
    ASSERT_TRUE(d.Reopen());
    int fields = 0;
    EXPECT_EQ(problems(d, &fields), "");
    EXPECT_EQ(fields, 4);
  }
  ASSERT_GT(total, 2u);
  std::printf("[ fault   ] field insert over %d records: %d events\n", kMany, static_cast<int>(total));
  int wrong = 0;
  for (const FaultCase& fault : kFaultCases) {
    if (fault.kind == os::FaultKind::ShortWrite) continue;
    for (uint64_t n = 1; n <= total; ++n) {
      Disk d(n);
      ASSERT_TRUE(open(d));
      d.fault.InjectAt(n, fault.kind);
      const bool answer = insert(d);
      const bool reopened = fault.kind == os::FaultKind::PowerLoss ? d.ReviveAndReopen() : d.Reopen();
      int fields = 0;
      const std::string found = reopened ? problems(d, &fields) : std::string(" reopen failed");
      const bool schemaOk = answer ? fields == 4 : (fields == 3 || (fault.kind == os::FaultKind::PowerLoss && fields == 4));
      if ((!found.empty() || !schemaOk) && ++wrong <= 10) {
        ADD_FAILURE() << fault.name << " at event " << n << " of " << total << " answered " << answer << ": "
                      << fields << " fields" << found;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
