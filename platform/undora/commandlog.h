// The undo and redo history of one database. Commands recorded during an
// outermost edit are collected in the log's group command between
// BeginLogCommand and EndLogCommand; closing a non-empty group stores it as
// one undo step and frees the commands in memory. Undo and Redo make the
// commands of a stored step again through the factory and replay them.
// Where the steps are kept is the subclass's (CFileCommandLog).
//
// While a step is replayed (Undo, Redo, RollbackTo) the log records
// nothing: a command handed to AddCommand then is freed.
//
// Thread use: one editing thread; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/undora/commandfactory.h"
#include "platform/undora/dbcommand.h"
#include "platform/undora/groupcommand.h"

namespace os {
class File;
}

class CCommandLog {
 public:
  CCommandLog();
  virtual ~CCommandLog();
  CCommandLog(const CCommandLog&) = delete;
  CCommandLog& operator=(const CCommandLog&) = delete;

  // Makes every command of this log; prototypes are registered here.
  CCommandFactory* GetCommandFactory() { return &factory_; }

  // The group that collects one outermost edit; the log takes ownership and
  // deletes the group set before (with any commands it holds). Null returns
  // to a plain group made on first use. The group should use this log's
  // factory.
  void SetGroupCommand(CGroupCommand* group);
  // The current group (a plain one is made when none was set).
  CGroupCommand* GetGroupCommand();

  // Open and close one undo step. Calls nest: only the outermost pair opens
  // and closes the step. Closing stores a non-empty group as a new undo step
  // after the current one, discarding the redo steps; an empty group (an
  // edit that recorded nothing or was rolled back) stores nothing and keeps
  // the redo steps. The captions (null for none) are kept with the step.
  // EndLogCommand answers false without an open step or when the step could
  // not be stored, also when a write of its data to the assist or log file
  // failed while it was open (the step is then lost; the history before it
  // stays). Either way the group is emptied and its commands freed.
  void BeginLogCommand();
  bool EndLogCommand(const char16_t* undoCaption, const char16_t* redoCaption);
  // For the outermost level: stores the step like EndLogCommand, but when it
  // cannot be stored keeps the step open with its group, so that the owner
  // can undo the group before it closes the step with EndLogCommand.
  bool TryStoreStep(const char16_t* undoCaption, const char16_t* redoCaption);
  bool IsLogging() const { return depth_ > 0; }

  // Hands a filled command to the open group (its Add), which owns it from
  // then on. Without an open step, during a replay, or when the group does
  // not take it, the command is freed and the answer is false. A command
  // that already belongs to a group is left alone (false).
  bool AddCommand(CDbCommand* command);

  // Undo the newest undo step (children newest first) or redo the oldest
  // undone step (children oldest first). False, with nothing replayed, when
  // there is no such step, when the open group holds commands not yet
  // stored, during another replay, or when the stored step cannot be read
  // back (damaged or unreadable log file, a type without a prototype, a
  // record a command refuses). An exception thrown by a command's replay
  // passes through; the step then counts as not replayed.
  bool Undo();
  bool Redo();
  bool IsReplaying() const { return replaying_; }

  // Undoes and frees the open group's commands after a rollback point (a
  // value of the group's SetRollbackFlag). False without an open step,
  // during a replay or for an index outside 0..child count.
  bool RollbackTo(int index);

  // The active byte: the database sets it after each Close. It does not
  // change what the log does.
  virtual bool Actived() const { return active_; }
  void SetActived(bool active) { active_ = active; }

  // Empties the undo and redo history and the open group; an open step is
  // closed. Ignored during a replay.
  virtual void Close();

  virtual int GetUndoCount() const = 0;
  virtual int GetRedoCount() const = 0;

  // The assist file: bulky command data appended by SaveAssistData and read
  // back at the positions they were written to. GetCurAssistFilePos is the
  // position the next WriteAssistData writes at (-1 when the file cannot be
  // used).
  virtual int64_t GetCurAssistFilePos() = 0;
  virtual bool WriteAssistData(const void* data, int size) = 0;
  virtual bool ReadAssistData(void* data, int size, int64_t position) = 0;

  // Where a command's assist data lies.
  struct AssistSpan {
    int64_t position;
    int32_t size;
  };
  // A replay about to run a block of commands names where their assist data
  // lies (in any order; the log may reorder the spans): the log may read it
  // ahead in a few large reads and serve the commands' ReadAssistData from
  // them, in place of what it read ahead before. A span it could not read
  // ahead is read when asked for, so a failed read still fails that
  // command's read. Writes over bytes read ahead make the log forget them.
  // DropAssistAhead frees them when the replay ends. The base reads nothing
  // ahead.
  virtual void ReadAssistAhead(std::vector<AssistSpan>* spans);
  virtual void DropAssistAhead();

  // The log file itself, for commands that keep their data in it. The handle
  // stays owned by the log and valid until Close or destruction; read it by
  // position, never write through it. WriteCmdLogFileData appends bytes for
  // a command of the open step and answers their position (-1 on failure);
  // they stay readable while that step is in the history.
  virtual os::File* GetCmdLogFileHandle() = 0;
  virtual int64_t WriteCmdLogFileData(const void* data, int size) = 0;

  // Walking the undo steps oldest first without replaying them:
  // GetCurSavePos is the position of the oldest undo step; LoadCommand makes
  // the step at `position` as a group (type 1) with its children, moves
  // `position` to the next step, and answers null after the newest undo
  // step or for a position that names no step or a damaged one. The caller
  // frees the group through the factory.
  virtual int64_t GetCurSavePos() = 0;
  virtual CDbCommand* LoadCommand(int64_t& position) = 0;

 protected:
  // The outermost BeginLogCommand opened a step.
  virtual void OnStepOpened() {}
  // Stores a non-empty group as the newest undo step, after discarding the
  // redo steps. The group is emptied by the caller afterwards.
  virtual bool CommitStep(CGroupCommand* group, std::u16string_view undoCaption,
                          std::u16string_view redoCaption) = 0;
  // Replays one step (undo: the newest undo step; redo: the oldest undone
  // one) and moves the cursor when it succeeded.
  virtual bool ReplayStep(bool undo) = 0;
  // Saves the variable data of every command of a group, nested groups
  // included, before their records are written.
  static void SaveAllAssistData(CGroupCommand* group);

 private:
  CCommandFactory factory_;
  // Declared after the factory: the group frees its children through it.
  std::unique_ptr<CGroupCommand> group_;
  int depth_ = 0;
  bool replaying_ = false;
  bool active_ = false;
};
