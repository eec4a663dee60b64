/*
 * Keeps one script's stored struct mapped from construction to destruction and compiles its text
 * on demand; for compiling, the text is mapped only while BuildCompilerInfo works on it.
 */
#include "table/macro.h"

#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "field/scriptexec.h"
#include "platform/pagestor/block.h"
#include "table/table.h"

namespace qor {

CDBMacro::CDBMacro(CDBTable* table, CBlock* block, const FileAddress& address, MacroStru* stru)
    : table_(table), block_(block), address_(address), stru_(stru) {}

CDBMacro::~CDBMacro() {
  compilerInfo_.reset();
  if (stru_ != nullptr) block_->ReleaseData(address_, false);
}

const WChar* CDBMacro::MapCode() {
  if (stru_->code.IsNull()) return nullptr;
  return reinterpret_cast<const WChar*>(block_->GetData(stru_->code));
}

void CDBMacro::UnmapCode() {
  if (!stru_->code.IsNull()) block_->ReleaseData(stru_->code, false, false);
}

void CDBMacro::SetDataChanged() { block_->SetDataChanged(address_); }

void CDBMacro::BuildCompilerInfo() {
  state_ = 2;
  compilerInfo_.reset();
  const WChar* code = MapCode();
  if (code != nullptr) {
    // Lives until the block ends, so the text stays mapped through CompileScript and is released
    // on an exception too.
    struct Unmap {
      CDBMacro* macro;
      ~Unmap() { macro->UnmapCode(); }
    } unmap{this};
    if (!ScriptTextIsEmpty(code)) {
      compilerInfo_ = CompileScript(code, table_ != nullptr ? table_->Database() : nullptr, table_, nullptr,
                                    START_MACRO);
    }
  }
  // Also reached without text or tokens: the state is then compiled, with no unit.
  state_ = 1;
}

bool CDBMacro::SetCompilerInfo(CCompilerInfo* info) {
  compilerInfo_.reset(info);
  state_ = 1;
  return true;
}

}  // namespace qor
