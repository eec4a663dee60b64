// The undoable record commands: a record added (type 2), one cell updated
// (type 3) and a record deleted (type 4).
//
// A command names its record by table index (the record's own table, for a
// record of a derived table the derived table) and InnerID, never by
// address. Its fixed record in the command log (DataSize bytes, written
// little-endian) holds the head and where its variable data lies in the
// log's assist file: the record image for add and delete, the old then the
// new log form of the cell for update. The variable data moves to the
// assist file with SaveAssistData and is read back by a replay that needs
// it; every replay frees what it read.
//
// A replay raises the database's undo or redo counter and its command-log
// pause counter around an edit of its own, so nothing is recorded meanwhile;
// a failed edit is reported to the error report log.
//
// Memory: the commands come from a free list of fixed blocks that keeps
// what freed commands gave back (at most what the largest group held in
// memory at once), and small values and images live inside the command, so
// that a steady stream of record edits allocates nothing per command.
//
// Thread use: filled and replayed on the editing thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/undora/dbcommand.h"

class CCommandFactory;

namespace qor {

class CSchemaDatabase;
class CDBField;
class CDBRecord;
class CDBTable;

struct AddRecordCommandStru {
  int32_t imageSize;
  int32_t tableIndex;
  int64_t recordID;
};
using DeleteRecordCommandStru = AddRecordCommandStru;

struct UpdateRecordCommandStru {
  int32_t tableIndex;
  int32_t fieldIndex;
  int64_t recordID;
  int32_t oldSize;
  int32_t newSize;
};

static_assert(sizeof(AddRecordCommandStru) == 16);
static_assert(sizeof(UpdateRecordCommandStru) == 24);

// Where the record commands' objects come from: blocks of one size on a
// free list (guarded by a lock of its own), so that a freed command's
// block serves the next one. Larger sizes go to the general heap.
class RecordCommandBlocks {
 public:
  static void* Take(size_t size);
  static void Give(void* block, size_t size) noexcept;
};

// The commands' record sizes in the command log.
inline constexpr int kRecordImageCommandDataSize = 28;
inline constexpr int kUpdateRecordCommandDataSize = 36;

// What add and delete share: the head and the record image.
class CRecordImageCommand : public CDbCommand {
 public:
  ~CRecordImageCommand() override;
  CRecordImageCommand(const CRecordImageCommand&) = delete;
  CRecordImageCommand& operator=(const CRecordImageCommand&) = delete;

  static void* operator new(size_t size) { return RecordCommandBlocks::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { RecordCommandBlocks::Give(block, size); }

  int DataSize() const override { return kRecordImageCommandDataSize; }
  // 28 + the image size, whether the image is in memory or not.
  int MemorySize() const override;
  // False for a record of another size or with negative sizes, or whose
  // assist size does not match its image size.
  bool ReadData(void* record, int size) override;
  void WriteData(void* record) const override;
  // The image size on success, -1 when the assist file refused the write
  // (the image then stays in memory and the command unsaved).
  int SaveAssistData() override;

  CSchemaDatabase* Database() const { return database_; }
  AddRecordCommandStru GetCommandStruct() const { return head_; }
  // The image while it is in memory (null after a save or a replay).
  const char* Image() const { return image_; }

  // For folding other commands into the image (command merging); the image
  // is then a buffer of the general heap that SetImage may replace.
  char* MutableImage();
  // Takes ownership of a buffer from the general heap (malloc) as the image
  // of size bytes; the image held before is freed unless it is the same
  // buffer. Null is allowed only for size 0.
  void SetImage(char* image, int size);
  // Reads the image back from the assist file and clears the saved flag;
  // false (nothing changed) when there is no assist data or the read fails.
  bool LoadFromAssistFile();
  // Frees an image loaded with LoadFromAssistFile and unchanged since, and
  // marks the command saved again: its assist data still holds the image.
  void DropLoadedImage();

 protected:
  explicit CRecordImageCommand(CSchemaDatabase* database);
  // Takes the image and the InnerID of the record.
  void FillFromRecord(int tableIndex, CDBRecord* record);
  // Deletes the record of the command's ID from the command's table.
  void RemoveRecord(bool undo, const char16_t* failure);
  // Adds a new record of the command's table from the image with the
  // command's ID.
  void RestoreRecord(bool undo, const char16_t* failure);

 private:
  // Images up to this size stay inside the command.
  static constexpr int kInlineImage = 64;

  // Replaces the image by a new zeroed buffer of size bytes.
  char* GetData(int size);
  void ReleaseData();
  bool ImageFitsTable(CDBTable* table) const;

  CSchemaDatabase* database_;
  AddRecordCommandStru head_{0, -1, -1};
  char* image_ = nullptr;  // inline_ or a buffer of the general heap
  alignas(8) char inline_[kInlineImage];
};

class CAddRecordCommand : public CRecordImageCommand {
 public:
  explicit CAddRecordCommand(CSchemaDatabase* database) : CRecordImageCommand(database) {}
  int Type() const override { return 2; }
  CDbCommand* NewCommand() const override { return new CAddRecordCommand(Database()); }
  void AfterAddRecord(int tableIndex, CDBRecord* record) { FillFromRecord(tableIndex, record); }
  void Undo() override;
  void Redo() override;
};

class CDeleteRecordCommand : public CRecordImageCommand {
 public:
  explicit CDeleteRecordCommand(CSchemaDatabase* database) : CRecordImageCommand(database) {}
  int Type() const override { return 4; }
  CDbCommand* NewCommand() const override { return new CDeleteRecordCommand(Database()); }
  void BeforeDeleteRecord(int tableIndex, CDBRecord* record) { FillFromRecord(tableIndex, record); }
  void Undo() override;
  void Redo() override;
};

class CUpdateRecordCommand final : public CDbCommand {
 public:
  explicit CUpdateRecordCommand(CSchemaDatabase* database);
  ~CUpdateRecordCommand() override;
  CUpdateRecordCommand(const CUpdateRecordCommand&) = delete;
  CUpdateRecordCommand& operator=(const CUpdateRecordCommand&) = delete;

  static void* operator new(size_t size) { return RecordCommandBlocks::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { RecordCommandBlocks::Give(block, size); }

  int Type() const override { return 3; }
  CDbCommand* NewCommand() const override { return new CUpdateRecordCommand(database_); }
  int DataSize() const override { return kUpdateRecordCommandDataSize; }
  // 36 + old size + new size, whether the values are in memory or not.
  int MemorySize() const override;
  // False for a record of another size, negative sizes, or an assist size
  // that does not match old size + new size.
  bool ReadData(void* record, int size) override;
  void WriteData(void* record) const override;
  // Old then new value into the assist file; their size, or -1 when the
  // assist file refused a write (the values then stay in memory).
  int SaveAssistData() override;
  void Undo() override;
  void Redo() override;

  // Head and old value from the cell as it is now; the table index is the
  // record's own table's (the first argument is not read).
  void BeforeUpdateRecord(int tableIndex, int fieldIndex, CDBField* field, CDBRecord* record);
  // The new value from the cell as it is now.
  void AfterUpdateRecord(CDBField* field, CDBRecord* record);

  CSchemaDatabase* Database() const { return database_; }
  UpdateRecordCommandStru GetCommandStruct() const { return head_; }
  // Whether the command's field is a foreign key.
  bool IsFKField() const;
  const signed char* OldValue() const { return oldValue_; }
  const signed char* NewValue() const { return newValue_; }

  // For command merging. TakeNewValue gives up the new value buffer (the
  // caller frees it with free; the head keeps its size). SetNewValue takes
  // ownership of a buffer from the general heap as the new value of size
  // bytes (null while the values live in the assist file), freeing the one
  // held before.
  signed char* TakeNewValue();
  void SetNewValue(signed char* value, int size);
  // Reads the old or the new value back from the assist file and clears the
  // saved flag; false (the value stays out of memory) when the read fails.
  bool LoadFromAssistFile(bool newValue);

  // For a buffer holding an UpdateRecordCommandStru followed by the old and
  // the new value: where the old (or new) value starts, its size in size.
  // Null, size 0, for a null buffer or negative sizes.
  static signed char* GetDataFromUpdateRecordCommand(signed char* buffer, bool newValue, int& size);

 private:
  // Values up to this size stay inside the command.
  static constexpr int kInlineValue = 16;

  void Replay(bool undo);
  void ReleaseData();
  // A zeroed value buffer of size bytes for the old or the new value: the
  // command's own room when it fits, else the general heap.
  signed char* ValueBuffer(bool newValue, int size);
  void ReleaseValue(bool newValue);

  CSchemaDatabase* database_;
  UpdateRecordCommandStru head_{-1, -1, -1, 0, 0};
  signed char* oldValue_ = nullptr;  // inlineOld_, or a buffer of the general heap
  signed char* newValue_ = nullptr;  // inlineNew_, or a buffer of the general heap
  alignas(8) signed char inlineOld_[kInlineValue];
  alignas(8) signed char inlineNew_[kInlineValue];
};

// Registers the three prototypes of the database in its log's factory.
void RegisterRecordCommandPrototypes(CSchemaDatabase* database, CCommandFactory* factory);

}  // namespace qor
