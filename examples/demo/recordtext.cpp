/*
 * Builds a small table of parts, sorts its record addresses by one field and then by two, and
 * compares the resulting names and one record's text form with fixed strings. The table itself is
 * not reordered: the sorts rearrange a list of addresses, and Names turns that list into a line of
 * text. One flag gathers the outcome, and after a failure the remaining steps are passed over
 * while the closing and the removal of the files still take place.
 */
#include "examples/demo/recordtext.h"

#include <cstdio>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/debugtext.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

struct Part {
  const char16_t* name;
  int count;
};

// bolt and washer differ in count but bolt and nut are equal at 12, so sorting by count needs the
// second field to decide. The rows are in neither of the expected orders.
const Part kParts[] = {{u"bolt", 12}, {u"washer", 40}, {u"nut", 12}, {u"anchor", 3}};

// Takes over the array it is given and deletes it, so the caller must not use the pointer
// afterwards. Null is allowed.
std::string Print(const char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// The names of the list's records, in list order.
std::string Names(qor::CDBTable* t, const CFileAddressList& list) {
  std::string out;
  for (int k = 0; k < list.GetCount(); ++k) {
    qor::CDBRecord* r = t->CreateRecordMap(list[k]);
    // A record that cannot be mapped turns the whole result into "?", which matches no expected
    // order.
    if (r == nullptr) return "?";
    const std::string cell = t->GetField(u"name")->CellValueText(r, false);
    r->Free();
    out += (k > 0 ? " " : "") + cell;
  }
  return out;
}

}  // namespace

bool RecordTextTour(const std::filesystem::path& dir) {
  const std::u16string path = (dir / "parts.vrd").u16string();
  const std::u16string protection = (dir / "parts.vrp").u16string();
  bool ok = false;
  {
    qor::CDatabase db(64, false, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) return false;
    qor::CDBTable* t = db.GetTable(db.AddTable(u"parts", qor::TABLETYPE_NORMAL));
    ok = t != nullptr && t->AddField(u"name", qor::FIELDTYPE_MEMO) > 0 &&
         t->AddField(u"count", qor::FIELDTYPE_INT) > 0;
    for (const Part& part : kParts) {
      if (!ok) break;
      const FileAddress at = t->NewRecord();
      qor::CDBRecord* r = t->CreateRecordMap(at);
      ok = r != nullptr && t->GetField(u"name")->SetString(r, part.name) &&
           t->GetField(u"count")->SetInteger(r, part.count);
      if (r != nullptr) r->Free();
      ok = ok && t->AddRecord(at, true);
    }
    if (ok) {
      CFileAddressList list;
      t->GetAllRecords(&list);
      t->SortByField(t->GetField(u"name"), true, list);
      const std::string byName = Names(t, list);
      std::printf("parts by name: %s\n", byName.c_str());
      // The flags go with the fields by position, true for ascending. Count puts anchor (3) first
      // and washer (40) last; between them the two at 12 go by descending name, nut before bolt.
      t->SortByFields({t->GetField(u"count"), t->GetField(u"name")}, {true, false}, list);
      const std::string byCount = Names(t, list);
      std::printf("parts by count, then name descending: %s\n", byCount.c_str());
      ok = byName == "anchor bolt nut washer" && byCount == "anchor nut bolt washer";
      // After the second sort the first entry is anchor. It was added fourth and IDs start at 0,
      // so its ID is 3, the same as its count.
      qor::CDBRecord* first = t->CreateRecordMap(list[0]);
      if (first != nullptr) {
        // The record travels as an integer made from its pointer, so it must stay mapped until the
        // text has been produced.
        const std::string text =
            Print(RecordToString(static_cast<int64_t>(reinterpret_cast<uintptr_t>(first))));
        std::printf("text form of the first record:\n%s\n", text.c_str());
        ok = ok && text == "{\n\tname:~%@InnerID@%,type:0,isScriptField:false,value:3\n"
                           "\tname:name,type:3,isScriptField:false,value:anchor\n"
                           "\tname:count,type:1,isScriptField:false,value:3\n}";
        first->Free();
      } else {
        ok = false;
      }
    }
    db.Close();
  }
  std::error_code error;
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  std::printf("sorting and record texts: %s\n", ok ? "as expected" : "NOT as expected");
  return ok;
}
