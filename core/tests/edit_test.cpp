// Edit transactions, rollback, undo and redo, and the command-log switch.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tests/coretestutil.h"
#include "platform/os/fault_file.h"

using coretest::DbFiles;
using coretest::LogCapture;
using coretest::Probe;
using coretest::ReadCell;
using coretest::SetCell;
using qor::CDatabase;

namespace {

// EndEdit logs this text when it has no matching BeginEdit. The tests count it in the captured
// log, so a change to the message has to be made in both places.
constexpr const char16_t* kMismatch =
    u"数据库的EndEdit数目多余了BeginEdit数目或者先写了EndEdit后写了BeginEdit！";

// Both cells start at 1, so a test that reads 1 again knows the cell is untouched or fully
// restored. Creating the cells leaves no undo step, which lets the tests state undo counts from 0.
class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe outlives a single test. Without the reset, replay counts and armed failures would
    // carry over from the test before.
    Probe() = coretest::ReplayProbe{};
    ASSERT_TRUE(coretest::NewFiles(db, files));
    coretest::RegisterCellCommand(db);
    a = coretest::NewCell(db, 1);
    b = coretest::NewCell(db, 1);
    // A failed assertion in SetUp keeps the test body from running, so no test works with an
    // invalid cell address.
    ASSERT_GE(a.page, 0);
    ASSERT_GE(b.page, 0);
  }

  // True when nothing of an edit is left open: no atom on the main or the temporary file, no
  // unfinished transaction and no open group in the command log. It looks at both files because an
  // edit left half closed on one of them would not show on the other.
  bool AtomsClosed() {
    return db.FileManager()->GetAtomDepth() == 0 && db.TempFileManager()->GetAtomDepth() == 0 &&
           db.IsTransactionComplete() && !db.CommandLog()->IsLogging();
  }

  // Recording an error changes no data and does not throw. The outermost EndEdit finds the entry
  // in the list and returns false, so this is how a test makes an open edit fail.
  void AddError(const char16_t* text) {
    db.EditErrorList().Add(qor::DBEDITERROR_DUPLICATE, qor::DuplicateWideString(text));
  }

  // The order of these members matters. The log capture and the file names are built from the
  // directory, and the database is destroyed before all three, while its directory still exists.
  vorntest::TempDir dir;
  LogCapture log{dir};
  DbFiles files{dir.wpath()};
  // The second argument switches relationship support. It is off here, and the test that expects
  // CompileAll to be refused depends on that.
  CDatabase db{256, false, false};
  FileAddress a, b;
};

}  // namespace

// The depth has to return to 0 and not stay at -1. From -1 the next BeginEdit would reach just 0,
// and that edit would not count as an outermost one.
TEST_F(EditTest, EndEditWithoutBeginFailsOnceAndResets) {
  EXPECT_FALSE(db.EndEdit(u"", u""));
  EXPECT_EQ(log.CountOf(kMismatch), 1);
  EXPECT_EQ(db.EditDepth(), 0);
  EXPECT_TRUE(AtomsClosed());
  // The next edit is a normal outermost one.
  SetCell(db, a, 5);
  EXPECT_EQ(db.EditDepth(), 0);
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
  // The count is still 1, so the edit made by SetCell was balanced and logged no second mismatch.
  EXPECT_EQ(log.CountOf(kMismatch), 1);
}

// The explicit calls take the depth to 1, 2 and 3, and the two inner EndEdit calls bring it back
// to 1. Until the last EndEdit the changes sit in an open group and the undo count stays 0.
TEST_F(EditTest, NestedLevelsFormOneUndoStep) {
  db.BeginEdit();
  db.BeginEdit();
  SetCell(db, a, 2);
  db.BeginEdit();
  SetCell(db, b, 3);
  EXPECT_TRUE(db.EndEdit(u"i", u"i"));
  EXPECT_TRUE(db.EndEdit(u"i", u"i"));
  EXPECT_EQ(db.EditDepth(), 1);
  EXPECT_TRUE(db.CommandLog()->IsLogging());
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  EXPECT_TRUE(db.EndEdit(u"撤销 修改记录", u"重复 修改记录"));
  EXPECT_TRUE(AtomsClosed());
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
  // One Undo restores a from 2 and b from 3, although the two were changed at different depths.
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 1);
  EXPECT_EQ(ReadCell(db, b), 1);
}

// The edit changes a from 7 to 2, b from 1 to 3 and a from 2 to 4. Rollback has to go newest
// first: a back to 2, b to 1, a to 7. Putting the old values back in the opposite order would
// leave a at 2.
TEST_F(EditTest, RecordedErrorFailsTheEditAndUndoesEveryChange) {
  SetCell(db, a, 7);  // an earlier, committed edit
  int steps = db.CommandLog()->GetUndoCount();
  db.BeginEdit();
  SetCell(db, a, 2);
  SetCell(db, b, 3);
  SetCell(db, a, 4);
  AddError(u"重复");
  EXPECT_FALSE(db.EndEdit(u"撤销 修改记录", u"重复 修改记录"));
  EXPECT_EQ(ReadCell(db, a), 7);
  EXPECT_EQ(ReadCell(db, b), 1);
  EXPECT_TRUE(AtomsClosed());
  // The errors stay for the host until the next outermost edit.
  ASSERT_EQ(db.EditErrorList().Count(), 1);
  EXPECT_EQ(std::u16string(db.EditErrorList().GetError(0)->text), u"重复");
  // The rolled-back edit left no step; the earlier one is still undoable.
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), steps);
  // This takes a from 7 to 1, which shows that the remaining step is the committed one and not
  // part of the failed edit.
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 1);
  db.BeginEdit();
  EXPECT_EQ(db.EditErrorList().Count(), 0);
  EXPECT_TRUE(db.EndEdit(u"", u""));
}

// Rollback works from the recorded commands. With the log off there are none, so EndEdit still
// reports the failure but a keeps its new value 2, and the file's atom is closed all the same.
TEST_F(EditTest, RecordedErrorWithTheLogOffKeepsTheChanges) {
  db.SetLogEnabled(false);
  db.BeginEdit();
  SetCell(db, a, 2);
  AddError(u"x");
  EXPECT_FALSE(db.EndEdit(u"", u""));
  EXPECT_EQ(ReadCell(db, a), 2);
  EXPECT_EQ(db.FileManager()->GetAtomDepth(), 0);
}

// A pending full compile must not switch off the recording that rollback needs: a goes from 1 to 2
// and back to 1.
TEST_F(EditTest, NeedCompileStillRollsBack) {
  db.SetNeedCompile();
  EXPECT_TRUE(db.NeedCompileAll());
  db.BeginEdit();
  SetCell(db, a, 2);
  AddError(u"x");
  EXPECT_FALSE(db.EndEdit(u"", u""));
  EXPECT_EQ(ReadCell(db, a), 1);
  EXPECT_TRUE(AtomsClosed());
}

// The first step holds a 1 to 2 and b 1 to 5, the second holds a 2 to 4. Undo takes whole steps,
// newest first, and Redo takes them in the order they were made.
TEST_F(EditTest, UndoAndRedoReplayWholeEditsAndRecordNothing) {
  db.BeginEdit();
  SetCell(db, a, 2);
  SetCell(db, b, 5);
  db.EndEdit(u"撤销 修改记录", u"重复 修改记录");
  SetCell(db, a, 4);
  ASSERT_EQ(db.CommandLog()->GetUndoCount(), 2);

  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 2);
  EXPECT_EQ(ReadCell(db, b), 5);
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 1);
  EXPECT_EQ(ReadCell(db, b), 1);
  // Three commands were replayed for two steps: one for the second edit and two for the first.
  EXPECT_EQ(Probe().undos, 3);
  // The probe saw the undoing state from inside a replay. The two checks after it show that the
  // state and the log pause end with the replay.
  EXPECT_TRUE(Probe().undoingSeen);
  EXPECT_FALSE(db.IsUndoing());
  EXPECT_FALSE(db.IsPausedCmdLog());
  // Nothing recorded during the replays: both steps can be redone.
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  EXPECT_EQ(db.CommandLog()->GetRedoCount(), 2);

  db.Redo();
  EXPECT_EQ(ReadCell(db, a), 2);
  EXPECT_EQ(ReadCell(db, b), 5);
  db.Redo();
  EXPECT_EQ(ReadCell(db, a), 4);
  EXPECT_TRUE(Probe().redoingSeen);
  EXPECT_FALSE(db.IsRedoing());
  EXPECT_EQ(db.CommandLog()->GetRedoCount(), 0);
  EXPECT_TRUE(AtomsClosed());
  EXPECT_FALSE(log.Has(u"数据库进行Undo失败！\n"));

  // A new edit after an undo drops the redo step.
  db.Undo();
  SetCell(db, b, 9);
  EXPECT_EQ(db.CommandLog()->GetRedoCount(), 0);
  db.Redo();  // nothing to redo
  // If the dropped step were still replayed, a would read 4 here.
  EXPECT_EQ(ReadCell(db, a), 2);
  EXPECT_EQ(ReadCell(db, b), 9);
}

// The armed probe records an error while the command is replayed, so the edit around the replay
// fails. Unlike an exception, this still counts as an undone step: b goes from 3 to 1, and the
// Redo further down finds the step and sets b to 3 again.
TEST_F(EditTest, UndoWhoseEditFailsIsReported) {
  SetCell(db, a, 2);
  SetCell(db, b, 3);
  Probe().errorOnUndo = 1;
  db.Undo();
  EXPECT_TRUE(log.Has(u"数据库进行Undo失败！\n"));
  // The replay recorded nothing, so its failed edit had nothing to roll back.
  EXPECT_EQ(ReadCell(db, b), 1);
  EXPECT_EQ(db.EditErrorList().Count(), 1);
  Probe().errorOnRedo = 1;
  db.Redo();
  EXPECT_TRUE(log.Has(u"数据库进行Redo失败！\n"));
  EXPECT_EQ(ReadCell(db, b), 3);
  EXPECT_TRUE(AtomsClosed());
}

TEST_F(EditTest, ChangesPersistAndTheHistoryStartsEmptyAfterReopen) {
  SetCell(db, a, 11);
  SetCell(db, b, 12);
  db.Close();
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  coretest::RegisterCellCommand(db);
  EXPECT_EQ(ReadCell(db, a), 11);
  EXPECT_EQ(ReadCell(db, b), 12);
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  // With an empty history Undo changes nothing, so a keeps the 11 that was read from the file.
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 11);
}

// A rollback point matches the number of changes recorded so far in the open edit: 0 outside an
// edit, 1 after the first SetCell.
TEST_F(EditTest, RollbackPointsInsideAnEdit) {
  EXPECT_EQ(db.SetRollbackFlag(), 0);
  db.Rollback();
  db.RollbackTo(0);
  EXPECT_EQ(ReadCell(db, a), 1);

  db.BeginEdit();
  SetCell(db, a, 2);
  int flag = db.SetRollbackFlag();
  EXPECT_EQ(flag, 1);
  SetCell(db, a, 3);
  SetCell(db, b, 3);
  // Undoes the two changes made after the point, a 2 to 3 and b 1 to 3, and keeps the first one.
  // The step committed below therefore holds just a 1 to 2.
  db.RollbackTo(flag);
  EXPECT_EQ(ReadCell(db, a), 2);
  EXPECT_EQ(ReadCell(db, b), 1);
  EXPECT_TRUE(db.EndEdit(u"", u""));
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 1);

  db.BeginEdit();
  SetCell(db, a, 5);
  // A full rollback empties the edit but does not close it. The caller still owes an EndEdit,
  // which succeeds and adds no undo step because the group is empty.
  db.Rollback();
  EXPECT_EQ(ReadCell(db, a), 1);
  EXPECT_EQ(db.EditDepth(), 1);
  EXPECT_TRUE(db.EndEdit(u"", u""));
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
}

// The recorded error makes EndEdit roll back, and the probe throws from that replay. The exception
// reaches the caller, yet the depth, the atoms and the group must be closed on the way out.
TEST_F(EditTest, ExceptionOutOfTheOutermostEndEditClosesGroupAndAtoms) {
  SetCell(db, a, 2);
  db.BeginEdit();
  SetCell(db, b, 3);
  AddError(u"x");
  Probe().throwOnUndo = 1;
  EXPECT_THROW(db.EndEdit(u"", u""), const char*);
  EXPECT_EQ(db.EditDepth(), 0);
  EXPECT_TRUE(AtomsClosed());
  // A command left in the group would become part of the next edit's undo step.
  EXPECT_EQ(db.CommandLog()->GetGroupCommand()->GetCommandCount(), 0);
  EXPECT_EQ(db.EditErrorList().Count(), 1);
  // The database goes on: later edits commit and undo as usual.
  SetCell(db, a, 8);
  EXPECT_EQ(ReadCell(db, a), 8);
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 2);
  // Closing and opening again shows that the undone value 2 reached the file and was not just held
  // in memory.
  db.Close();
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  EXPECT_EQ(ReadCell(db, a), 2);
}

TEST_F(EditTest, ExceptionDuringUndoClosesItsEdit) {
  SetCell(db, a, 2);
  Probe().throwOnUndo = 1;
  EXPECT_THROW(db.Undo(), const char*);
  EXPECT_EQ(db.EditDepth(), 0);
  EXPECT_TRUE(AtomsClosed());
  EXPECT_FALSE(db.IsUndoing());
  // The step did not count as undone; it can be undone again.
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
  // The armed throw was used up by the first attempt, so this replay runs through.
  db.Undo();
  EXPECT_EQ(ReadCell(db, a), 1);
}

// Turning the log off and on again empties the history, because the write of 3 in between was not
// recorded and the older step no longer fits the data.
TEST_F(EditTest, CommandLogSwitch) {
  SetCell(db, a, 2);
  db.SetLogEnabled(true);  // no change: the history stays
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
  db.SetLogEnabled(false);
  EXPECT_FALSE(db.LogEnabled());
  EXPECT_FALSE(db.CommandLog()->Actived());
  SetCell(db, a, 3);  // not recorded
  db.SetLogEnabled(true);
  EXPECT_TRUE(db.CommandLog()->Actived());
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);

  SetCell(db, a, 4);
  // This pauses the log object itself and leaves the database's own setting alone, so LogEnabled
  // stays true and the recorded step survives.
  db.CommandLog()->SetActived(false);
  db.ClearCommandLog();  // not active: nothing changes
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
  EXPECT_TRUE(db.LogEnabled());
  db.CommandLog()->SetActived(true);
  db.ClearCommandLog();
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  EXPECT_TRUE(db.LogEnabled());
  EXPECT_TRUE(db.CommandLog()->Actived());
  EXPECT_TRUE(AtomsClosed());
}

// An id of -1 means that the root names no log in the file. In that case the manager is not used,
// and null is accepted for it.
TEST_F(EditTest, StaticClearCommandLogForgetsAnInFileLog) {
  qor::DatabaseStru* root = db.GetDatabaseStru();
  CDatabase::ClearCommandLog(nullptr, root);  // -1: the manager is not touched
  root->fileLogId = 3;
  db.BeginEdit();
  CDatabase::ClearCommandLog(db.FileManager(), root);
  db.EndEdit(u"", u"");
  EXPECT_EQ(root->fileLogId, -1);
}

// Pauses are counted: after two begins and one end the observers are still paused. Pausing the
// command log stops the recording but not the write, so b has no part here and a reads 6 with no
// undo step.
TEST_F(EditTest, CountersAndPauses) {
  EXPECT_FALSE(db.IsPausedObserver());
  db.BeginPauseObserver();
  db.BeginPauseObserver();
  db.EndPauseObserver();
  EXPECT_TRUE(db.IsPausedObserver());
  db.EndPauseObserver();
  EXPECT_FALSE(db.IsPausedObserver());
  db.BeginPauseCmdLog();
  SetCell(db, a, 6);  // the writer records nothing while paused
  db.EndPauseCmdLog();
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  EXPECT_EQ(ReadCell(db, a), 6);
}

TEST_F(EditTest, CompileAllWithoutRelationshipSupport) {
  qor::CCompilerErrorList errors;
  EXPECT_FALSE(db.CompileAll(&errors, true));
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_EQ(errors.GetError(0)->position, -1);
  EXPECT_EQ(std::u16string(errors.GetError(0)->text), u"当前数据库禁止了关联关系，因此不能进行全编译");
  // The log line is worded differently from the list entry and ends in a newline, so both texts
  // are checked.
  EXPECT_TRUE(log.Has(u"该数据库禁止了关联关系，因此不能进行全编译!\n"));
  // Fills the list from 1 to 10 entries. The second call fails again but leaves the count and the
  // last entry as they were.
  for (int i = 1; i < 10; ++i) errors.Add(i, qor::DuplicateWideString(u"e"));
  EXPECT_FALSE(db.CompileAll(&errors, false));
  EXPECT_EQ(errors.Count(), 10);
  EXPECT_EQ(std::u16string(errors.GetError(9)->text), u"e");
}

// This test builds its own database because the fixture's has relationship support off, where
// CompileAll fails.
TEST(EditSupport, CompileAllClearsTheMarkWithRelationshipSupport) {
  vorntest::TempDir dir;
  DbFiles files(dir.wpath());
  CDatabase db(256, true, false);
  ASSERT_TRUE(coretest::NewFiles(db, files));
  db.SetNeedCompile();
  EXPECT_TRUE(db.NeedCompileAll());
  qor::CCompilerErrorList errors;
  EXPECT_TRUE(db.CompileAll(&errors, true));
  EXPECT_FALSE(db.NeedCompileAll());
  EXPECT_EQ(errors.Count(), 0);
  db.BeginEdit();
  EXPECT_TRUE(db.EndEdit(u"", u""));
}

// The database is constructed but not opened. The depth is still counted and an empty edit
// succeeds, while the compile mark and the log setting do not take hold.
TEST(EditSupport, EditsOnAClosedDatabaseDoNoHarm) {
  CDatabase db(256, false, false);
  db.BeginEdit();
  EXPECT_TRUE(db.EndEdit(u"", u""));
  EXPECT_EQ(db.EditDepth(), 0);
  db.Undo();
  db.Redo();
  db.Rollback();
  db.Calculate();
  db.SetNeedCompile();
  EXPECT_FALSE(db.NeedCompileAll());
  db.SetLogEnabled(true);
  EXPECT_FALSE(db.LogEnabled());
}

// The log file refuses the step when the edit closes: the edit is undone
// and fails, so no change stays without its undo step.
TEST(EditFault, AStepTheLogCannotStoreUndoesTheEdit) {
  for (os::FaultKind kind : {os::FaultKind::IOError, os::FaultKind::DiskFull, os::FaultKind::ShortWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem);
    // The database is declared after this swap, so it is destroyed first, while the file system
    // that holds its files is still in place.
    os::ScopedFileSystem swap(&fault);
    fault.CreateDirectory(u"/db");
    const DbFiles files(u"/db");
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(db, files));
    coretest::RegisterCellCommand(db);
    const FileAddress a = coretest::NewCell(db, 1);
    SetCell(db, a, 2);
    const int steps = db.CommandLog()->GetUndoCount();
    db.BeginEdit();
    SetCell(db, a, 3);
    // Armed after SetCell, so that writes made while the change itself was recorded do not use up
    // the fault.
    fault.InjectAt(1, kind);  // the first write of the closing edit: the step
    EXPECT_FALSE(db.EndEdit(u"撤销 修改记录", u"重复 修改记录"));
    // Turns the fault off again, so the Undo and Close below can write.
    fault.InjectAt(0, kind);
    EXPECT_EQ(ReadCell(db, a), 2);
    EXPECT_EQ(db.EditDepth(), 0);
    EXPECT_EQ(db.CommandLog()->GetUndoCount(), steps);
    EXPECT_EQ(db.CommandLog()->GetGroupCommand()->GetCommandCount(), 0);
    db.Undo();
    EXPECT_EQ(ReadCell(db, a), 1) << "the history below is intact";
    db.Close();
  }
}
