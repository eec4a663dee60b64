// Merging record commands inside the group of one outermost edit.
//
// The same cell is often written many times in one edit, a record is added
// and then has its cells filled, or cells of a record are changed and the
// record is then deleted. A compress operator finds the earlier commands of
// the group that a new record command can be folded into; the merge step
// folds it:
//   - a repeated update keeps the first old value and the last new value;
//   - an update of a record added in the same group goes into the add
//     command's record image;
//   - updates followed by the delete of their record vanish into the delete
//     command's image (as their old values);
//   - an add followed by the delete of the same record cancels both.
//
// Operators by compress level: 0 none, 1 a scan of the children after the
// rollback point (needs two earlier updates of the cell), 2 an index of the
// updates by cell, 3 an index of the updates (foreign-key fields excepted)
// and adds by record. Merging never reaches back over a rollback point: the
// group clears the index whenever one is set or rolled back to. At no level
// does an update of a field with a unique index merge or fold: such values
// are passed round inside one edit (rows are exchanged through a parking
// number), and a merged write would undo or redo onto a value another
// record still holds.
//
// A fold that cannot take effect (a field outside the image, assist data
// that cannot be read) leaves every command as it was and the new command is
// added to the group as it is, so no value is lost.
//
// Ownership: an operator only looks at the group's children; the group owns
// them and tells the operator when one comes or goes. Thread use: the
// editing thread only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class CDbCommand;
class CGroupCommand;

namespace qor {

class CAddRecordCommand;
class CDBTable;
class CDeleteRecordCommand;
class CGroupCommandWithLimitedMemory;
class CUpdateRecordCommand;

// Which cell (or, with field index -1, which record) a record command is
// about. Ordered by table index, then record ID, then field index.
struct RecordCommandKey {
  int32_t tableIndex = -1;
  int64_t recordID = -1;
  int32_t fieldIndex = -1;
  auto operator<=>(const RecordCommandKey&) const = default;
};

using CommandList = std::vector<CDbCommand*>;

// Level 0: merges nothing.
class CCommandCompressOperator {
 public:
  explicit CCommandCompressOperator(CGroupCommand* group) : group_(group) {}
  virtual ~CCommandCompressOperator() = default;
  CCommandCompressOperator(const CCommandCompressOperator&) = delete;
  CCommandCompressOperator& operator=(const CCommandCompressOperator&) = delete;

  // True when `command` must be merged; `list` then holds the commands of
  // the group it merges with (the list is emptied otherwise).
  virtual bool FindMergeCandidates(CommandList& list, CDbCommand* command);
  // The group took `command` as a child / let it go.
  virtual void OnCommandAdded(CDbCommand* command);
  virtual void OnCommandRemoved(CDbCommand* command);
  // Forgets every child (the group was cleared or passed a rollback point).
  virtual void ClearCandidates();

 protected:
  CGroupCommand* Group() const { return group_; }

 private:
  CGroupCommand* group_;
};

// Level 1: a new update merges into the newest earlier update of its cell
// when at least two such updates lie after the rollback point with no add of
// the record between them and the new one. Keeps no index.
class CSimpleCompressOperator : public CCommandCompressOperator {
 public:
  using CCommandCompressOperator::CCommandCompressOperator;
  bool FindMergeCandidates(CommandList& list, CDbCommand* command) override;
};

// Level 3: updates (foreign-key fields excepted) and adds indexed by key;
// an update merges into the newest update of its cell or else the record's
// add; a delete takes the record's updates, or cancels with its add.
class CMaxCompressOperator : public CCommandCompressOperator {
 public:
  using CCommandCompressOperator::CCommandCompressOperator;
  bool FindMergeCandidates(CommandList& list, CDbCommand* command) override;
  void OnCommandAdded(CDbCommand* command) override;
  void OnCommandRemoved(CDbCommand* command) override;
  void ClearCandidates() override;

  size_t IndexedCount() const { return index_.size(); }

 protected:
  using Index = std::multimap<RecordCommandKey, CDbCommand*>;
  // Whether the command belongs in the index, and under which key.
  virtual bool KeyOf(CDbCommand* command, RecordCommandKey* key) const;
  // The newest indexed command under the key, or null.
  CDbCommand* NewestUnder(const RecordCommandKey& key) const;
  Index index_;
};

// Level 2: the updates of every field indexed by cell; only a repeated
// update merges.
class CQuickCompressOperator : public CMaxCompressOperator {
 public:
  using CMaxCompressOperator::CMaxCompressOperator;
  bool FindMergeCandidates(CommandList& list, CDbCommand* command) override;

 protected:
  bool KeyOf(CDbCommand* command, RecordCommandKey* key) const override;
};

// What merging a new command does.
enum CommandMergeVerdict : int {
  COMMANDMERGE_NONE = 0,            // add it as it is
  COMMANDMERGE_INTO_EARLIER = 1,    // an update folded into an update or add
  COMMANDMERGE_FOLD_INTO_DELETE = 2,// the updates folded into the new delete
  COMMANDMERGE_CANCEL = 3,          // the delete cancels the record's add
};

// What one fold did.
enum class FoldResult {
  kDone,               // the target now carries the folded value
  kUnchanged,          // nothing changed; the folded command must stay
  kAssistWriteFailed,  // the assist file refused a write: the folded command
                       // must stay, and the log cannot store the step
};

// The key of an update (its cell) or of an add or delete (field -1); false
// for any other command.
bool GetRecordCommandKey(CDbCommand* command, RecordCommandKey* key);

CommandMergeVerdict DecideCommandMerge(const CommandList& list, CDbCommand* command);

// Carries out the merge of `command` with the candidates in `list`. True
// when the command was consumed (freed, or added by the merge itself);
// false when no fold took effect and the caller must add it as usual. The
// folded commands leave the group through its Remove (and are freed); a
// candidate whose fold did not take effect stays. An assist write refused
// during a fold is reported to the group (NoteAssistWriteFailed).
bool ApplyCommandMerge(CGroupCommandWithLimitedMemory* group, CommandList& list, CDbCommand* command);

// The older update takes the newer's new value (the newer gives up its
// buffer, or the value is rewritten with the old one to the assist file when
// the older is saved there). The older's old value never changes.
FoldResult MergeUpdateCommand(CUpdateRecordCommand* older, CUpdateRecordCommand* newer);
// The update's new value replaces its field's bytes in the add's image; a
// saved add is loaded first and saved again afterwards at a new position.
FoldResult MergeUpdateIntoAddCommand(CAddRecordCommand* add, CUpdateRecordCommand* update);
// Each listed update's old value replaces its field's bytes in the delete's
// image, newest first, so that a field changed several times ends with the
// oldest old value. `folded` receives the updates that may leave the group:
// once an update of a field cannot be folded, it and every older update of
// that field stay (their undo runs after the delete's and restores the
// field). Entries that are not updates are skipped.
FoldResult FoldUpdatesIntoDeleteCommand(const CommandList& list, CDeleteRecordCommand* command,
                                        CommandList* folded);

// The outcome of replacing one field's bytes in a record image.
struct RecordImageReplacement {
  char* image = nullptr;  // the image to keep (a new buffer when it grew)
  int imageSize = 0;
  int oldLength = 0;      // bytes the field had
  bool replaced = false;  // false: nothing changed (image and size as given)
};

// Replaces the bytes of field `fieldIndex` of `table` in a record image
// (offset table of FieldCount() int32 entries, then the fields' log forms)
// by `value`. The field runs from its offset entry to the next one, or to
// the image's end for the table's last field. Nothing changes when the
// offset table does not fit the image or the table, the field's start lies
// outside 0..imageSize-1 or its end outside start..imageSize, or the new
// size would not fit an int. A longer value gives a new buffer from the
// general heap (malloc): the caller frees the old image then; otherwise the
// image changes in place. The offset entries after the field move by the
// change of length.
RecordImageReplacement ReplaceFieldInRecordImage(char* image, int imageSize, const signed char* value,
                                                 int valueSize, const CDBTable* table, int fieldIndex);
// The same for an image of `fieldCount` fields.
RecordImageReplacement ReplaceFieldInRecordImage(char* image, int imageSize, const signed char* value,
                                                 int valueSize, int fieldCount, int fieldIndex);

}  // namespace qor
