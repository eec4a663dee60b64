// Random edits, failed edits, undos, redos and reopens against a model of
// the cells and of the undo and redo stacks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tests/coretestutil.h"

using coretest::DbFiles;
using coretest::ReadCell;
using coretest::SetCell;
using qor::CDatabase;

namespace {

// A cell can occur more than once in a step, so oldValue is the value just before this change, not
// before the whole edit.
struct Change {
  int cell;
  int32_t oldValue;
  int32_t newValue;
};
using Step = std::vector<Change>;

struct Model {
  std::vector<int32_t> cells;
  std::vector<Step> undo, redo;

  void Apply(const Step& step, bool forward) {
    if (forward) {
      for (const Change& c : step) cells[static_cast<size_t>(c.cell)] = c.newValue;
    } else {
      // Walks backwards so that repeated writes to one cell unwind properly. With 0 to 5 and then
      // 5 to 6 on the same cell, undoing ends at 0; going forwards would leave 5.
      for (auto it = step.rbegin(); it != step.rend(); ++it) cells[static_cast<size_t>(it->cell)] = it->oldValue;
    }
  }
};

}  // namespace

TEST(UndoHistory, MatchesAModelOfWholeEdits) {
  vorntest::TempDir dir;
  coretest::LogCapture log(dir);
  DbFiles files(dir.wpath());
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files));
  coretest::RegisterCellCommand(db);
  constexpr int kCells = 6;
  std::vector<FileAddress> at;
  Model model;
  for (int i = 0; i < kCells; ++i) {
    at.push_back(coretest::NewCell(db, 0));
    model.cells.push_back(0);
  }

  // A fixed seed repeats the same run, so the op number in a failure trace can be reproduced.
  std::mt19937 rng(20261227);
  // Grows with each write, failed edits included, so a leftover value cannot equal the expected
  // one by chance.
  int32_t next = 1;
  for (int op = 0; op < 300; ++op) {
    SCOPED_TRACE(op);
    int kind = static_cast<int>(rng() % 10);
    if (kind < 4) {  // an edit of one to four changes
      Step step;
      db.BeginEdit();
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        int cell = static_cast<int>(rng() % kCells);
        step.push_back({cell, model.cells[static_cast<size_t>(cell)], next});
        model.cells[static_cast<size_t>(cell)] = next;
        SetCell(db, at[static_cast<size_t>(cell)], next++);
      }
      ASSERT_TRUE(db.EndEdit(u"撤销 修改记录", u"重复 修改记录"));
      model.undo.push_back(step);
      model.redo.clear();
    } else if (kind == 4) {  // a failed edit leaves nothing behind
      db.BeginEdit();
      // The model stays untouched here, so the checks below demand the old values back and both
      // stacks, redo included, at their former size.
      SetCell(db, at[rng() % kCells], next++);
      SetCell(db, at[rng() % kCells], next++);
      db.EditErrorList().Add(qor::DBEDITERROR_NULL, qor::DuplicateWideString(u"空"));
      ASSERT_FALSE(db.EndEdit(u"", u""));
    } else if (kind < 7) {
      // Called with an empty stack too, in which case cells and counts must stay as they are.
      db.Undo();
      if (!model.undo.empty()) {
        model.Apply(model.undo.back(), false);
        model.redo.push_back(model.undo.back());
        model.undo.pop_back();
      }
    } else if (kind < 9) {
      db.Redo();
      if (!model.redo.empty()) {
        model.Apply(model.redo.back(), true);
        model.undo.push_back(model.redo.back());
        model.redo.pop_back();
      }
    } else {  // reopen: the values stay, the history starts empty
      db.Close();
      ASSERT_TRUE(coretest::OpenFiles(db, files));
      // Registered again after the reopen, while the cell addresses in at are kept and must still
      // lead to the same values.
      coretest::RegisterCellCommand(db);
      model.undo.clear();
      model.redo.clear();
    }
    for (int i = 0; i < kCells; ++i) {
      ASSERT_EQ(ReadCell(db, at[static_cast<size_t>(i)]), model.cells[static_cast<size_t>(i)]) << i;
    }
    ASSERT_EQ(db.CommandLog()->GetUndoCount(), static_cast<int>(model.undo.size()));
    ASSERT_EQ(db.CommandLog()->GetRedoCount(), static_cast<int>(model.redo.size()));
    ASSERT_EQ(db.EditDepth(), 0);
  }
  // Looks at the log of the whole run, including undos and redos that had nothing to do.
  EXPECT_FALSE(log.Has(u"数据库进行Undo失败！\n"));
  EXPECT_FALSE(log.Has(u"数据库进行Redo失败！\n"));
}
