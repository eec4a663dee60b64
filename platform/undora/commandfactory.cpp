/*
 * Keeps one owned prototype per type in a map and makes commands by asking the matching prototype
 * for a new one.
 */
#include "platform/undora/commandfactory.h"

CCommandFactory::CCommandFactory() = default;

CCommandFactory::~CCommandFactory() = default;

bool CCommandFactory::Register(CDbCommand* prototype) {
  if (prototype == nullptr) return false;
  int type = prototype->Type();
  auto& slot = prototypes_[type];
  // Resetting a unique_ptr to the pointer it already holds would delete the object and keep it
  // dangling.
  if (slot.get() != prototype) slot.reset(prototype);
  return true;
}

CDbCommand* CCommandFactory::CreateCommand(int type) const {
  auto it = prototypes_.find(type);
  if (it == prototypes_.end()) return nullptr;
  return it->second->NewCommand();
}

void CCommandFactory::FreeCommand(CDbCommand* command) const { delete command; }

bool CCommandFactory::HasPrototype(int type) const { return prototypes_.count(type) != 0; }
