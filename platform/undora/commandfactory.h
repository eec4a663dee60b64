// Makes commands by type from registered prototypes. The command log keeps
// one factory; everything that records or replays commands makes them here.
//
// Thread use: registration happens while the owner is set up; CreateCommand
// and FreeCommand run on the editing thread.
#pragma once

#include <map>
#include <memory>

#include "platform/undora/dbcommand.h"

class CCommandFactory {
 public:
  CCommandFactory();
  ~CCommandFactory();
  CCommandFactory(const CCommandFactory&) = delete;
  CCommandFactory& operator=(const CCommandFactory&) = delete;

  // Takes ownership of the prototype; a prototype registered earlier for the
  // same type is deleted and replaced. False (nothing kept) for null.
  bool Register(CDbCommand* prototype);
  // A new command from the type's prototype (its NewCommand), or null when
  // no prototype of that type is registered. The caller owns the command
  // until it hands it to a group or gives it back with FreeCommand.
  CDbCommand* CreateCommand(int type) const;
  // Destroys a command made here (null is allowed). The command must not
  // belong to a group any more.
  void FreeCommand(CDbCommand* command) const;
  bool HasPrototype(int type) const;

 private:
  std::map<int, std::unique_ptr<CDbCommand>> prototypes_;
};
