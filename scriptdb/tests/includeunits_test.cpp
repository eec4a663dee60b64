// Include units of a real database: the built-in unit on new and older
// files, the name rules and messages, stored and refused texts, a unit
// whose library is refused, and power cuts while a unit is added.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compilerinfo.h"
#include "core/includeunits.h"
#include "platform/os/fault_file.h"
#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "res/resources.h"
#include "scriptdb/builtins.h"
#include "scriptdb/dbschema.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/powercutwalk.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

using vorntest::DbFixture;
using vorntest::DbOptions;

// Links the built-ins into this program, so that "vornsys" compiles, and
// lets the compiler see the database's units.
const bool kBuiltinsLinked = BuiltinNames() != nullptr && InstallDatabaseCompilerSchema() != nullptr;

// Follows the chain from its head, so the result shows order as well as content. Tests compare the
// whole vector, which also catches a unit that is lost or listed twice.
std::vector<std::u16string> UnitNames(CDatabase& db) {
  std::vector<std::u16string> names;
  for (CCompilerInclude* u = db.FirstCompilerInclude(); u; u = u->Next()) names.push_back(u->Name());
  return names;
}

// The text is copied into a string before the unmapping, so the result does not hang on the mapped
// pointer.
std::u16string CodeOf(CCompilerInclude* unit) {
  std::u16string code = unit->MapCode();
  unit->UnmapCode();
  return code;
}

// The text the built-in unit is expected to hold: the resource without its first two bytes, read
// as UTF-16. A resource of 10 bytes gives (10 - 2) / 2 = 4 characters. The size must be at least
// 2, or the subtraction goes wrong.
std::u16string ResourceText() {
  const res::Resource r = res::FindResource(kSysIncludeResourceType, kSysIncludeResourceId);
  std::u16string text((r.size - 2) / 2, u'\0');
  std::memcpy(text.data(), r.data + 2, text.size() * 2);
  return text;
}

// Puts a whole list into one comparable string, each entry as text, "@", position and ";". A
// negative position prints as -1 and others by their last digit alone, so position 12 reads "@2";
// expectations should stay with positions below 10.
std::u16string Errors(const CCompilerErrorList& list) {
  std::u16string text;
  for (int i = 0; i < list.Count(); ++i) {
    text += std::u16string(list.GetError(i)->text) + u"@" +
            (list.GetError(i)->position < 0 ? u"-1" : std::u16string(1, u'0' + list.GetError(i)->position % 10)) + u";";
  }
  return text;
}

// Marks page 0 changed and makes a schema change commit it.
void StoreRootChange(CDatabase& db) {
  db.FileManager()->SetCacheChanged(0);
  CCompilerErrorList errors;
  // The unit is deleted again so that the list of units, which the tests compare, ends as it
  // began.
  ASSERT_TRUE(db.AddCompilerInclude(u"commit", u"int committed() { return 1; }", errors, true));
  ASSERT_TRUE(db.DeleteCompilerInclude(u"commit"));
}

// Round 0 looks at the database as created and round 1 at the same file after a reopen, so the
// built-in unit must come back from the file with its compile and must not be added a second time.
TEST(IncludeUnits, ANewDatabaseHoldsOneCompiledBuiltinUnit) {
  ASSERT_TRUE(kBuiltinsLinked);
  DbFixture db;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(UnitNames(*db), std::vector<std::u16string>{u"vornsys"}) << "round " << round;
    CCompilerInclude* sys = db->FirstCompilerInclude();
    EXPECT_NE(sys->GetCompilerInfo(), nullptr);
    EXPECT_EQ(sys->State(), 1);
    EXPECT_EQ(CodeOf(sys), ResourceText());
    // Version 8 and structure size 272 are the values of a file that is up to date. The tests on
    // older files below expect the same numbers once such a file has been opened, so a new version
    // of the built-in text changes them all.
    EXPECT_EQ(db->GetDatabaseStru()->sysIncludeVersion, 8);
    EXPECT_EQ(db->GetDatabaseStru()->includeStruSize, 272);
    db.Reopen();
  }
}

// The text declares neither ViewState nor DoubleToString, so it compiles only when the compile of
// the built-in unit is linked to it. The reopen then asks the same of the units as they are loaded
// from the file.
TEST(IncludeUnits, LaterUnitsUseWhatTheBuiltinHeaderDeclares) {
  DbFixture db;
  CCompilerErrorList errors;
  EXPECT_TRUE(db->AddCompilerInclude(u"uses", u"int w(ViewState & s) { return s.Color; }\r\n"
                                     u"string t() { return DoubleToString(1.5); }", errors, true));
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_NE(db->FindCompilerInclude(u"uses")->GetCompilerInfo(), nullptr);
  db.Reopen();
  EXPECT_NE(db->FindCompilerInclude(u"uses")->GetCompilerInfo(), nullptr);
}

TEST(IncludeUnits, NoCompileOutlivesAReplacedOrDeletedUnit) {
  DbFixture db;
  CCompilerErrorList errors;
  // Each compile links the units compiled before it; replacing and deleting
  // units must leave none linking a freed compile.
  ASSERT_TRUE(db->AddCompilerInclude(u"a", u"int fa(ViewState & s) { return s.Color; }", errors, true));
  // Replaces the unit that "a" was compiled against, while "a" still exists.
  ASSERT_TRUE(db->SetCompileIncludeCode(u"vornsys", ResourceText().c_str(), errors, true));
  ASSERT_TRUE(db->SetCompileIncludeCode(u"a", u"int fa(ViewState & s) { return s.Diffuse; }", errors, true));
  ASSERT_TRUE(db->AddCompilerInclude(u"b", u"int fb(ViewState & s) { return fa(s); }", errors, true));
  // At this point "b" was compiled against "a", so the delete takes away a compile that another
  // unit used.
  ASSERT_TRUE(db->DeleteCompilerInclude(u"a"));
  // The call of fa must fail to resolve here; finding it would mean that the deleted unit is still
  // linked. The next add shows that the remaining units can still be compiled against.
  EXPECT_FALSE(db->AddCompilerInclude(u"c", u"int fc(ViewState & s) { return fa(s); }", errors, true));
  EXPECT_TRUE(db->AddCompilerInclude(u"d", u"int fd(ViewState & s) { return s.Specular; }", errors, true));
  EXPECT_EQ(errors.Count(), 1);  // c's call of the deleted fa
}

// Makes a current file look older: another text is put under the built-in name and the stored
// version is set one below 8. Opening must then bring back both the resource text and the version.
TEST(IncludeUnits, AnOlderBuiltinVersionIsReplacedOnOpen) {
  DbFixture db;
  CCompilerErrorList errors;
  ASSERT_TRUE(db->SetCompileIncludeCode(u"vornsys", u"int old() { return 7; }", errors, true)) << Errors(errors).size();
  // This writes straight into the root structure, which is why StoreRootChange has to follow: it
  // marks the page and gets it committed before the reopen.
  db->GetDatabaseStru()->sysIncludeVersion = 7;
  StoreRootChange(*db);
  db.Reopen();
  ASSERT_EQ(UnitNames(*db), std::vector<std::u16string>{u"vornsys"});
  EXPECT_EQ(CodeOf(db->FirstCompilerInclude()), ResourceText());
  EXPECT_EQ(db->GetDatabaseStru()->sysIncludeVersion, 8);
  EXPECT_NE(db->FirstCompilerInclude()->GetCompilerInfo(), nullptr);
}

TEST(IncludeUnits, UnitsOfTheOlderFormAreDroppedOnOpen) {
  DbFixture db;
  // The chain head is overwritten below with descriptors of the older form, so the unit of the
  // current form is removed first and the two forms do not mix in one file.
  ASSERT_TRUE(db->DeleteCompilerInclude(u"vornsys"));
  CBlock* block = db->Block();
  // Two descriptors of the older form, chained, each with a text.
  ASSERT_TRUE(db->BeginAtom());
  // The chain is built from its tail: the first descriptor gets a null link, the second links to
  // the first, and next ends as the address of the second, which becomes the head.
  FileAddress next = kNullFileAddress;
  std::vector<FileAddress> old;
  for (int i = 0; i < 2; ++i) {
    const FileAddress at = block->Alloc(kOldIncludeStruSize);
    const FileAddress text = block->Alloc(16);
    char* d = block->GetData(at);
    ASSERT_NE(d, nullptr);
    // Five characters and the terminator at two bytes each make the 12 bytes copied.
    std::memcpy(d, u"older", 12);
    utilon::Store(d + kOldIncludeCodeOffset, text);
    utilon::Store(d + kOldIncludeNextOffset, next);
    block->ReleaseData(at, true);
    next = at;
    old.push_back(at);
  }
  db->GetDatabaseStru()->firstInclude = next;
  // The root now records 144 as the descriptor size. After the open it must say 272, with both
  // older units gone and the built-in one added.
  db->GetDatabaseStru()->includeStruSize = 144;
  db->FileManager()->SetCacheChanged(0);
  ASSERT_TRUE(db->EndAtom());
  db.Reopen();
  EXPECT_EQ(UnitNames(*db), std::vector<std::u16string>{u"vornsys"});
  EXPECT_EQ(db->GetDatabaseStru()->includeStruSize, 272);
  EXPECT_EQ(db->GetDatabaseStru()->sysIncludeVersion, 8);
  // The second reopen shows that the change was stored and that a file already brought up to date
  // is left with its one unit.
  db.Reopen();
  EXPECT_EQ(UnitNames(*db), std::vector<std::u16string>{u"vornsys"});
}

TEST(IncludeUnits, NamesAndMessages) {
  DbFixture db;
  // The two sides of the length limit: 127 characters are accepted and 128 are refused.
  const std::u16string n127(127, u'n'), n128(128, u'n');
  struct Case {
    const char16_t* name;
    int can;
  };
  // The answers are 0 for a name that may be added, 11 for one too long, 1 for one in use and 15
  // for null. "Vornsys" gets 0, so names that differ in case are different names.
  const Case names[] = {{n127.c_str(), 0}, {n128.c_str(), 11}, {u"vornsys", 1}, {u"Vornsys", 0}, {nullptr, 15}};
  for (const Case& c : names) EXPECT_EQ(db->CanAddCompilerInclude(c.name), c.can);

  struct AddCase {
    const char16_t* name;
    const char16_t* code;
    bool report;
    bool stored;
    const char16_t* errors;
  };
  // The rows "broken" and "kept" hold the same faulty text and differ only in the report flag:
  // with it the add fails and leaves one error, without it the text is stored and the list stays
  // empty.
  const AddCase adds[] = {
      {n128.c_str(), u"int a() { return 1; }", true, false, u"脚本名称过长@0;"},
      {u"vornsys", u"int a() { return 1; }", true, false, u"脚本名称重复@0;"},
      {u"broken", u"int a(", true, false, nullptr},  // the compile's own error
      {u"kept", u"int a(", false, true, u""},
      {n127.c_str(), u"int b() { return 2; }", true, true, u""},
  };
  for (const AddCase& c : adds) {
    CCompilerErrorList errors;
    EXPECT_EQ(db->AddCompilerInclude(c.name, c.code, errors, c.report), c.stored);
    if (c.errors != nullptr) {
      EXPECT_EQ(Errors(errors), c.errors);
    } else {
      EXPECT_EQ(errors.Count(), 1);
    }
    // The refused name "vornsys" is still found, because the built-in unit holds it.
    EXPECT_EQ(db->FindCompilerInclude(c.name) != nullptr, c.stored || std::u16string(c.name) == u"vornsys");
  }
  // Both refusals go into one list, so the check below also fixes their order: first the unknown
  // name, then the null one.
  CCompilerErrorList errors;
  EXPECT_FALSE(db->SetCompileIncludeCode(u"nosuch", u"", errors, true));
  EXPECT_FALSE(db->SetCompileIncludeCode(nullptr, u"", errors, true));
  EXPECT_EQ(Errors(errors), u"不存在该编译头文件@0;编译头文件名称为空@0;");

  // A refusal that finds the list full is dropped.
  CCompilerErrorList full;
  for (int i = 0; i < CCompilerErrorList::kCapacity; ++i) full.Add(0, DuplicateWideString(u"x"));
  EXPECT_FALSE(db->AddCompilerInclude(u"vornsys", u"", full, true));
  EXPECT_EQ(full.Count(), CCompilerErrorList::kCapacity);

  // Units added later go first; the uncompiled one is kept without a unit.
  db.Reopen();
  // "kept" was added before the name of 127 characters, hence its place behind it.
  EXPECT_EQ(UnitNames(*db), (std::vector<std::u16string>{n127, u"kept", u"vornsys"}));
  EXPECT_EQ(db->FindCompilerInclude(u"kept")->GetCompilerInfo(), nullptr);
  EXPECT_EQ(CodeOf(db->FindCompilerInclude(u"kept")), u"int a(");
  ASSERT_TRUE(db->SetCompileIncludeName(u"kept", u"renamed"));
  ASSERT_TRUE(db->SetCompileIncludeCode(u"renamed", u"int c() { return 3; }", errors, true));
  db.Reopen();
  // Neither the new name nor the new code moved the unit: it stands where "kept" stood.
  EXPECT_EQ(UnitNames(*db), (std::vector<std::u16string>{n127, u"renamed", u"vornsys"}));
  EXPECT_EQ(CodeOf(db->FindCompilerInclude(u"renamed")), u"int c() { return 3; }");
  EXPECT_NE(db->FindCompilerInclude(u"renamed")->GetCompilerInfo(), nullptr);
}

// With relationships off the database has no units, not even the built-in one, yet the version
// reads 8 as in an ordinary file. The refusal carries position -1, since it concerns the database
// and no place in the text.
TEST(IncludeUnits, WithoutRelationshipsNoUnitIsAddedYetTheVersionIsSet) {
  DbFixture db(DbOptions().Relationships(false));
  EXPECT_EQ(db->FirstCompilerInclude(), nullptr);
  EXPECT_EQ(db->GetDatabaseStru()->sysIncludeVersion, 8);
  CCompilerErrorList errors;
  EXPECT_FALSE(db->AddCompilerInclude(u"mine", u"int a() { return 1; }", errors, true));
  EXPECT_EQ(Errors(errors), u"当前数据库禁止了关联关系，因此不能编辑脚本@-1;");
}

TEST(IncludeUnits, AUnitWithARefusedLibraryLeavesTheDatabaseOpening) {
  DbFixture db;
  CCompilerErrorList errors;
  // Stored uncompiled: the library lies in no approved folder.
  ASSERT_TRUE(db->AddCompilerInclude(u"lib", u"#pragma comment(lib, \"/nowhere/libx.so\")\nint a() { return 1; }", errors, false));
  ASSERT_TRUE(db->AddCompilerInclude(u"later", u"int b() { return 2; }", errors, true));
  db.Reopen();
  ASSERT_TRUE(db->IsOpen());
  EXPECT_EQ(UnitNames(*db), (std::vector<std::u16string>{u"later", u"lib", u"vornsys"}));
  EXPECT_EQ(db->FindCompilerInclude(u"lib")->GetCompilerInfo(), nullptr);
  // State 1 goes with a null compile here, so the state alone does not tell that a unit can be
  // used; GetCompilerInfo has to be asked as well.
  EXPECT_EQ(db->FindCompilerInclude(u"lib")->State(), 1);
  EXPECT_NE(db->FindCompilerInclude(u"later")->GetCompilerInfo(), nullptr);
  // Compiled after the failing unit: the walk went on.
  EXPECT_NE(db->FindCompilerInclude(u"vornsys")->GetCompilerInfo(), nullptr);
  // Reopen takes no error list, so the refusal is looked for in the log, where it names the unit.
  EXPECT_TRUE(db.Log().Has(u"lib库文件"));
}

// --- Power cuts ----------------------------------------------------------------------

const vorntest::DbFiles kFiles(u"/db");

// One database on a file system in memory: fault wraps mem, and swap makes fault the current file
// system for the life of the object. The order of the members matters, since each is built on the
// one before it.
class Disk {
 public:
  Disk() : fault(&mem, 3), swap(&fault) { fault.CreateDirectory(u"/db"); }
  // The database goes first, while the file system it works on is still in place.
  ~Disk() { db.reset(); }
  bool Open() {
    // The assignment destroys an earlier database before the files are opened.
    db = std::make_unique<CDatabase>(1, true, false);
    return vorntest::OpenFiles(*db, kFiles, false);
  }
  bool Create() {
    db = std::make_unique<CDatabase>(1, true, false);
    return vorntest::NewFiles(*db, kFiles, false);
  }
  os::MemFileSystem mem;
  os::FaultFileSystem fault;
  os::ScopedFileSystem swap;
  std::unique_ptr<CDatabase> db;
};

// Long enough to take a large item of several pages.
std::u16string BigText() {
  std::u16string text;
  // Each line has 25 characters, so the text comes to 15000 characters or 30000 bytes. The two
  // letters are the remainder and the quotient by 26, which keeps the 600 names distinct: i = 599
  // gives "vbx".
  for (int i = 0; i < 600; ++i) text += u"int v" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26) + u"() { return 1; }\r\n";
  return text;
}

// Saves the files of a fresh database, then lets the walk start from them again and again with an
// add that is cut short. The first callback does the add and returns its answer; the second checks
// what the database holds afterwards.
TEST(IncludeUnits, APowerCutWhileAUnitIsAddedLeavesItWholeOrAbsent) {
  vorntest::FileImages before;
  {
    Disk d;
    ASSERT_TRUE(d.Create());
    // Closed before the files are copied, so that the walk starts from a database at rest.
    d.db->Close();
    vorntest::SaveFiles(d.mem, u"/db", &before);
  }
  const std::u16string text = BigText();
  int cuts = 0;
  vorntest::WalkPowerCuts<Disk>(
      u"/db", before,
      [&text](Disk& d) {
        CCompilerErrorList errors;
        return d.db->AddCompilerInclude(u"big", text.c_str(), errors, true);
      },
      [&text](Disk& d, bool answered, uint64_t n) {
        const std::vector<std::u16string> names = UnitNames(*d.db);
        CCompilerInclude* big = d.db->FindCompilerInclude(u"big");
        // An add that returned true must have survived. One that was cut off may be present or
        // absent, but if present it must pass the full check below: place, text and compile.
        if (answered) {
          ASSERT_NE(big, nullptr) << "event " << n << ": an answered add was lost";
        }
        if (big != nullptr) {
          EXPECT_EQ(names, (std::vector<std::u16string>{u"big", u"vornsys"})) << "event " << n;
          EXPECT_EQ(CodeOf(big), text) << "event " << n;
          EXPECT_NE(big->GetCompilerInfo(), nullptr) << "event " << n;
        } else {
          EXPECT_EQ(names, std::vector<std::u16string>{u"vornsys"}) << "event " << n;
        }
        EXPECT_NE(d.db->FindCompilerInclude(u"vornsys")->GetCompilerInfo(), nullptr) << "event " << n;
      },
      [](Disk&) {}, &cuts);
  // Without this a walk that made no cuts would pass with nothing tested.
  EXPECT_GT(cuts, 1);
}

}  // namespace
}  // namespace qor
