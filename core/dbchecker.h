// The database checker, as far as the database object needs it: one per
// database, made by the constructor. This is the least form: it confirms
// that the database is open and its page 0 carries the current version;
// the layer-by-layer checks come with the maintenance tools.
#pragma once

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabase;

class VORN_API CDBChecker {
 public:
  CDBChecker() = default;
  virtual ~CDBChecker() = default;

  virtual bool Check(CDatabase* database, EnCheckLevel level, bool flag);

  EnCheckLevel checkLevel = CHECKLEVEL_STRUCTURE;
};

}  // namespace qor
