// A named script of a table that other scripts call. The object maps its
// MacroStru for its whole life and owns its compiled unit.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CCompilerInfo;
class CDBTable;

class VORN_API CDBMacro {
 public:
  // Takes over the mapping of stru (released by the destructor).
  CDBMacro(CDBTable* table, CBlock* block, const FileAddress& address, MacroStru* stru);
  ~CDBMacro();
  CDBMacro(const CDBMacro&) = delete;
  CDBMacro& operator=(const CDBMacro&) = delete;

  MacroStru* Stru() const { return stru_; }
  const FileAddress& Addr() const { return address_; }
  const WChar* Name() const { return stru_->name; }
  CDBTable* Table() const { return table_; }
  // The text mapped from the block, or null when there is none; every
  // non-null result is matched by UnmapCode.
  const WChar* MapCode();
  void UnmapCode();
  void SetDataChanged();
  // 0 not compiled, 2 being compiled, 1 compiled.
  int32_t State() const { return state_; }
  void ResetState() { state_ = 0; }
  // The unit of the last compile, an error result included; null for no
  // text or one without tokens.
  CCompilerInfo* CompilerInfo() const { return compilerInfo_.get(); }
  // Compiles the stored text (start symbol of macros); state 1 afterwards.
  void BuildCompilerInfo();
  // Takes info over in place of the previous unit; state 1.
  bool SetCompilerInfo(CCompilerInfo* info);

 private:
  CDBTable* table_;
  CBlock* block_;
  FileAddress address_;
  MacroStru* stru_;
  std::unique_ptr<CCompilerInfo> compilerInfo_;
  int32_t state_ = 0;
};

}  // namespace qor
