/*
 * Turns the node tree of a calculator's script into the relation views and relation fields that
 * the dependency search later follows. Walk visits the tree recursively and sorts nodes by dynamic
 * type; each path it finds goes through AddField, which needs the index of a view already added to
 * the calculator. Query views are added where their define node is met, the other two kinds on
 * first use. All results are kept in the calculator, and a static initializer installs the
 * analysis at load.
 */
#include "calc/fieldcalc.h"

#include <algorithm>
#include <memory>

#include "calc/childwalk.h"
#include "calc/relview.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/childnodes.h"
#include "platform/exevo/fusednodes.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/relfilter.h"
#include "scriptdb/viewnodes.h"
#include "table/queryoptimizer.h"
#include "table/table.h"

namespace qor {

namespace {

class Analysis {
 public:
  explicit Analysis(CDBFieldCalculator_Script* calculator) : calculator_(calculator) {}

  void Walk(CExeNode* node) {
    if (node == nullptr) return;
    // The casts below must see the node a fused one runs for, not the fused node itself.
    node = exevo::FusedSource(node);
    // The three kinds inside are looked for among one-child nodes only, which spares other nodes
    // the casts.
    if (dynamic_cast<COneChildExeNode*>(node) != nullptr) {
      if (auto* define = dynamic_cast<CDBRelFilterDefineExeNode*>(node)) {
        // The condition belongs to the view; it is not a read of the script.
        calculator_->AddRelView(new CDBRelView_Query(calculator_, define));
        return;
      }
      if (auto* read = dynamic_cast<CDBRelFilterExeNode*>(node)) {
        AddField(read->Fields(), read->FieldCount(), calculator_->FindRelView(read->Define()));
      } else if (auto* call = dynamic_cast<CRegFuncCallExeNode*>(node); call != nullptr && call->IsDynamic()) {
        calculator_->SetDynamic();
      }
    }
    // Children go first, so a define node beneath this one has added its view before the lookups
    // below ask for it.
    ForEachChild(node, [this](CExeNode* child) { Walk(child); });
    if (auto* fieldView = dynamic_cast<CDBRelFilterExeNode_FieldView*>(node)) {
      AddField(fieldView->Fields(), fieldView->FieldCount(), calculator_->FindRelView(fieldView->Define()));
    }
    if (auto* own = dynamic_cast<CThisRecordExeNode_View*>(node)) {
      const int view = ThisRecordView();
      AddColumns(*own, view);
    }
    if (auto* filterView = dynamic_cast<CDBRelFilterExeNode_View*>(node)) {
      const int view = calculator_->FindRelView(filterView->Define());
      AddColumns(*filterView, view);
      auto* registered = dynamic_cast<CDBRelFilterExeNode_RegisterDBView*>(node);
      // The cast holds because a view found by its define node was added above as a
      // CDBRelView_Query.
      if (registered != nullptr && view >= 0) {
        static_cast<CDBRelView_Query*>(calculator_->RelView(view))
            ->InitQueryExtraInfo(const_cast<WChar*>(registered->RegViewName()));
      }
    }
    auto* read = dynamic_cast<CDBFieldExeNode*>(node);
    if (read != nullptr && dynamic_cast<CThisFieldRecordParamExeNode*>(node) == nullptr && read->m_FieldCount > 0) {
      // The view is found or added before CheckRelField is asked, so a refused path still leaves
      // its view on the calculator, with no relation field.
      const int view = read->m_RecordOffset == kNoRecordSlot ? PropTableView(read->m_Fields[0]->Table())
                                                             : ThisRecordView();
      // A calculator reading its own field depends on nothing by it.
      if (calculator_->CheckRelField(read->m_Fields, read->m_FieldCount)) {
        AddField(read->m_Fields, read->m_FieldCount, view);
      }
    }
  }

 private:
  // One view of the record itself serves the whole script; its index is remembered in the
  // calculator, negative until the first use.
  int ThisRecordView() {
    if (calculator_->ThisRecordViewIndex() < 0) {
      calculator_->SetThisRecordViewIndex(calculator_->AddRelView(new CDBRelView_ThisRecord(calculator_)));
    }
    return calculator_->ThisRecordViewIndex();
  }

  // Reuses the view of the same table, so two fields read from one property table share one view
  // index.
  int PropTableView(CDBTable* table) {
    for (int i = 0; i < calculator_->RelViewCount(); ++i) {
      CDBRelView* view = calculator_->RelView(i);
      if (view->Type() == RELVIEW_PROPTABLE && view->Table() == table) return i;
    }
    return calculator_->AddRelView(new CDBRelView_PropTable(calculator_, table));
  }

  void AddColumns(const CDBViewExeNode& node, int view) {
    const uint8_t* used = node.UsedFieldViews();
    for (int32_t c = 0; c < node.FieldViewCount(); ++c) {
      // Without a usage table every column counts as read; with one, only the flagged columns
      // become relation fields.
      if (used == nullptr || used[c] != 0) AddField(node.FieldViewPath(c), node.FieldViewLength(c), view);
    }
  }

  // Adds a copy of the path read through view unless an equal one exists.
  void AddField(CDBField* const* path, int length, int view) {
    // A negative view means the lookup by define node found none; the path is then dropped.
    if (path == nullptr || length <= 0 || view < 0) return;
    // Copied because the first entry may be replaced below, and the node's own path must stay as
    // it is.
    std::unique_ptr<CDBField*[]> copy(new CDBField*[static_cast<size_t>(length)]);
    std::copy(path, path + length, copy.get());
    // Compared as the relation field will hold it: from the view's table.
    CDBTable* table = calculator_->RelView(view)->Table();
    // The first field is swapped for the one of the same index in the view's table. Without this,
    // the duplicate check would miss a path already stored in that form.
    if (CDBField* own = table != nullptr ? table->GetField(copy[0]->Index()) : nullptr) copy[0] = own;
    if (calculator_->FindRelField(copy.get(), length, view) >= 0) return;
    // release hands the array to the relation field; on the early return above, the unique_ptr
    // frees it.
    calculator_->AddRelField(new CDBRelField(calculator_, copy.release(), length, view));
  }

  CDBFieldCalculator_Script* calculator_;
};

[[maybe_unused]] const bool g_installed = (InstallCalculatorAnalysis(), true);

}  // namespace

void AnalyzeCalculatorScript(CDBFieldCalculator_Script* calculator, CExeNode* node) {
  Analysis(calculator).Walk(node);
}

void InstallCalculatorAnalysis() { SetCalculatorAnalyzer(&AnalyzeCalculatorScript); }

}  // namespace qor
