// Helpers of the database core tests: cells of 4 bytes in the main block
// and an undoable test command that writes one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/pagestor/block.h"
#include "platform/undora/dbcommand.h"
#include "platform/undora/filecommandlog.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace coretest {

// Moved to the shared database fixture; the names stay for the core tests.
using vorntest::DbFiles;
using vorntest::LogCapture;
using vorntest::NewFiles;
using vorntest::OpenFiles;

inline int32_t ReadCell(qor::CDatabase& db, FileAddress at) {
  char* data = db.Block()->GetData(at);
  if (data == nullptr) return INT32_MIN;
  int32_t v;
  std::memcpy(&v, data, 4);
  db.Block()->ReleaseData(at, false);
  return v;
}

inline void WriteCell(qor::CDatabase& db, FileAddress at, int32_t v) {
  char* data = db.Block()->GetData(at);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, &v, 4);
  db.Block()->ReleaseData(at, true);
}

// What the test command saw while it was replayed.
struct ReplayProbe {
  int undos = 0;
  int redos = 0;
  bool undoingSeen = true;
  bool redoingSeen = true;
  int throwOnUndo = 0;  // the next n undos throw
  int errorOnUndo = 0;  // the next n undos record an edit error
  int errorOnRedo = 0;
};
inline ReplayProbe& Probe() {
  static ReplayProbe probe;
  return probe;
}

// Writes an int32 into a block item of the database; undo puts the old
// value back, redo the new one, each inside an edit of its own with the
// undo/redo and pause counters raised, as record commands do.
class CellCommand : public CDbCommand {
 public:
  static constexpr int kType = 100;
  explicit CellCommand(qor::CDatabase* db) : db_(db) {}

  int Type() const override { return kType; }
  CDbCommand* NewCommand() const override { return new CellCommand(db_); }
  int DataSize() const override { return 16; }
  bool ReadData(void* record, int size) override {
    if (size != 16) return false;
    auto* p = static_cast<char*>(record);
    std::memcpy(&at_, p, 8);
    std::memcpy(&old_, p + 8, 4);
    std::memcpy(&new_, p + 12, 4);
    return true;
  }
  void WriteData(void* record) const override {
    auto* p = static_cast<char*>(record);
    std::memcpy(p, &at_, 8);
    std::memcpy(p + 8, &old_, 4);
    std::memcpy(p + 12, &new_, 4);
  }
  void Undo() override {
    ++Probe().undos;
    if (Probe().throwOnUndo > 0) {
      --Probe().throwOnUndo;
      throw "undo failed";
    }
    Replay(old_, true);
  }
  void Redo() override {
    ++Probe().redos;
    Replay(new_, false);
  }

  void Fill(FileAddress at, int32_t oldValue, int32_t newValue) {
    at_ = at;
    old_ = oldValue;
    new_ = newValue;
  }

 private:
  void Replay(int32_t value, bool undo) {
    if (undo) db_->AddUndoCount(1); else db_->AddRedoCount(1);
    db_->BeginPauseCmdLog();
    db_->BeginEdit();
    if (undo) Probe().undoingSeen = Probe().undoingSeen && db_->IsUndoing();
    else Probe().redoingSeen = Probe().redoingSeen && db_->IsRedoing();
    WriteCell(*db_, at_, value);
    int& error = undo ? Probe().errorOnUndo : Probe().errorOnRedo;
    if (error > 0) {
      --error;
      db_->EditErrorList().Add(qor::DBEDITERROR_GENERAL, qor::DuplicateWideString(u"replay"));
    }
    db_->EndEdit(u"", u"");
    db_->EndPauseCmdLog();
    if (undo) db_->AddUndoCount(-1); else db_->AddRedoCount(-1);
  }

  qor::CDatabase* db_;
  FileAddress at_{-1, 0};
  int32_t old_ = 0;
  int32_t new_ = 0;
};

inline void RegisterCellCommand(qor::CDatabase& db) {
  ASSERT_NE(db.CommandFactory(), nullptr);
  db.CommandFactory()->Register(new CellCommand(&db));
}

// The writer's side: the cell changes, and a command is recorded while the
// log is on and not paused.
inline void SetCell(qor::CDatabase& db, FileAddress at, int32_t value) {
  db.BeginEdit();
  int32_t old = ReadCell(db, at);
  if (db.LogEnabled() && !db.IsPausedCmdLog()) {
    auto* command = static_cast<CellCommand*>(db.CommandFactory()->CreateCommand(CellCommand::kType));
    ASSERT_NE(command, nullptr);
    command->Fill(at, old, value);
    db.CommandLog()->AddCommand(command);
  }
  WriteCell(db, at, value);
  db.EndEdit(u"撤销 修改记录", u"重复 修改记录");
}

// A new item of 4 bytes in the main block, made in an edit of its own.
inline FileAddress NewCell(qor::CDatabase& db, int32_t value) {
  db.BeginEdit();
  FileAddress at = db.Block()->Alloc(4);
  if (at.page >= 0) WriteCell(db, at, value);
  db.EndEdit(u"", u"");
  return at;
}

}  // namespace coretest
