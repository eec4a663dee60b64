#include "table/record.h"

#include "platform/pagestor/block.h"
#include "table/table.h"

namespace qor {

CDBRecord::CDBRecord(CDBTable* table, const FileAddress& address)
    : table_(table), address_(address) {
  if (table_ == nullptr || address_.IsNull() || table_->RecordBlock() == nullptr) return;
  data_ = table_->RecordBlock()->GetData(address_);
}

CDBRecord::~CDBRecord() {
  if (data_ != nullptr) table_->RecordBlock()->ReleaseData(address_, false);
}

CBlock* CDBRecord::Block() const { return table_->RecordBlock(); }

CBlock* CDBRecord::TempBlock() const { return table_->TempBlock(); }

void CDBRecord::SetDataChanged() {
  if (data_ != nullptr) table_->RecordBlock()->SetDataChanged(address_);
}

}  // namespace qor
