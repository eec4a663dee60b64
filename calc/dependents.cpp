#include "calc/dependents.h"

#include <utility>

#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

// The ping-pong buffers: each step reads one list from its remembered
// length, writes the other, and cuts the read list back.
class Buffers {
 public:
  Buffers(CFileAddressList& a, CFileAddressList& b) : lists_{&a, &b}, base_{a.GetCount(), b.GetCount()} {}

  CFileAddressList& In() { return *lists_[in_]; }
  CFileAddressList& Out() { return *lists_[1 - in_]; }
  int InBase() const { return base_[in_]; }
  // The written list becomes the one read next.
  void Swap() {
    Cut(in_);
    in_ = 1 - in_;
  }
  void Reset() {
    Cut(0);
    Cut(1);
    in_ = 0;
  }

 private:
  // Most lists are at their length already: no call then.
  void Cut(int which) {
    if (lists_[which]->GetCount() != base_[which]) lists_[which]->SetCount(base_[which]);
  }

  CFileAddressList* lists_[2];
  int base_[2];
  int in_ = 0;
};

// For each read address, mapped in table, search(record, out).
template <typename F>
void Step(Buffers& buffers, CDBTable* table, F search) {
  CFileAddressList& in = buffers.In();
  for (int i = buffers.InBase(); i < in.GetCount(); ++i) {
    RecordFreeGuard record(table->CreateRecordMap(in[i]));
    if (record.get() != nullptr) search(record.get(), &buffers.Out());
  }
  buffers.Swap();
}

}  // namespace

void SearchDependents(CDBRelFieldHash* hash, CDBField* field, const FileAddress& address, CFileAddressList& list0,
                      CFileAddressList& list1, CDependentSink& sink, CDBRecord* held) {
  if (hash == nullptr) return;
  Buffers buffers(list0, list1);
  for (DBRelFieldHashItem* item = hash->First(field); item != nullptr; item = hash->Next(item)) {
    CDBRelField* relField = item->field;
    const int p = item->position;
    // A record-wide calculator reading the held record's own cell depends
    // on that cell alone: the lists would only carry the address through.
    if (p == 0 && held != nullptr && held->Addr() == address) {
      CDBFieldCalculator* calculator = relField->Owner();
      CDBField* target = calculator->Field();
      if (calculator->RelView(relField->ViewIndex())->Type() == RELVIEW_THISRECORD &&
          target->GetRecordCalculator(nullptr) != nullptr) {
        sink.Add(address, target->Table()->Index(), target->Index(), calculator);
        continue;
      }
    }
    buffers.In().Add(address);
    // Back along the path to a record of f0's table.
    for (int k = p; k >= 2; --k) {
      CDBField* back = relField->Field(k - 1);
      Step(buffers, relField->Field(k)->Table(),
           [back](CDBRecord* r, CFileAddressList* out) { back->SearchBySpecifiedRecAddr(r, out); });
    }
    CDBFieldCalculator* calculator = relField->Owner();
    CDBRelView* view = calculator->RelView(relField->ViewIndex());
    if (p >= 1) {
      CDBField* first = view->Table()->GetField(relField->Field(0)->Index());
      Step(buffers, relField->Field(1)->Table(),
           [first](CDBRecord* r, CFileAddressList* out) { first->SearchBySpecifiedRecAddr(r, out); });
    }
    // A view of the record itself yields the records the index walk found,
    // which need no mapping for that; nor does the changed record itself
    // when the caller holds it mapped (once per set of a value).
    if (p == 0 && held != nullptr && held->Addr() == address && view->Type() == RELVIEW_THISRECORD) {
      ListRecordItself(held, &buffers.Out());
      buffers.Swap();
    } else if (p == 0 || view->Type() != RELVIEW_THISRECORD) {
      Step(buffers, relField->Field(0)->Table(),
           [view](CDBRecord* r, CFileAddressList* out) { view->GetAffectedRecords(r, out); });
    }

    CDBField* target = calculator->Field();
    CDBTable* targetTable = target->Table();
    const int tableIndex = targetTable->Index();
    CFileAddressList& found = buffers.In();
    const int base = buffers.InBase();
    int end = found.GetCount();
    if (target->GetRecordCalculator(nullptr) == nullptr) {
      // A per-cell calculator computes only its own script's cells of the
      // field's own table.
      int kept = base;
      for (int i = base; i < end; ++i) {
        RecordFreeGuard record(targetTable->CreateRecordMap(found[i]));
        if (record.get() == nullptr || record->Table() != targetTable) continue;
        if (target->GetScriptID(record.get()) != calculator->ID()) continue;
        found[kept++] = found[i];
      }
      end = kept;
      found.SetCount(end);
    }
    // A sink may start a search of its own on the same lists: it works past
    // their lengths and leaves them there, so the found ones stay in place.
    for (int i = base; i < end; ++i) {
      const FileAddress at = found[i];
      sink.Add(at, tableIndex, target->Index(), calculator);
    }
    buffers.Reset();
  }
}

}  // namespace qor
