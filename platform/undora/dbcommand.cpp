/*
 * Supplies the defaults for a command with an empty record, and an Assign that passes content
 * through WriteData and ReadData but copies the assist state field by field.
 */
#include "platform/undora/dbcommand.h"

#include "platform/undora/groupcommand.h"

#include <cstddef>
#include <vector>

void CDbCommand::Clear() {}

CDbCommand::~CDbCommand() {
  // Leaves the group first, so that its child list does not keep a pointer to a destroyed command.
  if (m_owner != nullptr) m_owner->Detach(this);
}

CDbCommand::CDbCommand(const CDbCommand& other)
    : m_assistPos(other.m_assistPos), m_assistSize(other.m_assistSize), m_saved(other.m_saved) {}

CDbCommand& CDbCommand::operator=(const CDbCommand& other) {
  if (this == &other) return *this;
  m_assistPos = other.m_assistPos;
  m_assistSize = other.m_assistSize;
  m_saved = other.m_saved;
  return *this;
}

int CDbCommand::DataSize() const { return 0; }

int CDbCommand::MemorySize() const { return DataSize(); }

bool CDbCommand::ReadData(void* /*record*/, int size) { return size == 0; }

void CDbCommand::WriteData(void* /*record*/) const {}

void CDbCommand::Assign(CDbCommand* other) {
  if (other == nullptr || other == this || other->Type() != Type()) return;
  int size = other->DataSize();
  if (size < 0) return;
  // The extra byte keeps data() non-null when the record is empty.
  std::vector<unsigned char> record(static_cast<size_t>(size) + 1);
  other->WriteData(record.data());
  // A refused record returns before this command's own assist state is overwritten.
  if (!ReadData(record.data(), size)) return;
  m_assistPos = other->m_assistPos;
  m_assistSize = other->m_assistSize;
  m_saved = other->m_saved;
}

int CDbCommand::SaveAssistData() { return m_assistSize; }
