// The structure rules: every descriptor of the main block, walked in the
// file's bytes (so that they run on a file that cannot be opened as a
// database): addresses, counts against chains, ranges and script texts.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "field/fieldstru.h"
#include "maintenance/dbchecker.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "table/tablestru.h"

namespace qor {

namespace {

#pragma pack(push, 4)
// Mirrors the stored bytes, so the order, sizes and packing are part of the file format. The name
// takes 256 of the 272 bytes, and the two addresses 8 each.
struct IncludeStru {
  WChar name[kNameUnits];
  FileAddress code;
  FileAddress next;
};
// The same unit with a name of 64 units: 128 bytes of name and two 8-byte addresses make 144.
struct IncludeStruOld {
  WChar name[64];
  FileAddress code;
  FileAddress next;
};
// One link of a field's chain of cell scripts. The checks here use only `text` and `next`; the
// other members hold the layout in place.
struct ScriptItemStru {
  int64_t scriptID;
  int64_t hash;
  int64_t refCount;
  FileAddress text;
  FileAddress spare;
  FileAddress next;
};
#pragma pack(pop)
// A change that shifts a layout stops the build here instead of misreading stored files.
static_assert(sizeof(IncludeStru) == 272, "include unit descriptor: 272 bytes");
static_assert(sizeof(IncludeStruOld) == 144, "older include unit descriptor: 144 bytes");
static_assert(sizeof(ScriptItemStru) == 48, "per-cell script item: 48 bytes");

constexpr int kLastFieldType = 21;
// Compared as unsigned, so a negative stored value fails the same test as one that is too large:
// -1 reads as 4294967295.
constexpr uint32_t kMaxFieldCount = 10000;
constexpr uint32_t kMaxTableID = 1000000;
constexpr char kVersionPrefix[] = "000.000.000.0";

// A stored name: up to its NUL or the end of its array.
template <size_t N>
std::u16string NameOf(const WChar (&name)[N]) {
  // The length is found by hand because a damaged name may lack its NUL; it then yields the whole
  // array and nothing beyond.
  size_t n = 0;
  while (n < N && name[n] != 0) ++n;
  return std::u16string(name, n);
}

// Copies a descriptor out of its item; bytes the item lacks read as zero.
template <typename T>
bool ReadStru(CBlock* block, FileAddress address, T* out) {
  std::memset(static_cast<void*>(out), 0, sizeof(T));
  int size = 0;
  char* data = block->GetData(address, &size);
  if (data == nullptr) return false;
  // An item longer than T gives only its first sizeof(T) bytes, and a negative size copies
  // nothing. The caller works on the copy, so the item can be released at once.
  std::memcpy(static_cast<void*>(out), data, static_cast<size_t>(std::clamp<int>(size, 0, sizeof(T))));
  block->ReleaseData(address, false);
  return true;
}

// The NUL-terminated UTF-16 text of an item from byte `skip`; a text without
// its terminator ends with the item. Nothing for an unreadable item.
std::optional<std::u16string> ReadText(CBlock* block, FileAddress address, int skip) {
  int size = 0;
  char* data = block->GetData(address, &size);
  if (data == nullptr) return std::nullopt;
  std::u16string text;
  // Half a unit at the end is left out: an item of 5 bytes read from 0 gives the units at 0 and 2.
  // A skip beyond the item gives an empty text.
  for (int at = skip; at + 1 < size; at += 2) {
    WChar unit;
    std::memcpy(&unit, data + at, 2);
    if (unit == 0) break;
    text.push_back(unit);
  }
  block->ReleaseData(address, false);
  return text;
}

uint64_t KeyOf(FileAddress a) {
  // Both halves pass through uint32_t so that a negative offset does not spread its sign into the
  // page half. Page 1, offset 16 becomes 4294967312.
  return (static_cast<uint64_t>(static_cast<uint32_t>(a.page)) << 32) | static_cast<uint32_t>(a.offset);
}

// The addresses met on one chain: a chain that comes back to one ends its walk.
class ChainWalk {
 public:
  // True on the first visit to an address, false on a later one. Each chain needs its own
  // ChainWalk, or addresses from another chain would count as loops.
  bool Meet(FileAddress a) { return met_.insert(KeyOf(a)).second; }

 private:
  std::unordered_set<uint64_t> met_;
};

// The page alone decides; the offset of an absent address is not looked at.
bool IsNone(FileAddress a) { return a.page == -1; }

}  // namespace

// Unlike the layout checks, this fails on a null or closed file. CheckStruFileAddress looks into
// errorPageTitles, which the segment pass fills, so that pass has to run first if overwritten
// pages are to be recognised.
bool CDBChecker::CheckDBStructure(CFileManager* fileManager) {
  if (fileManager == nullptr || !fileManager->IsOpen()) return false;
  haltWalk = false;
  DatabaseRootPage head;
  {
    const char* page0 = fileManager->GetCache(0, 1);
    if (page0 == nullptr) {
      Report(u"逻辑页0无法读取 \n");
      return false;
    }
    // The header is copied so that page 0 need not stay held; `root` below refers into this copy
    // and is valid until the method returns.
    std::memcpy(&head, page0, sizeof head);
    fileManager->ReleaseCache(0, 1, false);
  }
  bool ok = true;
  // Compares the 13 characters of the prefix without its NUL, so the stored version may continue
  // with other text.
  if (std::memcmp(head.version, kVersionPrefix, sizeof kVersionPrefix - 1) != 0) {
    Report(u"逻辑页0,DatabaseVersion不正确,已修改并保存\n");
    if (Stops()) return false;
    ok = false;
    // Repair mode only notes what is wrong here; nothing is written to the file during the walk.
    if (repairMode) repairFlags |= CHECKREPAIR_VERSION;
  }
  const DatabaseStru& root = head.root;
  rootPage = root.rootPage;
  if (rootPage < 0) {
    Report(u"数据库结构中根页< 0 \n");
    if (Stops()) return false;
    ok = false;
  }
  CBlock block(fileManager, rootPage);
  // This and the include check end the pass even under check-all, whereas a failing table further
  // down only marks the result.
  if (!CheckSomeDatabaseStruAddr(&block, &root)) return false;
  if (!CheckCompilerInclude(&block, &root)) return false;
  // -1: the database carries no built-in include unit yet.
  if (root.sysIncludeVersion != -1 && (root.sysIncludeVersion < 1 || root.sysIncludeVersion > 20)) {
    Report(u"数据库结构体不正确，版本号不正确 \n");
    if (Stops()) return false;
    ok = false;
    // The accepted values are -1 and 1 to 20, so 0 and 21 both end up here.
    if (repairMode) repairFlags |= CHECKREPAIR_SYSINCLUDEVERSION;
  }
  if (!CheckAllTables(&block, &root)) ok = false;
  // CheckFieldScriptSet fills these two lists whatever the mode, and they become repair flags only
  // here, once the tables have been walked.
  if (repairMode && !errorFirstScriptAddrs.empty()) repairFlags |= CHECKREPAIR_FIRSTSCRIPTADDR;
  if (repairMode && !errorDefaultExprScriptAddrs.empty()) repairFlags |= CHECKREPAIR_DEFAULTEXPRSCRIPT;
  return ok;
}

bool CDBChecker::CheckSomeDatabaseStruAddr(CBlock* block, const DatabaseStru* root) {
  const struct {
    FileAddress address;
    const char16_t* name;
  } roots[] = {
      {root->stringPoolRoot, u"字符串池"},
      {root->coordPoolRoot, u"坐标池"},
      {root->firstTable, u"首表地址"},
      {root->viewStateSetHead, u"ViewStateSetAddr地址"},
  };
  bool ok = true;
  for (const auto& r : roots) {
    // Each of the four is tested before the method returns, so one call reports every bad root
    // address. A page of -1 means the structure does not exist and passes.
    if (!IsNone(r.address) && !CheckStruFileAddress(block, r.address, r.name, u"", u"")) ok = false;
  }
  return ok;
}

// Each fault returns false at once, whatever the switches.
bool CDBChecker::CheckCompilerInclude(CBlock* block, const DatabaseStru* root) {
  ChainWalk walk;
  // Only a recorded size of exactly 144 selects the older layout; any other value is read with the
  // 272-byte one.
  const bool older = root->includeStruSize == static_cast<int32_t>(sizeof(IncludeStruOld));
  for (FileAddress at = root->firstInclude; !IsNone(at);) {
    if (!walk.Meet(at)) {
      Report(u"编译头文件类结构体 地址(%d,%d)链表成环!! \n", at.page, at.offset);
      return false;
    }
    if (!CheckStruFileAddress(block, at, u"编译头文件类结构体", u"", u"")) return false;
    std::u16string name;
    FileAddress code, next;
    if (older) {
      IncludeStruOld unit;
      if (!ReadStru(block, at, &unit)) return false;
      // Both layouts come down to the same three values, so the code below need not know which one
      // was read.
      name = NameOf(unit.name), code = unit.code, next = unit.next;
    } else {
      IncludeStru unit;
      if (!ReadStru(block, at, &unit)) return false;
      name = NameOf(unit.name), code = unit.code, next = unit.next;
    }
    if (!IsNone(code)) {
      if (!CheckStruFileAddress(block, code, name.c_str(), u"头文件", u"")) return false;
      std::optional<std::u16string> text = ReadText(block, code, 0);
      // No value means the item could not be read and fails; an empty text is a value and goes on
      // to CheckScript.
      if (!text) return false;
      if (!CheckScript(text->c_str())) {
        Report(u"头文件:%s 脚本有非法字符!! \n", name.c_str());
        return false;
      }
    }
    at = next;
  }
  return true;
}

bool CDBChecker::CheckAllTables(CBlock* block, const DatabaseStru* root) {
  std::unordered_map<int32_t, int32_t> indexWords;
  // Duplicate table indexes are looked for only under check-all; CheckTableStru returns before its
  // index tests otherwise.
  std::unordered_map<int32_t, int32_t>* seen = checkAll ? &indexWords : nullptr;
  bool ok = true;
  int64_t count = 0;
  ChainWalk walk;
  // CheckTable moves `at` on to the next table, or to the null address when the descriptor cannot
  // be read, so the loop has no step of its own.
  for (FileAddress at = root->firstTable; !IsNone(at);) {
    if (!walk.Meet(at)) {
      Report(u"表 地址(%d,%d)链表成环!! \n", at.page, at.offset);
      ok = false;
      break;
    }
    if (!CheckTable(block, root, at, seen)) {
      ok = false;
      if (Stops()) return false;
    }
    // Stops one past the declared number, which leaves the counts unequal: with 5 tables declared,
    // a sixth makes count 6 and the total is reported below.
    if (++count > root->tableCount) {
      ok = false;
      break;
    }
  }
  if (count != root->tableCount) {
    Report(u"数据库表总数错误!! \n");
    ok = false;
  }
  return ok;
}

bool CDBChecker::CheckTable(CBlock* block, const DatabaseStru* root, FileAddress& table,
                            std::unordered_map<int32_t, int32_t>* indexWords) {
  // Kept because `table` is overwritten with the next link as soon as the descriptor is read. From
  // then on each return leaves the caller on the next table, however this one fares.
  const FileAddress self = table;
  TableStru stru;
  if (!CheckStruFileAddress(block, self, u"表", u"", u"") || !ReadStru(block, self, &stru)) {
    table = kNullFileAddress;
    return false;
  }
  table = stru.nextTable;
  const std::u16string name = NameOf(stru.name);
  bool ok = true;
  // Returns true to stop, so a failed test joined with `&& fail()` returns early only when the
  // check is not to go on.
  auto fail = [&] {
    ok = false;
    return Stops();
  };
  if (!CheckTableStru(block, root, &stru, indexWords) && fail()) return false;

  int64_t fields = 0;
  ChainWalk walk;
  // A (0,0) link also ends the chain. ReadStru gives that value when the table's item is too short
  // to hold the member.
  for (FileAddress at = stru.firstField; !IsNone(at) && !(at.page == 0 && at.offset == 0);) {
    if (!walk.Meet(at)) {
      Report(u"%s (表,字段) 地址(%d,%d)链表成环!! \n", name.c_str(), at.page, at.offset);
      if (fail()) return false;
      break;
    }
    // CheckField takes the table address by reference, so it gets a copy; `at` comes back moved to
    // the next field.
    FileAddress tableAddr = self;
    if (!CheckField(block, root, &stru, tableAddr, at, true) && fail()) return false;
    // Reading stops one field past the declared count, enough to make the comparison below fail
    // without following an overlong chain to its end.
    if (++fields > stru.fieldCount) break;
  }
  if (fields != stru.fieldCount) {
    Report(u"表%s 字段数错误!! \n", name.c_str());
    if (fail()) return false;
  }
  if (!CheckMacro(block, &stru, self) && fail()) return false;
  if (!IsNone(stru.firstAfterAddTrigger) && !CheckTrigger(block, &stru, self, stru.firstAfterAddTrigger, false)) {
    Report(u"表名:%s 添加记录后触发器非法!! \n", name.c_str());
    if (fail()) return false;
  }
  if (!IsNone(stru.firstBeforeDeleteTrigger) &&
      !CheckTrigger(block, &stru, self, stru.firstBeforeDeleteTrigger, true)) {
    Report(u"表名:%s 删除记录后触发器非法!! \n", name.c_str());
    ok = false;
  }
  return ok;
}

// The range tests run in every mode; the tests of the table name and the table index follow only
// under check-all.
bool CDBChecker::CheckTableStru(CBlock* block, const DatabaseStru* root, const TableStru* table,
                                std::unordered_map<int32_t, int32_t>* indexWords) {
  const std::u16string name = NameOf(table->name);
  bool ok = true;
  auto fail = [&] {
    ok = false;
    return Stops();
  };
  if (static_cast<uint32_t>(table->fieldCount) > kMaxFieldCount) {
    Report(u"表:%s 字段数错误!! \n", name.c_str());
    if (fail()) return false;
  }
  if (static_cast<uint32_t>(table->tableID) > kMaxTableID) {
    Report(u"表:%s ID值错误!! \n", name.c_str());
    if (fail()) return false;
  }
  if (static_cast<uint32_t>(table->type) > 1) {
    Report(u"表:%s 表类型错误!! \n", name.c_str());
    if (fail()) return false;
  }
  if (!IsNone(table->descriptionName) &&
      !CheckStruFileAddress(block, table->descriptionName, name.c_str(), u"", u"(表,描述)") && fail()) {
    return false;
  }
  if (IsErrorLogicalPage(table->blockRootPage)) {
    // This is a bare page number, so the address rule cannot test it. Recording the page makes
    // CheckFileAddress refuse addresses that lie on it.
    Report(u"表:%s BlockRootPage = %d逻辑页错误!! \n", name.c_str(), table->blockRootPage);
    errorStructurePages[table->blockRootPage] = 1;
    if (fail()) return false;
  }
  if (!checkAll) return ok;
  if (!CheckScript(name.c_str())) {
    Report(u"表:%s 表名错误!! \n", name.c_str());
    ok = false;
  }
  // The descriptor holds only the address of the table's index, which has to be valid before the
  // number can be read. A failure leaves this method, but CheckTable can still go on to the
  // fields.
  if (!CheckStruFileAddress(block, table->indexWord, name.c_str(), u"", u"表索引")) return false;
  int32_t index = 0;
  if (!ReadStru(block, table->indexWord, &index)) return false;
  // An index above the maximum is not remembered, so it is not reported as a duplicate as well.
  if (index > root->maxTableID) {
    Report(u"表:%s 表索引ID=%d>MaxTableID=%d!! \n", name.c_str(), index, root->maxTableID);
    ok = false;
  } else if (indexWords != nullptr) {
    // emplace refuses a key that is already there: the second table with index 7 gets false and is
    // reported.
    if (!indexWords->emplace(index, 1).second) {
      Report(u"表:%s 表索引ID = %d重复!! \n", name.c_str(), index);
      ok = false;
    }
  }
  return ok;
}

bool CDBChecker::CheckField(CBlock* block, const DatabaseStru* root, TableStru* table, FileAddress& tableAddr,
                            FileAddress& field, bool checkInnerID) {
  const std::u16string tableName = NameOf(table->name);
  FileAddress self = field;
  FieldStru stru;
  // The descriptor is read only if its address holds. On failure the next link is unknown, so the
  // caller's walk is ended through the null address.
  if (!CheckStruFileAddress(block, self, tableName.c_str(), u"", u"(表,字段)") || !ReadStru(block, self, &stru)) {
    field = kNullFileAddress;
    return false;
  }
  field = stru.next;
  const std::u16string name = NameOf(stru.name);
  bool ok = true;
  auto fail = [&] {
    ok = false;
    return Stops();
  };
  if (static_cast<uint32_t>(stru.type) > kLastFieldType) {
    Report(u"表名:%s 字段:%s的字段类型非法！ \n", tableName.c_str(), name.c_str());
    if (fail()) return false;
  }
  // A field of the ID type has to meet the rules for the built-in key as well; other types skip
  // them.
  if (stru.type == FIELDTYPE_ID && !CheckInnerIDFieldStru(block, root, table, &stru, self, checkInnerID)) {
    Report(u"表名:%s 字段:%s的结构非法！ \n", tableName.c_str(), name.c_str());
    if (fail()) return false;
  }
  if (!CheckScript(name.c_str())) {
    Report(u"表名:%s 字段:%s的字段名称非法！ \n", tableName.c_str(), name.c_str());
    if (fail()) return false;
  }
  if (!CheckFieldScriptSet(block, table, &stru, tableAddr, self)) {
    Report(u"表名:%s 字段:%s 的地址非法！ \n", tableName.c_str(), name.c_str());
    if (fail()) return false;
  }
  if (!CheckFieldSchemaScript(block, table, &stru, self, false) && fail()) return false;
  if (!IsNone(stru.firstBeforeUpdateTrigger) &&
      !CheckFieldTrigger(block, table, &stru, tableAddr, self, stru.firstBeforeUpdateTrigger, true)) {
    Report(u"表名:%s 字段:%s更新记录前触发器非法！ \n", tableName.c_str(), name.c_str());
    if (fail()) return false;
  }
  if (!IsNone(stru.firstAfterUpdateTrigger) &&
      !CheckFieldTrigger(block, table, &stru, tableAddr, self, stru.firstAfterUpdateTrigger, false)) {
    Report(u"表名:%s 字段:%s更新记录后触发器非法！ \n", tableName.c_str(), name.c_str());
    ok = false;
  }
  return ok;
}

bool CDBChecker::CheckInnerIDFieldStru(CBlock* block, const DatabaseStru* root, TableStru* table, FieldStru* field,
                                       FileAddress fieldAddr, bool checkInnerID) {
  // The name, the kind and the index mark are required in each table, root or child.
  if (NameOf(field->name) != kInnerIDFieldName || field->kind != FIELDKIND_NORMAL || field->isIndex != 1) {
    return false;
  }
  const bool rootTable = table->parentIndexWord.page == -1;
  // Only a root table's index is compared with its records. A child table, or a call without
  // checkInnerID, passes on the descriptor alone.
  return !rootTable || !checkInnerID || CheckInnerID(block, root, table, field, fieldAddr);
}

// Walks the field's chain of cell scripts and returns at the first fault, whatever the switches.
// Which repair list gets an entry depends on where in the chain the fault lies.
bool CDBChecker::CheckFieldScriptSet(CBlock* block, TableStru* table, FieldStru* field, FileAddress& tableAddr,
                                     FileAddress& fieldAddr) {
  const std::u16string tableName = NameOf(table->name);
  const std::u16string name = NameOf(field->name);
  ChainWalk walk;
  for (FileAddress at = field->firstScriptAddr; !IsNone(at);) {
    // Whether this is the head of the chain decides below if the fault can be put down to the
    // field's first script address.
    const bool first = at == field->firstScriptAddr;
    if (!walk.Meet(at)) {
      Report(u"%s %s 脚本 地址(%d,%d)链表成环!! \n", tableName.c_str(), name.c_str(), at.page, at.offset);
      return false;
    }
    ScriptItemStru item;
    if (!CheckStruFileAddress(block, at, name.c_str(), tableName.c_str(), u"脚本") || !ReadStru(block, at, &item)) {
      if (first) {
        errorFirstScriptAddrs.push_back({at, tableAddr, fieldAddr});
        Report(u"表名:%s 字段:%s 的脚本首地址(%d, %d)非法！ \n", tableName.c_str(), name.c_str(), at.page, at.offset);
      }
      return false;
    }
    // Unlike a macro or a trigger, a script item has to have a text: page -1 fails the address
    // rule.
    if (!CheckStruFileAddress(block, item.text, name.c_str(), tableName.c_str(), u"(表,字段)的脚本代码")) {
      // The entry is made only when the field has a default expression whose own address holds.
      if (!IsNone(field->defaultExpr) && CheckFileAddress(block, field->defaultExpr)) {
        errorDefaultExprScriptAddrs.push_back({at, tableAddr, fieldAddr});
        Report(u"表名:%s 默认脚本字段:%s 单元格脚本地址(%d, %d)非法！ \n", tableName.c_str(), name.c_str(),
               item.text.page, item.text.offset);
      }
      return false;
    }
    std::optional<std::u16string> text = ReadText(block, item.text, 0);
    if (!text) return false;
    if (!CheckScript(text->c_str())) {
      // This repair covers the whole chain, so it is noted only when the bad script is the chain's
      // single item and the field has a null expression. With a second item linked, the fault is
      // only reported.
      if (repairMode && !IsNone(field->nullExpr) && first && IsNone(item.next)) {
        errorNullExprScriptSets.push_back({fieldAddr});
        repairFlags |= CHECKREPAIR_NULLEXPRSCRIPTSET;
      }
      Report(u"表%s 字段 %s 脚本含有非法字符!! \n", tableName.c_str(), name.c_str());
      return false;
    }
    at = item.next;
  }
  return true;
}

bool CDBChecker::CheckFieldSchemaScript(CBlock* block, TableStru* table, FieldStru* field, FileAddress& fieldAddr,
                                        bool flag) {
  static const char16_t* const kKinds[] = {u"(表,字段)默认值脚本", u"(表,字段)空值表达式脚本",
                                           u"(表,字段)计算脚本", u"(表,字段)字段描述"};
  // The position is the kind number: 0 default, 1 null expression, 2 calculation, 3 description.
  // The label tables and the kind kept in the repair entry rely on this order.
  FileAddress scripts[] = {field->defaultExpr, field->nullExpr, field->calculatorScript, field->description};
  const std::u16string tableName = NameOf(table->name);
  const std::u16string name = NameOf(field->name);
  bool ok = true;
  for (int kind = 0; kind < 4; ++kind) {
    FileAddress& script = scripts[kind];
    if (IsNone(script)) continue;
    // The text is read only after its address has held. When the walk may go on, one bad script
    // does not keep the remaining kinds from being checked.
    if (CheckStruFileAddress(block, script, name.c_str(), tableName.c_str(), kKinds[kind]) &&
        IsFieldSchemaScriptValid(block, table, field, fieldAddr, script, kind)) {
      continue;
    }
    ok = false;
    if (Stops()) return false;
    if (repairMode) AddErrorFieldSchemaScript(table, field, fieldAddr, kind, flag);
  }
  return ok;
}

bool CDBChecker::IsFieldSchemaScriptValid(CBlock* block, TableStru* table, FieldStru* field, FileAddress& fieldAddr,
                                          FileAddress& script, int kind) {
  static const char16_t* const kLabels[] = {u"默认值脚本", u"空值表达式", u"计算脚本", u"字段描述"};
  // A kind outside 0..3 gets a general label instead of an index past the table.
  const char16_t* label = kind >= 0 && kind < 4 ? kLabels[kind] : u"未定义Schema脚本";
  // A null expression's text starts 4 bytes into its item, the others at the first byte: an item
  // of 10 bytes then has room for the units at 4, 6 and 8.
  std::optional<std::u16string> text = ReadText(block, script, kind == 1 ? 4 : 0);
  if (!text) return false;
  const std::u16string tableName = NameOf(table->name);
  const std::u16string name = NameOf(field->name);
  // A description may be empty; for the three kinds of script an empty text is a fault.
  if (text->empty() && kind != 3) {
    Report(u"表名:%s 字段:%s %s为空,字段地址(%d,%d),%s地址(%d,%d) \n", tableName.c_str(), name.c_str(), label,
           fieldAddr.page, fieldAddr.offset, label, script.page, script.offset);
    return false;
  }
  if (!CheckScript(text->c_str())) {
    Report(u"表名:%s 字段:%s %s含有非法字符,字段地址(%d,%d),%s地址(%d,%d) \n", tableName.c_str(), name.c_str(),
           label, fieldAddr.page, fieldAddr.offset, label, script.page, script.offset);
    return false;
  }
  return true;
}

void CDBChecker::AddErrorFieldSchemaScript(TableStru* table, FieldStru* field, FileAddress& fieldAddr, int kind,
                                           bool flag) {
  repairFlags |= CHECKREPAIR_SCHEMASCRIPT;
  ErrFieldSchemaScriptInfo info;
  info.tableID = table->tableID;
  std::memcpy(info.fieldName, field->name, sizeof info.fieldName);
  // The last unit is forced to zero, so a name that fills its array loses one unit but still ends.
  info.fieldName[kNameUnits - 1] = 0;
  info.flag = flag;
  info.kind = kind;
  info.field = fieldAddr;
  errorSchemaScripts.push_back(info);
}

// Faults are gathered in `failed` so that a table gets one repair entry however many of its macros
// are bad. A return through Stops() comes before that entry is made.
bool CDBChecker::CheckMacro(CBlock* block, TableStru* table, FileAddress tableAddr) {
  const std::u16string tableName = NameOf(table->name);
  bool failed = false;
  int64_t count = 0;
  ChainWalk walk;
  for (FileAddress at = table->firstMacro; !IsNone(at);) {
    if (!walk.Meet(at)) {
      Report(u"表 %s 宏 地址(%d,%d)链表成环!! \n", tableName.c_str(), at.page, at.offset);
      failed = true;
      if (Stops()) return false;
      break;
    }
    MacroStru macro;
    if (!CheckStruFileAddress(block, at, tableName.c_str(), u"表", u"宏") || !ReadStru(block, at, &macro)) {
      failed = true;
      if (Stops()) return false;
      // The next link cannot be trusted here, so the walk ends and the count stays short: with 3
      // macros declared and the second unreadable, count is 1 and the number is reported as well.
      break;
    }
    const std::u16string name = NameOf(macro.name);
    std::optional<std::u16string> text;
    // A macro made without a text stores none (page -1): nothing to check.
    if (!IsNone(macro.code) &&
        (!CheckStruFileAddress(block, macro.code, tableName.c_str(), name.c_str(), u"(表,宏脚本)") ||
         !(text = ReadText(block, macro.code, 0)))) {
      failed = true;
      if (Stops()) return false;
      break;
    }
    // `text` is unset for a macro without a text and passes. A bad text does not end the walk,
    // since the link to the next macro is known.
    if (text && (text->empty() || !CheckScript(text->c_str()))) {
      Report(text->empty() ? u"表名:%s 宏:%s脚本为空!!, 表地址(%d,%d),宏地址(%d,%d),宏字符串地址(%d,%d)\n"
                           : u"表名:%s 宏:%s 脚本含有非法字符!! ,表地址(%d,%d),宏地址(%d,%d),宏字符串地址(%d,%d)\n",
             tableName.c_str(), name.c_str(), tableAddr.page, tableAddr.offset, at.page, at.offset, macro.code.page,
             macro.code.offset);
      failed = true;
      if (Stops()) return false;
    }
    // Macros with a bad text are counted too, so the comparison below concerns only the length of
    // the chain.
    ++count;
    at = macro.next;
  }
  if (count != table->macroCount) {
    Report(u"表%s 宏个数错误!! \n", tableName.c_str());
    failed = true;
    if (Stops()) return false;
  }
  if (failed && repairMode) {
    errorMacroTables.push_back({tableAddr, table->tableID, false});
    repairFlags |= CHECKREPAIR_MACRO;
  }
  return !failed;
}

// One trigger chain of a table or a field; false when any trigger failed.
bool CDBChecker::WalkTriggerChain(CBlock* block, TableStru* table, FileAddress tableAddr, FileAddress first) {
  // Damage to the chain or to an address returns at once. A bad text is remembered in `failed`,
  // and the walk goes on to the other triggers unless the check is to stop.
  const std::u16string tableName = NameOf(table->name);
  bool failed = false;
  ChainWalk walk;
  for (FileAddress at = first; !IsNone(at);) {
    if (!walk.Meet(at)) {
      Report(u"%s (表,触发器) 地址(%d,%d)链表成环!! \n", tableName.c_str(), at.page, at.offset);
      return false;
    }
    TriggerStru trigger;
    if (!CheckStruFileAddress(block, at, tableName.c_str(), u"", u"(表,触发器)") || !ReadStru(block, at, &trigger)) {
      return false;
    }
    const std::u16string name = NameOf(trigger.name);
    std::optional<std::u16string> text;
    // As for macros: a trigger without a text stores none.
    if (!IsNone(trigger.code) &&
        (!CheckStruFileAddress(block, trigger.code, name.c_str(), tableName.c_str(), u"(表,触发器脚本)") ||
         !(text = ReadText(block, trigger.code, 0)))) {
      return false;
    }
    if (text && (text->empty() || !CheckScript(text->c_str()))) {
      Report(text->empty()
                 ? u"表名:%s 触发器:%s 脚本为空!! ,表地址(%d,%d),触发器地址(%d,%d),触发器字符串地址(%d,%d)\n"
                 : u"表名:%s 触发器:%s 脚本含有非法字符!! ,表地址(%d,%d),触发器地址(%d,%d),触发器字符串地址(%d,%d)\n",
             tableName.c_str(), name.c_str(), tableAddr.page, tableAddr.offset, at.page, at.offset,
             trigger.code.page, trigger.code.offset);
      failed = true;
      if (Stops()) return false;
    }
    at = trigger.next;
  }
  return !failed;
}

bool CDBChecker::CheckTrigger(CBlock* block, TableStru* table, FileAddress tableAddr, FileAddress first,
                              bool beforeDelete) {
  // beforeDelete takes no part in the walk; it only picks the repair list and the flag that
  // belongs to it.
  if (WalkTriggerChain(block, table, tableAddr, first)) return true;
  // Without check-all the failure returned before anything was recorded.
  if (repairMode && checkAll) {
    (beforeDelete ? errorBeforeDeleteTriggerTables : errorAfterAddTriggerTables)
        .push_back({tableAddr, table->tableID, false});
    repairFlags |= beforeDelete ? CHECKREPAIR_BEFOREDELETETRIGGER : CHECKREPAIR_AFTERADDTRIGGER;
  }
  return false;
}

bool CDBChecker::CheckFieldTrigger(CBlock* block, TableStru* table, FieldStru* field, FileAddress tableAddr,
                                   FileAddress fieldAddr, FileAddress first, bool beforeUpdate) {
  if (WalkTriggerChain(block, table, tableAddr, first)) return true;
  // Without check-all the failure returned before anything was recorded.
  if (repairMode && checkAll) {
    // The entry holds copies of the name and the addresses, because the descriptors passed in live
    // only as long as the walk over this field.
    ErrFieldTriggerInfo info;
    info.tableID = table->tableID;
    std::memcpy(info.fieldName, field->name, sizeof info.fieldName);
    info.fieldName[kNameUnits - 1] = 0;
    info.table = tableAddr;
    info.field = fieldAddr;
    (beforeUpdate ? errorBeforeUpdateTriggers : errorAfterUpdateTriggers).push_back(info);
    repairFlags |= beforeUpdate ? CHECKREPAIR_BEFOREUPDATETRIGGER : CHECKREPAIR_AFTERUPDATETRIGGER;
  }
  return false;
}

}  // namespace qor
