#include "table/macro.h"

#include "platform/pagestor/block.h"

namespace qor {

CDBMacro::CDBMacro(CDBTable* table, CBlock* block, const FileAddress& address, MacroStru* stru)
    : table_(table), block_(block), address_(address), stru_(stru) {}

CDBMacro::~CDBMacro() {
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

}  // namespace qor
