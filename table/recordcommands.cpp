/*
 * Captures added, deleted and updated records as commands, moves their data out to the log's
 * assist file, and replays them for undo and redo. A command is filled while the record is at
 * hand, or its head is read from the log. SaveAssistData then writes the image or cell values out
 * and frees them, and a replay loads back what it lacks. Replays find the record again by its ID
 * in field 0 and work inside a ReplayScope, which opens an edit with command logging paused. The
 * assist position, the saved flag and the in-memory pointers together tell where the data
 * currently is.
 */
#include "table/recordcommands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "field/field.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

using utilon::Load;
using utilon::Store;

namespace {

// A zeroed buffer from the general heap (the writers' buffers come from
// there too); size 0 still gives a buffer.
void* ZeroedBuffer(int size) {
  // calloc(0) may return null, which the next line would take for lack of memory, hence at least
  // one byte is requested.
  void* p = std::calloc(static_cast<size_t>(size > 0 ? size : 1), 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// A heap copy of size bytes (at least one byte), for a buffer that must
// leave the command's own room.
void* HeapCopy(const void* from, int size) {
  void* p = std::malloc(static_cast<size_t>(size > 0 ? size : 1));
  if (p == nullptr) throw std::bad_alloc();
  if (size > 0) std::memcpy(p, from, static_cast<size_t>(size));
  return p;
}

// The blocks of the record commands. Blocks are carved from chunks that
// live as long as the process, so a block can be given back from any
// thread at any time, also by a command freed during exit.
class BlockList {
 public:
  // The largest record command, to 16 bytes.
  static constexpr size_t kBlock =
      (std::max(sizeof(CRecordImageCommand), sizeof(CUpdateRecordCommand)) + 15) / 16 * 16;
  static constexpr size_t kPerChunk = 256;

  // After Grow the list holds at least one block, so free_ can be read without another check. If
  // Grow throws, the list is unchanged and the guard lets go of the lock.
  void* Take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_ == nullptr) Grow();
    Free* block = free_;
    free_ = block->next;
    return block;
  }
  // The block's first bytes are overwritten with the list link, so the object in it must already
  // be destroyed. The block given back last is the next one taken.
  void Give(void* block) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    auto* f = static_cast<Free*>(block);
    f->next = free_;
    free_ = f;
  }

 private:
  struct Free {
    Free* next;
  };
  // Call with lock_ held. The chunk is owned by chunks_ before its blocks are linked, so a failed
  // allocation leaves no link into freed memory. Linking pushes to the front, so the block at
  // index 255 is handed out first.
  void Grow() {
    chunks_.push_back(std::make_unique<Chunk>());
    char* bytes = chunks_.back()->bytes;
    for (size_t i = 0; i < kPerChunk; ++i) {
      auto* f = reinterpret_cast<Free*>(bytes + i * kBlock);
      f->next = free_;
      free_ = f;
    }
  }
  struct Chunk {
    // The alignment of the chunk carries over to its blocks because kBlock is rounded up to a
    // multiple of 16, for example 200 to 208.
    alignas(std::max_align_t) char bytes[kBlock * kPerChunk];
  };

  std::mutex lock_;
  Free* free_ = nullptr;  // guarded by lock_
  std::vector<std::unique_ptr<Chunk>> chunks_;  // guarded by lock_
};

// Take and Give choose between the list and the heap by size alone. Without these checks a command
// class that outgrew the block would still work, but quietly allocate from the heap for each
// command.
static_assert(sizeof(CUpdateRecordCommand) <= BlockList::kBlock, "update commands fit a block");
static_assert(sizeof(CAddRecordCommand) <= BlockList::kBlock && sizeof(CDeleteRecordCommand) <= BlockList::kBlock,
              "add and delete commands fit a block");

BlockList& Blocks() {
  // Never destroyed: commands may be freed after static destruction began.
  static BlockList* blocks = new BlockList;
  return *blocks;
}

// The table at index, or null (silently) when there is none.
CDBTable* TableAt(CSchemaDatabase* db, int index) {
  if (db == nullptr || index < 0 || index >= db->TableCount()) return nullptr;
  return db->GetTable(index);
}

// Passes a null table through as a null field, so callers can chain it with TableAt and check only
// the final result.
CDBField* FieldAt(CDBTable* table, int index) {
  if (table == nullptr || index < 0 || index >= table->FieldCount()) return nullptr;
  return table->GetField(index);
}

CCommandLog* LogOf(CSchemaDatabase* db) { return db != nullptr ? db->CommandLog() : nullptr; }

// The undo or redo counter and the command-log pause counter of one replay,
// and its edit; an exception leaving the replay still closes both.
class ReplayScope {
 public:
  // Logging is paused before the edit opens, so the opening is already covered. The database must
  // not be null here.
  ReplayScope(CSchemaDatabase* db, bool undo) : db_(db), undo_(undo) {
    if (undo_) db_->AddUndoCount(1); else db_->AddRedoCount(1);
    db_->BeginPauseCmdLog();
    db_->BeginEdit();
  }
  // Ends the edit with empty captions; false when it failed.
  bool EndEdit() {
    // Cleared before the call, so that the destructor does not end the edit a second time when
    // EndEdit fails or throws.
    open_ = false;
    return db_->EndEdit(u"", u"");
  }
  // Still open here means EndEdit was not reached, normally because an exception is passing
  // through. A second exception leaving the destructor would terminate the process, so it is
  // swallowed.
  ~ReplayScope() {
    if (open_) {
      try {
        db_->EndEdit(u"", u"");
      } catch (...) {
        // Already unwinding from the replay's own failure.
      }
    }
    // Undone in the reverse order of the constructor, and only after the edit has ended, so that
    // ending the edit is not recorded either.
    db_->EndPauseCmdLog();
    if (undo_) db_->AddUndoCount(-1); else db_->AddRedoCount(-1);
  }
  ReplayScope(const ReplayScope&) = delete;
  ReplayScope& operator=(const ReplayScope&) = delete;

 private:
  CSchemaDatabase* db_;
  bool undo_;
  bool open_ = true;
};

}  // namespace

// ---- the commands' blocks ---------------------------------------------------

void* RecordCommandBlocks::Take(size_t size) {
  if (size > BlockList::kBlock) return ::operator new(size);
  return Blocks().Take();
}

// Must apply the same size test as Take, so that a block goes back to the place it came from. The
// size is the one passed to the class's operator delete.
void RecordCommandBlocks::Give(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (size > BlockList::kBlock) {
    ::operator delete(block);
    return;
  }
  Blocks().Give(block);
}

// ---- add and delete: the record image ---------------------------------------

CRecordImageCommand::CRecordImageCommand(CSchemaDatabase* database) : database_(database) {
  // A negative position means that nothing of this command lies in the assist file. Loading tests
  // for it, and so does ReadData when it sets the saved flag.
  m_assistPos = -1;
  m_assistSize = 0;
  m_saved = false;
}

CRecordImageCommand::~CRecordImageCommand() {
  ReleaseData();
  m_saved = false;
}

int CRecordImageCommand::MemorySize() const { return kRecordImageCommandDataSize + head_.imageSize; }

bool CRecordImageCommand::ReadData(void* record, int size) {
  if (record == nullptr || size != kRecordImageCommandDataSize) return false;
  const auto* p = static_cast<const unsigned char*>(record);
  // Parsed into locals first, so that a refused record leaves the command as it was. The layout is
  // image size at 0, table index at 4, ID at 8, assist position at 16 and assist size at 24, 28
  // bytes in all.
  AddRecordCommandStru head{Load<int32_t>(p), Load<int32_t>(p + 4), Load<int64_t>(p + 8)};
  const int64_t position = Load<int64_t>(p + 16);
  const int32_t assistSize = Load<int32_t>(p + 24);
  if (head.imageSize < 0 || assistSize < 0) return false;
  if (position >= 0 && assistSize != head.imageSize) return false;
  ReleaseData();
  head_ = head;
  m_assistPos = position;
  m_assistSize = assistSize;
  // Only the head is in memory now; the image is read from the assist file when a replay needs it.
  m_saved = position >= 0;
  return true;
}

// The offsets must stay in step with ReadData.
void CRecordImageCommand::WriteData(void* record) const {
  auto* p = static_cast<unsigned char*>(record);
  Store<int32_t>(p, head_.imageSize);
  Store<int32_t>(p + 4, head_.tableIndex);
  Store<int64_t>(p + 8, head_.recordID);
  Store<int64_t>(p + 16, m_assistPos);
  Store<int32_t>(p + 24, m_assistSize);
}

int CRecordImageCommand::SaveAssistData() {
  // The second case is a command whose image was loaded, which clears the saved flag, and then
  // freed by a replay. Its data is still at the old position, so nothing is written again.
  if (m_saved || (image_ == nullptr && m_assistPos >= 0)) return m_assistSize;
  CCommandLog* log = LogOf(database_);
  if (log == nullptr) return -1;
  const int64_t position = log->GetCurAssistFilePos();
  if (position < 0) return -1;
  const int size = image_ != nullptr ? head_.imageSize : 0;
  if (size > 0 && !log->WriteAssistData(image_, size)) return -1;
  // Position and size change only after the write succeeded, so a failed write leaves the command
  // able to try again with its image.
  m_assistPos = position;
  m_assistSize = size;
  ReleaseData();
  m_saved = true;
  return m_assistSize;
}

// Up to 64 bytes use the command's own room, 65 or more the heap. The head's image size is not set
// here; callers keep it in step. The old image is released first, so any pointer to it is dead
// after this call.
char* CRecordImageCommand::GetData(int size) {
  ReleaseData();
  if (size <= kInlineImage) {
    std::memset(inline_, 0, sizeof inline_);
    image_ = inline_;
  } else {
    image_ = static_cast<char*>(ZeroedBuffer(size));
  }
  return image_;
}

// Only the memory goes: head, assist position and saved flag stay, so callers adjust the flag
// themselves where needed.
void CRecordImageCommand::ReleaseData() {
  if (image_ != inline_) std::free(image_);
  image_ = nullptr;
}

// The caller may resize or free the result, which the inline room does not allow, so an inline
// image moves to the heap first. Null stays null.
char* CRecordImageCommand::MutableImage() {
  if (image_ == inline_) image_ = static_cast<char*>(HeapCopy(inline_, head_.imageSize));
  return image_;
}

bool CRecordImageCommand::LoadFromAssistFile() {
  CCommandLog* log = LogOf(database_);
  // The stored size must equal the head's image size, otherwise the read would fetch the wrong
  // number of bytes.
  if (log == nullptr || m_assistPos < 0 || m_assistSize != head_.imageSize) return false;
  char* buffer = GetData(head_.imageSize);
  if (head_.imageSize > 0 && !log->ReadAssistData(buffer, head_.imageSize, m_assistPos)) {
    ReleaseData();
    return false;
  }
  // With the flag cleared, an image changed after loading is written out anew by SaveAssistData;
  // DropLoadedImage sets the flag again for an unchanged one.
  m_saved = false;
  return true;
}

void CRecordImageCommand::SetImage(char* image, int size) {
  // Handing back the pointer from MutableImage must not free it. The saved flag is not touched, so
  // an image that was in the assist file has to be loaded before it is replaced, or SaveAssistData
  // would skip the new one.
  if (image != image_) ReleaseData();
  image_ = image;
  head_.imageSize = size;
}

void CRecordImageCommand::DropLoadedImage() {
  ReleaseData();
  m_saved = m_assistPos >= 0;
}

// An image is read by the field layout, not by its length: refuse one whose
// offset table does not belong to this table or points past its end.
bool CRecordImageCommand::ImageFitsTable(CDBTable* table) const {
  const int n = table->FieldCount();
  // Proves that all n offsets of 4 bytes lie inside the image before the loop reads them.
  if (image_ == nullptr || n < 1 || head_.imageSize < 4 * n) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(image_);
  // The first field's data starts right behind the offset table, so the first entry reveals the
  // field count the image was made with. With 3 fields it must be 12. For an image of 30 bytes,
  // the offsets 12, 20, 28 pass, while 12, 20, 16 (going back) and 12, 20, 31 (past the end) are
  // refused. Equal neighbours are allowed.
  if (Load<int32_t>(p) != 4 * n) return false;
  int32_t previous = 4 * n;
  for (int i = 1; i < n; ++i) {
    const int32_t entry = Load<int32_t>(p + 4 * i);
    if (entry < previous || entry > head_.imageSize) return false;
    previous = entry;
  }
  return true;
}

void CRecordImageCommand::FillFromRecord(int tableIndex, CDBRecord* record) {
  const int length = record->StreamSizeWithoutInnerID();
  record->SaveToStreamWithoutInnerID(GetData(length));
  head_.imageSize = length;
  head_.tableIndex = tableIndex;
  CDBTable* table = TableAt(database_, tableIndex);
  // Falls back to the record's own table when the index names none, so that the ID can still be
  // read.
  if (table == nullptr) table = record->Table();
  CDBField* id = table->GetField(0);
  id->CalculateBeforeGet(record);
  // The image is saved without the ID, so the head is the only place that keeps it.
  head_.recordID = id->DirectGetInt64(record);
}

void CRecordImageCommand::RemoveRecord(bool undo, const char16_t* failure) {
  CDBTable* table = TableAt(database_, head_.tableIndex);
  CDBField* id = FieldAt(table, 0);
  if (id == nullptr) return;
  const int64_t recordID = head_.recordID;
  FileAddress at = id->SearchByIndexTree(&recordID, true);
  // A record that is already gone ends the replay quietly, before any counter is raised or edit
  // opened.
  if (at.page == -1) return;
  ReplayScope replay(database_, undo);
  // Looked up again now that the edit is open; the deletion uses only this second address.
  at = id->SearchByIndexTree(&recordID, true);
  if (at.page != -1) table->DeleteRecord(at);
  if (!replay.EndEdit()) LogTableError(database_->DBName(), table, head_.tableIndex, at, failure, 1);
}

void CRecordImageCommand::RestoreRecord(bool undo, const char16_t* failure) {
  CDBTable* table = TableAt(database_, head_.tableIndex);
  CDBField* id = FieldAt(table, 0);
  ReplayScope replay(database_, undo);
  FileAddress at = kNullFileAddress;
  bool restored = false;
  // The order matters: a non-null id proves the table exists, which ImageFitsTable relies on, and
  // the assist file is read only when no image is in memory.
  if (id != nullptr && (image_ != nullptr || LoadFromAssistFile()) && ImageFitsTable(table)) {
    at = table->NewRecord();
    CDBRecord* record = table->CreateRecordMap(at);
    if (record != nullptr) {
      RecordFreeGuard guard(record);
      record->LoadFromStreamWithoutInnerID(image_);
      // The stream carries no ID, so it is set after loading. The restored record gets a new
      // address but its old ID, by which other commands in the log still find it.
      id->DirectSetInt64(record, head_.recordID);
      record->SetDataChanged();
      restored = table->AddRecord(at, true);
    }
  }
  // Dropped on success and failure alike. A command that was saved keeps its assist position, so
  // its next replay can load the image again.
  ReleaseData();
  const bool ended = replay.EndEdit();
  // Reports a failed edit as well as a record that could not be rebuilt. The address is still the
  // null address if the failure came before NewRecord.
  if (!ended || !restored) {
    LogTableError(database_->DBName(), table, head_.tableIndex, at, failure, 1);
  }
}

// Add and delete mirror each other: undoing one does the same work as redoing the other. The flag
// only selects which counter is raised.
void CAddRecordCommand::Undo() { RemoveRecord(true, u"对该表进行撤销添加的记录操作时失败！\n"); }
void CAddRecordCommand::Redo() { RestoreRecord(false, u"对该表进行重做添加的记录操作时失败！\n"); }
void CDeleteRecordCommand::Undo() { RestoreRecord(true, u"该表进行撤销此删除记录操作时失败！\n"); }
void CDeleteRecordCommand::Redo() { RemoveRecord(false, u"该表进行重做此删除记录操作时失败！\n"); }

// ---- update: the old and the new cell --------------------------------------------

CUpdateRecordCommand::CUpdateRecordCommand(CSchemaDatabase* database) : database_(database) {
  m_assistPos = -1;
  m_assistSize = 0;
  m_saved = false;
}

CUpdateRecordCommand::~CUpdateRecordCommand() {
  ReleaseData();
  m_saved = false;
}

int CUpdateRecordCommand::MemorySize() const {
  return kUpdateRecordCommandDataSize + head_.oldSize + head_.newSize;
}

bool CUpdateRecordCommand::ReadData(void* record, int size) {
  if (record == nullptr || size != kUpdateRecordCommandDataSize) return false;
  const auto* p = static_cast<const unsigned char*>(record);
  // Layout: table index at 0, field index at 4, ID at 8, old size at 16, new size at 20, assist
  // position at 24, assist size at 32, 36 bytes in all.
  UpdateRecordCommandStru head{Load<int32_t>(p), Load<int32_t>(p + 4), Load<int64_t>(p + 8),
                               Load<int32_t>(p + 16), Load<int32_t>(p + 20)};
  const int64_t position = Load<int64_t>(p + 24);
  const int32_t assistSize = Load<int32_t>(p + 32);
  if (head.oldSize < 0 || head.newSize < 0 || assistSize < 0) return false;
  // Summed in 64 bits, since two sizes of 2,000,000,000 would overflow an int32. Their sum of
  // 4,000,000,000 can equal no int32 assist size, so such a record is refused.
  if (position >= 0 && int64_t{assistSize} != int64_t{head.oldSize} + head.newSize) return false;
  ReleaseData();
  head_ = head;
  m_assistPos = position;
  m_assistSize = assistSize;
  m_saved = position >= 0;
  return true;
}

void CUpdateRecordCommand::WriteData(void* record) const {
  auto* p = static_cast<unsigned char*>(record);
  Store<int32_t>(p, head_.tableIndex);
  Store<int32_t>(p + 4, head_.fieldIndex);
  Store<int64_t>(p + 8, head_.recordID);
  Store<int32_t>(p + 16, head_.oldSize);
  Store<int32_t>(p + 20, head_.newSize);
  Store<int64_t>(p + 24, m_assistPos);
  Store<int32_t>(p + 32, m_assistSize);
}

int CUpdateRecordCommand::SaveAssistData() {
  const bool inMemory = oldValue_ != nullptr || newValue_ != nullptr;
  if (m_saved || (!inMemory && m_assistPos >= 0)) return m_assistSize;
  CCommandLog* log = LogOf(database_);
  if (log == nullptr) return -1;
  const int64_t position = log->GetCurAssistFilePos();
  if (position < 0) return -1;
  // Both values are filled before the command reaches a group.
  if ((head_.oldSize > 0 && oldValue_ == nullptr) || (head_.newSize > 0 && newValue_ == nullptr)) {
    // Checked before the first write, so that a command with only one of its two values loaded
    // writes nothing.
    return -1;
  }
  // The values must lie back to back, old first, because only one position is stored and the new
  // value's place is worked out from the old size.
  if (head_.oldSize > 0 && !log->WriteAssistData(oldValue_, head_.oldSize)) return -1;
  if (head_.newSize > 0 && !log->WriteAssistData(newValue_, head_.newSize)) return -1;
  const int total = head_.oldSize + head_.newSize;
  m_assistPos = position;
  m_assistSize = total;
  ReleaseData();
  m_saved = true;
  return m_assistSize;
}

void CUpdateRecordCommand::ReleaseValue(bool newValue) {
  signed char*& slot = newValue ? newValue_ : oldValue_;
  // Inline room is part of the command and must not reach free. A null slot is harmless, as free
  // ignores it.
  if (slot != (newValue ? inlineNew_ : inlineOld_)) std::free(slot);
  slot = nullptr;
}

void CUpdateRecordCommand::ReleaseData() {
  ReleaseValue(false);
  ReleaseValue(true);
}

signed char* CUpdateRecordCommand::ValueBuffer(bool newValue, int size) {
  ReleaseValue(newValue);
  signed char*& slot = newValue ? newValue_ : oldValue_;
  signed char* room = newValue ? inlineNew_ : inlineOld_;
  if (size <= kInlineValue) {
    std::memset(room, 0, kInlineValue);
    slot = room;
  } else {
    // The slot was already set to null by ReleaseValue, so if this allocation throws, no stale
    // pointer remains.
    slot = static_cast<signed char*>(ZeroedBuffer(size));
  }
  return slot;
}

signed char* CUpdateRecordCommand::TakeNewValue() {
  signed char* value = newValue_;
  // The caller will free the result, so an inline value is copied to the heap. If the copy throws,
  // the command still holds its value.
  if (value == inlineNew_) value = static_cast<signed char*>(HeapCopy(inlineNew_, head_.newSize));
  newValue_ = nullptr;
  return value;
}

void CUpdateRecordCommand::SetNewValue(signed char* value, int size) {
  if (value != newValue_) ReleaseValue(true);
  newValue_ = value;
  head_.newSize = size;
}

bool CUpdateRecordCommand::LoadFromAssistFile(bool newValue) {
  CCommandLog* log = LogOf(database_);
  if (log == nullptr || m_assistPos < 0) return false;
  const int size = newValue ? head_.newSize : head_.oldSize;
  // With position 100 and an old size of 8, the old value is read at 100 and the new one at 108.
  const int64_t position = m_assistPos + (newValue ? head_.oldSize : 0);
  signed char* slot = ValueBuffer(newValue, size);
  if (size > 0 && !log->ReadAssistData(slot, size, position)) {
    ReleaseValue(newValue);
    return false;
  }
  m_saved = false;
  return true;
}

void CUpdateRecordCommand::BeforeUpdateRecord(int, int fieldIndex, CDBField* field,
                                              CDBRecord* record) {
  // Call before the cell changes, and AfterUpdateRecord once it has changed; both read the cell's
  // current content.
  head_.tableIndex = record->Table()->Index();
  head_.fieldIndex = fieldIndex;
  CDBField* id = field->Table()->GetField(0);
  id->CalculateBeforeGet(record);
  head_.recordID = id->DirectGetInt64(record);
  head_.oldSize = field->GetLogSize(record);
  field->SaveDataToLog(record, ValueBuffer(false, head_.oldSize));
}

void CUpdateRecordCommand::AfterUpdateRecord(CDBField* field, CDBRecord* record) {
  head_.newSize = field->GetLogSize(record);
  field->SaveDataToLog(record, ValueBuffer(true, head_.newSize));
}

bool CUpdateRecordCommand::IsFKField() const {
  // Uses the head alone, so it also works while the values are in the assist file. A missing table
  // or field gives false.
  CDBField* field = FieldAt(TableAt(database_, head_.tableIndex), head_.fieldIndex);
  return field != nullptr && field->Kind() == FIELDKIND_FOREIGNKEY;
}

signed char* CUpdateRecordCommand::GetDataFromUpdateRecordCommand(signed char* buffer,
                                                                  bool newValue, int& size) {
  size = 0;
  if (buffer == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer);
  const int32_t oldSize = Load<int32_t>(p + 16);
  const int32_t newSize = Load<int32_t>(p + 20);
  if (oldSize < 0 || newSize < 0) return nullptr;
  // The values follow the 24-byte struct. With an old size of 8, the old value starts at 24 and
  // the new one at 32.
  const int offset = static_cast<int>(sizeof(UpdateRecordCommandStru));
  if (!newValue) {
    size = oldSize;
    return buffer + offset;
  }
  size = newSize;
  return buffer + offset + oldSize;
}

void CUpdateRecordCommand::Replay(bool undo) {
  CDBTable* table = TableAt(database_, head_.tableIndex);
  CDBField* id = FieldAt(table, 0);
  if (id == nullptr) return;
  const int64_t recordID = head_.recordID;
  const FileAddress at = id->SearchByIndexTree(&recordID, true);
  if (at.page == -1) return;
  CDBField* field = FieldAt(table, head_.fieldIndex);
  const char16_t* failure =
      undo ? u"该单元格进行撤销更新操作时失败！\n" : u"该单元格进行重做更新操作时失败！\n";
  // A reference, so that after LoadFromAssistFile fills the member, value already points to the
  // loaded buffer.
  signed char*& value = undo ? oldValue_ : newValue_;
  // Null means not in memory; an empty value still has a buffer. Loading comes before the
  // ReplayScope, so a failed read is reported without opening an edit.
  if (value == nullptr && !LoadFromAssistFile(!undo)) {
    LogCellError(database_->DBName(), table, head_.tableIndex, field, head_.fieldIndex, at, failure,
                 1);
    return;
  }
  ReplayScope replay(database_, undo);
  {
    // The inner block ends the guard's hold on the record before the edit is ended.
    RecordFreeGuard record(table->CreateRecordMap(at));
    if (record.get() != nullptr && field != nullptr) field->LoadDataFromLog(record.get(), value);
  }
  // Frees only the value just applied; the other one stays as it is.
  ReleaseValue(!undo);
  if (!replay.EndEdit()) {
    LogCellError(database_->DBName(), table, head_.tableIndex, field, head_.fieldIndex, at, failure,
                 1);
  }
}

void CUpdateRecordCommand::Undo() { Replay(true); }
void CUpdateRecordCommand::Redo() { Replay(false); }

// ---- registration ----------------------------------------------------------------

void RegisterRecordCommandPrototypes(CSchemaDatabase* database, CCommandFactory* factory) {
  if (factory == nullptr) return;
  // Commands made through a prototype's NewCommand are bound to the same database as the
  // prototype.
  factory->Register(new CAddRecordCommand(database));
  factory->Register(new CUpdateRecordCommand(database));
  factory->Register(new CDeleteRecordCommand(database));
}

}  // namespace qor
