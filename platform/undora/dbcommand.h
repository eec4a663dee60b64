// Base of every undoable command. A command is filled by its writer, handed
// to the command log (which groups the commands of one outermost edit), kept
// there as the fixed-size record its WriteData produces, and made again from
// that record (CCommandFactory::CreateCommand + ReadData) when the step is
// undone or redone. Bulky data goes to the log's assist file; the record then
// holds only where it lies.
//
// Thread use: commands are made, filled and replayed on the editing thread.
#pragma once

#include <cstdint>

class CGroupCommand;

// Type of the group command; the types of the other commands are their
// owners' business (they only have to be positive and differ from this one
// and each other: the log file uses -1 for its own entries).
inline constexpr int DBCOMMAND_TYPE_GROUP = 1;

class CDbCommand {
 public:
  CDbCommand() = default;

  // The virtual operations keep this order.
  // Empties what the command holds; the base holds nothing of its own.
  virtual void Clear();
  virtual ~CDbCommand();
  virtual int Type() const = 0;
  // A new empty command of the same class, bound to the same owner: the
  // factory makes every command from a registered prototype this way.
  virtual CDbCommand* NewCommand() const = 0;
  // Bytes of the record WriteData writes (0 for the base).
  virtual int DataSize() const;
  // Bytes the command stands for in memory, used for memory limits of
  // groups; the base answers DataSize().
  virtual int MemorySize() const;
  // Takes the command's content from a record of `size` bytes as WriteData
  // wrote it. False when the record is malformed: the command is then left
  // empty and the caller must not replay it. The base accepts only size 0.
  virtual bool ReadData(void* record, int size);
  // Writes DataSize() bytes into record.
  virtual void WriteData(void* record) const;
  // Copies another command of the same type through its record, together
  // with the assist position, size and saved flag. Nothing happens for
  // another type or a malformed record.
  virtual void Assign(CDbCommand* other);
  // Moves the command's variable data to the assist file and frees it in
  // memory; answers the assist size. Called when a group reaches its memory
  // limit and by the log before it writes the record. Must return at once
  // when the data was saved already. The base has nothing to save.
  virtual int SaveAssistData();
  virtual void Undo() = 0;
  virtual void Redo() = 0;

  // Whether a group holds the command as one of its children.
  bool IsInGroup() const { return m_owner != nullptr; }

  // Assist data: position in the log's assist file (-1 none) and size.
  int64_t m_assistPos = -1;
  int32_t m_assistSize = 0;
  // Set while the variable data lives only in the assist file.
  bool m_saved = false;
  // Neighbours in the group that holds the command; null at the ends and
  // while the command belongs to no group. Only the group changes them; a
  // command destroyed while in a group leaves it first.
  CDbCommand* m_next = nullptr;
  CDbCommand* m_prev = nullptr;

 protected:
  // Copies the assist state only: a copy belongs to no group.
  CDbCommand(const CDbCommand& other);
  CDbCommand& operator=(const CDbCommand& other);

 private:
  friend class CGroupCommand;
  // The group whose child list holds the command.
  CGroupCommand* m_owner = nullptr;
};
