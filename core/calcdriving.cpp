// The database's side of calculation: which cells the relationship engine
// considers. Full recalculations after a full compile, the recalculation of
// one field or cell, a new calculator's cells, and the turning of a changed
// cell into rebuild vertices and changed cells. The engine itself, and what
// needs its relation views and fields, stand above the core and are reached
// through CRelationshipEngine.
#include <vector>

#include "core/relengine.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr int kSeparateBatch = 100000;

// Switches the command log off for a full recalculation and on again on
// every way out, so that a cycle does not leave it off (failed edits would
// then keep their changes).
class LogOffScope {
 public:
  explicit LogOffScope(CDatabase* db) : db_(db), wasOn_(db->LogEnabled() && db->CommandLog() != nullptr) {
    if (wasOn_) db_->SetLogEnabled(false);
  }
  ~LogOffScope() {
    if (wasOn_ && !db_->LogEnabled() && db_->CommandLog() != nullptr) db_->SetLogEnabled(true);
  }
  LogOffScope(const LogOffScope&) = delete;
  LogOffScope& operator=(const LogOffScope&) = delete;

 private:
  CDatabase* db_;
  bool wasOn_;
};

// The calculator of a record's cell of a field of the record's own table:
// the field-wide one, else the cell script's.
CDBFieldCalculator* CellCalculatorOf(CDBField* field, CDBRecord* record) {
  if (field == nullptr || record == nullptr) return nullptr;
  return field->GetRecordCalculator(record);
}

}  // namespace

void CDatabase::CalculateBeforeRead() {
  if (engine_ == nullptr || NeedCompileAll() || engine_->IsCalculating() || !engine_->NeedCalculate()) return;
  engine_->Calculate(true);
}

void CDatabase::AddPauseCalculateCount(int delta) {
  if (engine_ != nullptr) engine_->AddPauseCalculateCount(delta);
}

// Every calculated cell of the field's own table becomes a rebuild vertex.
static void AddFieldCells(CRelationshipEngine* engine, CDBField* field) {
  CDBTable* table = field->Table();
  if (table == nullptr || table->InstanceRecordCount() <= 0) return;
  CFileAddressList records;
  table->GetAllInstanceRecords(&records);
  for (int i = 0; i < records.GetCount(); ++i) {
    RecordFreeGuard record(table->CreateRecordMap(records[i]));
    if (CellCalculatorOf(field, record.get()) == nullptr) continue;
    engine->AddRebuildGraphVertex(records[i], table->Index(), field->Index());
  }
}

void CDatabase::CalculateAll() {
  if (engine_ == nullptr) return;
  LogOffScope log(this);
  for (CDBTable* table : TableList()) {
    for (int f = 0; f < table->FieldCount(); ++f) {
      if (CDBField* field = table->GetField(f)) AddFieldCells(engine_, field);
    }
  }
  engine_->Calculate(true);
}

void CDatabase::CalculateSeparate() {
  if (engine_ == nullptr) return;
  LogOffScope log(this);
  int count = 0;
  const std::vector<CDBTable*> tables = TableList();
  for (int pass = 0; pass < 2; ++pass) {
    for (CDBTable* table : tables) {
      const bool hasForeignKey = !table->GetAllForeignKeys().empty();
      if (hasForeignKey != (pass == 1) || table->InstanceRecordCount() <= 0) continue;
      CFileAddressList records;
      table->GetAllInstanceRecords(&records);
      for (int i = 0; i < records.GetCount(); ++i) {
        RecordFreeGuard record(table->CreateRecordMap(records[i]));
        if (record.get() == nullptr) continue;
        for (int f = 1; f < table->FieldCount(); ++f) {
          CDBField* field = table->GetField(f);
          CDBFieldCalculator* calculator = CellCalculatorOf(field, record.get());
          if (calculator == nullptr) continue;
          engine_->AddIntoGraph(records[i], table->Index(), f, calculator, count);
          if (count >= kSeparateBatch) {
            engine_->Calculate(true);
            count = 0;
          }
        }
      }
    }
  }
  if (count > 0) engine_->Calculate(true);
}

void CDatabase::RecalcAllData(CDBField* field) {
  if (engine_ == nullptr || field == nullptr) return;
  AddFieldCells(engine_, field);
  engine_->Calculate(true);
}

void CDatabase::Recalculate(CDBField* field, CDBRecord* record) {
  if (engine_ == nullptr || field == nullptr || record == nullptr || record->Table() == nullptr) return;
  CDBTable* own = record->Table();
  if (field->Index() >= own->FieldCount()) return;
  CDBField* cellField = own->GetField(field->Index());
  if (CellCalculatorOf(cellField, record) == nullptr) return;
  BeginEdit();
  engine_->AddRebuildGraphVertex(record->Addr(), own->Index(), cellField->Index());
  if (!EndEdit(u"", u"")) {
    CErrorReportLog::GetInstance()->SetCellErrorIntoFile(
        dbName_, own->Name(), own->Index(), cellField->Name(), cellField->Index(), record->Addr().page,
        record->Addr().offset, u"将该单元格加入RebuildGraphVertex后，调用EndEdit失败！\n", 1);
  }
}

void CDatabase::AfterSetCalculator(CDBFieldCalculator* calculator, CFileAddressList& records) {
  if (engine_ == nullptr || calculator == nullptr || calculator->Field() == nullptr) return;
  CDBField* field = calculator->Field();
  CDBTable* table = field->Table();
  for (int i = 0; i < records.GetCount(); ++i) {
    engine_->AddRebuildGraphVertex(records[i], table->Index(), field->Index());
  }
  if (!NeedCompileAll() && !engine_->IsCalculating()) engine_->Calculate(true);
}

void CDatabase::AddCellScriptVertex(const FileAddress& address, int tableIndex, int fieldIndex) {
  if (engine_ == nullptr || NeedCompileAll()) return;
  if (needUpdateRelation_) engine_->AddRebuildGraphVertex(address, tableIndex, fieldIndex);
  // Inside an edit the outermost EndEdit calculates.
  if (EditDepth() == 0 && !engine_->IsCalculating()) engine_->Calculate(true);
}

bool CDatabase::IfSourceNode(CDBFieldCalculator* calculator) {
  return engine_ != nullptr && engine_->IfSourceNode(calculator);
}

void CDatabase::AddIntoGraph(const FileAddress& address, int tableIndex, int fieldIndex,
                             CDBFieldCalculator* calculator, CDBRelationship* /*engine*/, int& count) {
  if (engine_ != nullptr) engine_->AddIntoGraph(address, tableIndex, fieldIndex, calculator, count);
}

void CDatabase::AddRebuildRelGraphVertexes(CDBField* field, CDBRecord* record) {
  if (engine_ != nullptr) engine_->AddRebuildRelGraphVertexes(field, record);
}

void CDatabase::AddChangeVertexes(CDBField* field, CDBRecord* record) {
  if (engine_ != nullptr) engine_->AddChangeVertexes(field, record);
}

}  // namespace qor
