/*
 * Folds a new record command into earlier commands of the same group, so that undo and redo replay
 * fewer steps. An operator's FindMergeCandidates fills a list, ApplyCommandMerge picks the kind of
 * merge from the command types in it, and one of the fold functions moves the values. The folds
 * work on command buffers, on ranges of the assist file, or on record images through
 * ReplaceFieldInRecordImage. The operators' index holds plain pointers to group children, so
 * OnCommandAdded, OnCommandRemoved and ClearCandidates must follow each change of the group. List
 * order matters: the merge kind for a delete depends on the first entry, and the delete fold needs
 * the updates of a field oldest to newest.
 */
#include "core/commandmerge.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <set>

#include "core/limitedgroupcommand.h"
#include "field/field.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/filecommandlog.h"
#include "platform/undora/groupcommand.h"
#include "platform/utilon/bytes.h"
#include "table/recordcommands.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

CUpdateRecordCommand* AsUpdate(CDbCommand* c) { return dynamic_cast<CUpdateRecordCommand*>(c); }
CAddRecordCommand* AsAdd(CDbCommand* c) { return dynamic_cast<CAddRecordCommand*>(c); }
CDeleteRecordCommand* AsDelete(CDbCommand* c) { return dynamic_cast<CDeleteRecordCommand*>(c); }

RecordCommandKey UpdateKey(const CUpdateRecordCommand* c) {
  const UpdateRecordCommandStru head = c->GetCommandStruct();
  return RecordCommandKey{head.tableIndex, head.recordID, head.fieldIndex};
}

// An add and a delete share this form of key. Field index -1 sorts before every real field index,
// so a lower_bound on it lands at the start of all entries for the record.
RecordCommandKey ImageKey(const CRecordImageCommand* c) {
  const AddRecordCommandStru head = c->GetCommandStruct();
  return RecordCommandKey{head.tableIndex, head.recordID, -1};
}

// Null for an index outside the schema. The folds treat that as unchanged, so the commands
// involved stay separate.
CDBTable* TableOf(CSchemaDatabase* db, int index) {
  if (db == nullptr || index < 0 || index >= db->TableCount()) return nullptr;
  return db->GetTable(index);
}

// Whether the update writes a field whose index keeps its values unique
// (the row-number field among them). Such values are passed round inside
// one edit: an exchange parks one record, gives its number to the other,
// then takes the other's. Merged into one another or folded into an add or
// a delete, those writes would undo or redo onto a value another record
// still holds, so each stays a command of its own.
bool WritesUniqueValues(const CUpdateRecordCommand* update) {
  const UpdateRecordCommandStru head = update->GetCommandStruct();
  CDBTable* table = TableOf(update->Database(), head.tableIndex);
  // A table or field that cannot be found counts as not unique; the folds check table and field
  // again before they touch an image.
  if (table == nullptr || head.fieldIndex < 0 || head.fieldIndex >= table->FieldCount()) return false;
  const CDBField* field = table->GetField(head.fieldIndex);
  return field != nullptr && field->IsIndexField() && !field->IsDuplicate();
}

CCommandLog* LogOf(CSchemaDatabase* db) { return db != nullptr ? db->CommandLog() : nullptr; }

// A buffer from the general heap, where the commands' buffers come from.
signed char* HeapBuffer(int size) {
  // malloc(0) may return null, so at least one byte is requested. Null then means only that memory
  // ran out, and an empty value still gets a usable pointer.
  void* p = std::malloc(static_cast<size_t>(size > 0 ? size : 1));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<signed char*>(p);
}

// Deleter for buffers from HeapBuffer: memory from malloc must go back through free, not through
// the default delete of unique_ptr.
struct HeapFree {
  void operator()(void* p) const { std::free(p); }
};

// The update's old value: in memory, or read from the assist file into
// `scratch`. Null when it cannot be had.
const signed char* OldValueOf(CUpdateRecordCommand* update, std::unique_ptr<signed char, HeapFree>* scratch) {
  const int size = update->GetCommandStruct().oldSize;
  if (size < 0) return nullptr;
  if (!update->m_saved) {
    // An empty old value needs an address that is not null, because callers read null as a value
    // that cannot be had. The byte itself is never read, since the size is 0.
    static const signed char kEmpty = 0;
    if (size == 0) return &kEmpty;
    return update->OldValue();
  }
  CCommandLog* log = LogOf(update->Database());
  if (log == nullptr || update->m_assistPos < 0) return nullptr;
  scratch->reset(HeapBuffer(size));
  if (size > 0 && !log->ReadAssistData(scratch->get(), size, update->m_assistPos)) return nullptr;
  return scratch->get();
}

// Makes sure the update's new value is in memory. An update saved before it
// reached the group is loaded whole, so that it stays a sound unsaved
// command when the fold does not take effect.
bool HasNewValue(CUpdateRecordCommand* update) {
  const UpdateRecordCommandStru head = update->GetCommandStruct();
  if (head.oldSize < 0 || head.newSize < 0) return false;
  if (update->m_saved) {
    return update->LoadFromAssistFile(false) && update->LoadFromAssistFile(true);
  }
  // A null buffer is a valid new value only when its size is 0.
  return update->NewValue() != nullptr || head.newSize == 0;
}

}  // namespace

// ---- level 0 ---------------------------------------------------------------------

bool CCommandCompressOperator::FindMergeCandidates(CommandList& list, CDbCommand*) {
  list.clear();
  return false;
}
// These stay empty at level 1 too, which inherits them: it walks the group's chain on each call
// and has no index to maintain.
void CCommandCompressOperator::OnCommandAdded(CDbCommand*) {}
void CCommandCompressOperator::OnCommandRemoved(CDbCommand*) {}
void CCommandCompressOperator::ClearCandidates() {}

bool GetRecordCommandKey(CDbCommand* command, RecordCommandKey* key) {
  if (auto* update = AsUpdate(command)) {
    *key = UpdateKey(update);
    return true;
  }
  // The cast goes to the common base of add and delete, so both give the record's key.
  if (auto* image = dynamic_cast<CRecordImageCommand*>(command)) {
    *key = ImageKey(image);
    return true;
  }
  return false;
}

// ---- level 1 ---------------------------------------------------------------------

bool CSimpleCompressOperator::FindMergeCandidates(CommandList& list, CDbCommand* command) {
  list.clear();
  CGroupCommand* group = Group();
  CUpdateRecordCommand* update = AsUpdate(command);
  if (group == nullptr || update == nullptr || WritesUniqueValues(update)) return false;
  // Only children after the rollback point may be merged into. With 5 children and a rollback
  // index of 3, the loop looks at the last 2 and stops.
  int after = group->GetCommandCount() - group->RollbackIndex();
  if (after <= 0) return false;
  const RecordCommandKey key = UpdateKey(update);
  for (CDbCommand* c = group->GetLastCommand(); c != nullptr && after > 0; c = c->m_prev, --after) {
    if (CAddRecordCommand* add = AsAdd(c)) {
      const RecordCommandKey at = ImageKey(add);
      // The add of the record ends the search even when one update was already found, so the list
      // is emptied again before returning false.
      if (at.tableIndex == key.tableIndex && at.recordID == key.recordID) {
        list.clear();
        return false;
      }
      continue;
    }
    CUpdateRecordCommand* earlier = AsUpdate(c);
    if (earlier == nullptr || UpdateKey(earlier) != key) continue;
    // Walking backwards, the first match is the newest and the second only confirms that there are
    // two. With U1 and U2 on a cell and U3 coming in, the list holds U2; U2 then takes the value
    // of U3 and U1 stays untouched.
    if (!list.empty()) return true;  // the list holds the newest of the two
    list.push_back(earlier);
  }
  list.clear();
  return false;
}

// ---- level 3 ---------------------------------------------------------------------

bool CMaxCompressOperator::KeyOf(CDbCommand* command, RecordCommandKey* key) const {
  // Updates refused here never enter the index, so a later delete of the record does not collect
  // them and they remain commands of their own. Deletes get no key either.
  if (CUpdateRecordCommand* update = AsUpdate(command)) {
    if (update->IsFKField() || WritesUniqueValues(update)) return false;
    *key = UpdateKey(update);
    return true;
  }
  if (CAddRecordCommand* add = AsAdd(command)) {
    *key = ImageKey(add);
    return true;
  }
  return false;
}

void CMaxCompressOperator::OnCommandAdded(CDbCommand* command) {
  RecordCommandKey key;
  if (KeyOf(command, &key)) index_.emplace(key, command);
}

// Looks under the plain key without the exclusions of KeyOf. A command that was never indexed is
// simply not found. Several commands may share a key, so the entry is picked by pointer.
void CMaxCompressOperator::OnCommandRemoved(CDbCommand* command) {
  RecordCommandKey key;
  if (!GetRecordCommandKey(command, &key)) return;
  auto [from, to] = index_.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (it->second == command) {
      index_.erase(it);
      return;
    }
  }
}

void CMaxCompressOperator::ClearCandidates() { index_.clear(); }

CDbCommand* CMaxCompressOperator::NewestUnder(const RecordCommandKey& key) const {
  auto [from, to] = index_.equal_range(key);
  // An empty range must be caught first, because std::prev(to) would otherwise step to an entry of
  // another key or before the beginning.
  if (from == to) return nullptr;
  return std::prev(to)->second;  // equal keys keep the order they came in
}

bool CMaxCompressOperator::FindMergeCandidates(CommandList& list, CDbCommand* command) {
  list.clear();
  if (CUpdateRecordCommand* update = AsUpdate(command)) {
    if (update->IsFKField() || WritesUniqueValues(update)) return false;
    const RecordCommandKey key = UpdateKey(update);
    // An update of the cell is indexed beside the add only when an earlier
    // fold into the add did not take effect; it is then the newest writer
    // of the cell and must take the value.
    CDbCommand* target = NewestUnder(key);
    if (target == nullptr) target = NewestUnder(RecordCommandKey{key.tableIndex, key.recordID, -1});
    if (target == nullptr) return false;
    list.push_back(target);
    return true;
  }
  if (CDeleteRecordCommand* del = AsDelete(command)) {
    // The scan starts at key (table, record, -1). If the add is indexed it comes first and is the
    // only entry listed, which leads to a cancel. Otherwise the updates follow by field index and,
    // within one field, from oldest to newest, the order FoldUpdatesIntoDeleteCommand relies on.
    const RecordCommandKey record = ImageKey(del);
    for (auto it = index_.lower_bound(record); it != index_.end(); ++it) {
      if (it->first.tableIndex != record.tableIndex || it->first.recordID != record.recordID) break;
      list.push_back(it->second);
      if (it->first.fieldIndex == -1) break;  // the record's add sorts first
    }
    return !list.empty();
  }
  return false;
}

// ---- level 2 ---------------------------------------------------------------------

bool CQuickCompressOperator::KeyOf(CDbCommand* command, RecordCommandKey* key) const {
  // The inherited OnCommandAdded calls this override, so the index holds updates only, those of
  // foreign-key fields included.
  CUpdateRecordCommand* update = AsUpdate(command);
  if (update == nullptr || WritesUniqueValues(update)) return false;
  *key = UpdateKey(update);
  return true;
}

bool CQuickCompressOperator::FindMergeCandidates(CommandList& list, CDbCommand* command) {
  list.clear();
  CUpdateRecordCommand* update = AsUpdate(command);
  if (update == nullptr || WritesUniqueValues(update)) return false;
  // There is no fallback to the record's add, since adds are not indexed at this level.
  CDbCommand* target = NewestUnder(UpdateKey(update));
  if (target == nullptr) return false;
  list.push_back(target);
  return true;
}

// ---- the merge step ----------------------------------------------------------------

CommandMergeVerdict DecideCommandMerge(const CommandList& list, CDbCommand* command) {
  // An update has exactly one target. Any other list size falls through to no merge.
  if (AsUpdate(command) != nullptr && list.size() == 1) {
    if (AsUpdate(list[0]) != nullptr || AsAdd(list[0]) != nullptr) return COMMANDMERGE_INTO_EARLIER;
  }
  // The first entry alone decides: the level 3 search puts the record's add first when it has one,
  // so an update in front means there is no add to cancel.
  if (AsDelete(command) != nullptr && !list.empty()) {
    if (AsUpdate(list[0]) != nullptr) return COMMANDMERGE_FOLD_INTO_DELETE;
    if (AsAdd(list[0]) != nullptr) return COMMANDMERGE_CANCEL;
  }
  return COMMANDMERGE_NONE;
}

// After true the caller must not use the command any more, as it may already be freed.
bool ApplyCommandMerge(CGroupCommandWithLimitedMemory* group, CommandList& list, CDbCommand* command) {
  CCommandFactory* factory = group->GetCommandFactory();
  auto freeCommand = [factory](CDbCommand* c) {
    if (factory != nullptr) factory->FreeCommand(c); else delete c;
  };
  switch (DecideCommandMerge(list, command)) {
    case COMMANDMERGE_INTO_EARLIER: {
      CUpdateRecordCommand* update = AsUpdate(command);
      FoldResult result = AsAdd(list[0]) != nullptr ? MergeUpdateIntoAddCommand(AsAdd(list[0]), update)
                                                    : MergeUpdateCommand(AsUpdate(list[0]), update);
      if (result == FoldResult::kAssistWriteFailed) group->NoteAssistWriteFailed();
      // Without a completed fold the new command still carries its value, so it is kept and the
      // caller adds it.
      if (result != FoldResult::kDone) return false;
      freeCommand(command);
      return true;
    }
    case COMMANDMERGE_FOLD_INTO_DELETE: {
      CommandList folded;
      FoldUpdatesIntoDeleteCommand(list, AsDelete(command), &folded);
      // The delete joins first, so that the folded values are never without
      // a command that carries them.
      if (folded.empty() || !group->InnerAdd(command)) return false;
      // The operator is told about the delete as about any new child, although the index of level
      // 3 gives it no entry.
      group->CurrentOperator()->OnCommandAdded(command);
      // Only updates whose old value went into the image leave. Updates of blocked fields are
      // still in the list but not in folded, and stay in the group.
      for (CDbCommand* c : folded) group->Remove(c, true);
      return true;
    }
    case COMMANDMERGE_CANCEL:
      // The record never existed before the group and does not exist after it, so neither command
      // has anything left to undo or redo.
      freeCommand(command);
      for (CDbCommand* c : list) group->Remove(c, true);
      return true;
    case COMMANDMERGE_NONE:
      break;
  }
  return false;
}

// ---- folding -----------------------------------------------------------------------

FoldResult MergeUpdateCommand(CUpdateRecordCommand* older, CUpdateRecordCommand* newer) {
  if (older == nullptr || newer == nullptr || older == newer || !HasNewValue(newer)) {
    return FoldResult::kUnchanged;
  }
  const int newSize = newer->GetCommandStruct().newSize;
  // The buffer changes owner here: the older command takes it and the newer one is left to be
  // freed without it.
  if (!older->m_saved) {
    older->SetNewValue(newer->TakeNewValue(), newSize);
    return FoldResult::kDone;
  }
  // Saved: old and new value are written together at the end of the assist
  // file, so the command keeps one assist range.
  const int oldSize = older->GetCommandStruct().oldSize;
  // The sum is taken in 64 bits because the assist size is stored as an int.
  if (int64_t{oldSize} + newSize > INT32_MAX) return FoldResult::kUnchanged;
  std::unique_ptr<signed char, HeapFree> old;
  if (OldValueOf(older, &old) == nullptr) return FoldResult::kUnchanged;
  // The log cannot be null here: for a saved command OldValueOf returns a value only after it has
  // found the log.
  CCommandLog* log = LogOf(older->Database());
  // The position must be read before writing, as it becomes the start of the new range. With an
  // old value of 8 bytes, a new one of 20 and position 1000, the old value lies at 1000 to 1007,
  // the new one at 1008 to 1027, and the range is 28 bytes.
  const int64_t position = log->GetCurAssistFilePos();
  if (position < 0) return FoldResult::kUnchanged;
  if ((oldSize > 0 && !log->WriteAssistData(old.get(), oldSize)) ||
      (newSize > 0 && !log->WriteAssistData(newer->NewValue(), newSize))) {
    // The older command still names its intact earlier range.
    return FoldResult::kAssistWriteFailed;
  }
  // The command is switched to the new range only after both writes succeeded. Its new value now
  // lives in the file, so no buffer is kept in memory.
  older->SetNewValue(nullptr, newSize);
  older->m_assistPos = position;
  older->m_assistSize = oldSize + newSize;
  return FoldResult::kDone;
}

FoldResult MergeUpdateIntoAddCommand(CAddRecordCommand* add, CUpdateRecordCommand* update) {
  if (add == nullptr || update == nullptr || !HasNewValue(update)) return FoldResult::kUnchanged;
  CDBTable* table = TableOf(add->Database(), add->GetCommandStruct().tableIndex);
  if (table == nullptr) return FoldResult::kUnchanged;
  // Noted before loading, since it decides both whether the loaded image is dropped after a failed
  // replacement and whether the changed image is written again.
  const bool wasSaved = add->m_saved;
  if (wasSaved && !add->LoadFromAssistFile()) return FoldResult::kUnchanged;
  if (add->Image() == nullptr) return FoldResult::kUnchanged;
  const UpdateRecordCommandStru head = update->GetCommandStruct();
  char* image = add->MutableImage();
  RecordImageReplacement r = ReplaceFieldInRecordImage(image, add->GetCommandStruct().imageSize,
                                                       update->NewValue(), head.newSize, table,
                                                       head.fieldIndex);
  if (!r.replaced) {
    if (wasSaved) add->DropLoadedImage();
    return FoldResult::kUnchanged;
  }
  add->SetImage(r.image, r.imageSize);  // frees the old image when it grew
  if (wasSaved && add->SaveAssistData() < 0) return FoldResult::kAssistWriteFailed;
  return FoldResult::kDone;
}

// Undoing the delete must bring back the record as it was before the folded updates, so their old
// values are written over the image's later ones. For a field that went 1, 2, 3 the image holds 3;
// the newer update puts in 2, then the older one puts in 1.
FoldResult FoldUpdatesIntoDeleteCommand(const CommandList& list, CDeleteRecordCommand* command,
                                        CommandList* folded) {
  folded->clear();
  if (command == nullptr || command->Image() == nullptr) return FoldResult::kUnchanged;
  CDBTable* table = TableOf(command->Database(), command->GetCommandStruct().tableIndex);
  if (table == nullptr) return FoldResult::kUnchanged;
  std::set<int> blocked;  // fields with an update that has to stay
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    CUpdateRecordCommand* update = AsUpdate(*it);
    if (update == nullptr) continue;
    const int field = update->GetCommandStruct().fieldIndex;
    // Folding an older update past one that stays would lose a value. If the update from 2 to 3
    // stays and the one from 1 to 2 were folded, undo would restore 1 with the delete, then write
    // 2, and nothing would bring back 1.
    if (blocked.count(field) != 0) continue;
    std::unique_ptr<signed char, HeapFree> scratch;
    const signed char* old = OldValueOf(update, &scratch);
    RecordImageReplacement r;
    if (old != nullptr) {
      r = ReplaceFieldInRecordImage(command->MutableImage(), command->GetCommandStruct().imageSize, old,
                                    update->GetCommandStruct().oldSize, table, field);
    }
    if (!r.replaced) {
      blocked.insert(field);
      continue;
    }
    // Stored after each fold, because the next round reads the image and its size from the command
    // again, and a grown image is in a new buffer.
    command->SetImage(r.image, r.imageSize);
    folded->push_back(update);
  }
  return folded->empty() ? FoldResult::kUnchanged : FoldResult::kDone;
}

// ---- record images -------------------------------------------------------------------

RecordImageReplacement ReplaceFieldInRecordImage(char* image, int imageSize, const signed char* value,
                                                 int valueSize, const CDBTable* table, int fieldIndex) {
  if (table == nullptr) return RecordImageReplacement{image, imageSize, 0, false};
  return ReplaceFieldInRecordImage(image, imageSize, value, valueSize, table->FieldCount(), fieldIndex);
}

// Example with 3 fields, offsets 12, 16, 20 and 24 bytes: replacing field 1 by 6 bytes gives start
// 16, end 20 and delta 2. The result has 26 bytes, the 4-byte tail moves from 20 to 22, and the
// offset of field 2 becomes 22.
RecordImageReplacement ReplaceFieldInRecordImage(char* image, int imageSize, const signed char* value,
                                                 int valueSize, int fieldCount, int fieldIndex) {
  RecordImageReplacement unchanged{image, imageSize, 0, false};
  if (image == nullptr || imageSize < 0 || valueSize < 0 || (value == nullptr && valueSize > 0)) {
    return unchanged;
  }
  if (fieldCount < 1 || fieldIndex < 0 || fieldIndex >= fieldCount) return unchanged;
  // The whole offset table must fit before any entry is read. The product is formed in 64 bits so
  // that a large field count cannot overflow.
  if (int64_t{4} * fieldCount > imageSize) return unchanged;
  const int32_t start = utilon::Load<int32_t>(image + 4 * fieldIndex);
  if (start < 0 || start >= imageSize) return unchanged;
  const bool last = fieldIndex == fieldCount - 1;
  const int32_t end = last ? imageSize : utilon::Load<int32_t>(image + 4 * (fieldIndex + 1));
  if (end < start || end > imageSize) return unchanged;
  const int oldLength = end - start;
  // Computed in 64 bits, since adding a long value to a large image could exceed an int before the
  // check.
  const int64_t grownSize = int64_t{imageSize} + valueSize - oldLength;
  if (grownSize > INT32_MAX) return unchanged;
  const int delta = valueSize - oldLength;
  const int newSize = static_cast<int>(grownSize);
  const size_t tail = static_cast<size_t>(imageSize - end);

  char* out = image;
  if (delta > 0) {
    // The given image stays unchanged when the value grows, and both buffers exist on return; if
    // the allocation throws, nothing has been altered.
    out = reinterpret_cast<char*>(HeapBuffer(newSize));
    std::memcpy(out, image, static_cast<size_t>(start));
    std::memcpy(out + start + valueSize, image + end, tail);
  } else if (delta < 0) {
    // The tail slides down within the same buffer and may overlap its old place, which memcpy does
    // not allow.
    std::memmove(out + start + valueSize, image + end, tail);
  }
  if (valueSize > 0) std::memcpy(out + start, value, static_cast<size_t>(valueSize));
  if (delta != 0) {
    // The field's own entry and those before it keep their offsets, because its start does not
    // move. A value of equal length needs no change at all.
    for (int i = fieldIndex + 1; i < fieldCount; ++i) {
      utilon::Store<int32_t>(out + 4 * i, utilon::Load<int32_t>(out + 4 * i) + delta);
    }
  }
  return RecordImageReplacement{out, newSize, oldLength, true};
}

}  // namespace qor
