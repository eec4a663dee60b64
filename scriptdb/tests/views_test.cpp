// Record views and models, relation filter nodes and view and model nodes
// over a real database: walls and their windows, a window table derived for
// large windows, and a property table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/recordview.h"
#include "scriptdb/relfilter.h"
#include "scriptdb/viewnodes.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

// The frame is laid out by hand and its parts must not overlap. Fill writes the count at slot + 8
// (bytes 16 to 19) and the item pointer at slot + 16 (bytes 24 to 31), so the record pointer can
// start at 32. It ends at 40, inside the 48 bytes.
constexpr int32_t kSlot = 8;        // the filter slot in the test frames
constexpr int32_t kRecordSlot = 32;  // the current record's slot
constexpr int32_t kFrame = 48;

// Holds the database and one run's frame. The tests don't execute a filter: Fill writes the frame
// slot directly, and the views and reader nodes then read from it.
class ViewsTest : public ::testing::Test {
 protected:
  // The rows give each test its expected values. Windows 0 and 3 stand in wall 1 (height 300),
  // window 1 in wall 2 (height 250), and window 2 names wall -1, which does not exist. Changing a
  // row here changes expectations throughout the tests.
  void SetUp() override {
    vorntest::SchemaBuilder(db_)
        .Table(u"Wall").Int(u"ID", PrimaryKey).Int(u"Height")
        .Table(u"Window").Int(u"WallID", ForeignKeyTo(u"Wall")).Double(u"Width")
        .Derived(u"BigWindow", u"Window")
        .Build();
    db_->AddTable(u"Site", TABLETYPE_PROP);
    db_->GetTable(u"Site")->AddField(u"Level", FIELDTYPE_INT);
    walls_ = {Add(u"Wall", {{u"ID", 1}, {u"Height", 300}}), Add(u"Wall", {{u"ID", 2}, {u"Height", 250}})};
    // Positions in this list become row numbers after Fill(windows_). Row 3 lives in the derived
    // table, so reading it shows that a path built from Window's fields also works on a BigWindow
    // record.
    windows_ = {Add(u"Window", {{u"WallID", 1}}, 0.5), Add(u"Window", {{u"WallID", 2}}, 1.5),
                Add(u"Window", {{u"WallID", -1}}, 2.5), Add(u"BigWindow", {{u"WallID", 1}}, 4.0)};
  }
  CDBTable* T(const std::u16string& name) { return db_->GetTable(name.c_str()); }
  CDBField* F(const std::u16string& table, const std::u16string& field) { return vorntest::Field(db_, table, field); }

  // Creates a record, sets its fields through a mapping, and only then adds it to the table. A
  // width of 0 means the field is left alone, which lets Wall rows, having no Width, share this
  // helper. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  FileAddress Add(const std::u16string& table, std::vector<std::pair<std::u16string, int>> ints,
                  double width = 0) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    RecordFreeGuard r(t->CreateRecordMap(at));
    for (const auto& [name, v] : ints) EXPECT_TRUE(F(table, name)->SetInteger(r.get(), v));
    if (width != 0) {
      EXPECT_TRUE(F(table, u"Width")->SetDouble(r.get(), width));
    }
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }

  // A run whose filter slot lists the given records.
  void Fill(const std::vector<FileAddress>& listed) {
    // The run has to begin before GetData is used, since the slot is written into that run's
    // frame.
    info_.BeginRun(kFrame);
    items_.clear();
    for (const FileAddress& at : listed) items_.push_back({0, at});
    char* slot = info_.GetData() + kSlot;
    utilon::Store<int32_t>(slot + 8, static_cast<int32_t>(listed.size()));
    // The pointer is stored only after the last push_back, because growing the vector may move its
    // items. It points into items_, so a later Fill invalidates what an earlier one listed. An
    // empty list gets an explicit null, as data() of an empty vector need not be null.
    utilon::Store<DBRelGraphRecordFromItem*>(slot + 16, items_.empty() ? nullptr : items_.data());
  }
  // Views the raw slot as the list type, so the offsets Fill writes to must match that type's
  // layout.
  DBRelGraphRecordFromList* SlotList() { return reinterpret_cast<DBRelGraphRecordFromList*>(info_.GetData() + kSlot); }

  // Copies the fields into a new[] array. Tests pass such arrays to nodes without freeing them,
  // while a test that gives them to a plain CDBView deletes them itself.
  static CDBField** Path(std::initializer_list<CDBField*> fields) {
    auto* p = new CDBField*[fields.size()];
    std::copy(fields.begin(), fields.end(), p);
    return p;
  }
  // The readers get this node and no slot of their own, so it must stay alive as long as a reader
  // that points to it.
  std::unique_ptr<CDBRelFilterDefineExeNode> Define() {
    return std::make_unique<CDBRelFilterDefineExeNode>(T(u"Window"), kSlot, kSlot, kExeUnpatchedOffset,
                                                       kExeUnpatchedOffset, new CConstExeNode_Bool(true));
  }
  // Columns: Width, and the wall's Height under the name "H".
  struct Columns {
    // Parallel arrays with one entry per column: the path's fields, the column's name or null, and
    // the number of fields in the path.
    CDBField*** paths;
    WChar** names;
    int32_t* lengths;
  };
  // Builds fresh arrays on each call, so two nodes never share a set. Column 1 takes two steps:
  // for window 1, WallID leads to wall 2, whose Height is 250.
  Columns WindowColumns() {
    Columns c{new CDBField**[2], new WChar*[2], new int32_t[2]{1, 2}};
    c.paths[0] = Path({F(u"Window", u"Width")});
    c.paths[1] = Path({F(u"Window", u"WallID"), F(u"Wall", u"Height")});
    c.names[0] = nullptr;
    // The name is a heap copy because it is later released with delete[], which a literal could
    // not be.
    c.names[1] = DuplicateViewName(u"H");
    return c;
  }

  // Members are destroyed in reverse order, so the run and the item list go before the database.
  vorntest::DbFixture db_;
  std::vector<FileAddress> walls_, windows_;
  std::vector<DBRelGraphRecordFromItem> items_;
  CExeNodeRuntimeInfo info_;
};

// Rows are read through a one-step and a two-step path. A path that breaks at a missing record
// counts as null, and reading a value there throws instead of returning a default.
TEST_F(ViewsTest, FieldViewsReadEveryListedRowThroughTheirPath) {
  Fill(windows_);
  // The paths can be stack arrays because a field view borrows its path. They have to outlive the
  // views.
  CDBField* width[] = {F(u"Window", u"Width")};
  CDBField* height[] = {F(u"Window", u"WallID"), F(u"Wall", u"Height")};
  CDBFieldView widths(u"w", width, 1, SlotList());
  CDBFieldView heights(nullptr, height, 2, SlotList());
  ASSERT_EQ(widths.Count(), 4);
  const double expectedWidth[] = {0.5, 1.5, 2.5, 4.0};
  const int expectedHeight[] = {300, 250, -1, 300};  // -1: the third window has no wall
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_DOUBLE_EQ(widths.GetDouble(row), expectedWidth[row]);
    EXPECT_FALSE(widths.GetNull(row));
    if (expectedHeight[row] < 0) {
      EXPECT_TRUE(heights.GetNull(row));
      // EXPECT_THROW checks only the type, so the text is compared in a handler. ADD_FAILURE
      // covers the case where nothing is thrown.
      try {
        heights.GetInteger(row);
        ADD_FAILURE() << "an unreachable row reads";
      } catch (const char* text) {
        EXPECT_STREQ(text, "GetValue Failed");
      }
    } else {
      EXPECT_EQ(heights.GetInteger(row), expectedHeight[row]);
      EXPECT_EQ(heights.GetInt64(row), expectedHeight[row]);
    }
  }
  // Rows outside the list reach no record.
  for (int row : {-1, 4, 1000}) EXPECT_TRUE(widths.GetNull(row)) << row;
  // Reading the wrong type passes the field's refusal on.
  EXPECT_THROW(widths.GetFileAddress(0), const char*);
}

TEST_F(ViewsTest, ViewColumnsAreFoundByTheirOwnNameOrTheLastFieldsName) {
  Fill(windows_);
  Columns c = WindowColumns();
  CDBView view;
  view.SetFields(c.names, c.paths, c.lengths, 2);
  view.SetFromList(SlotList());
  EXPECT_EQ(view.FindFieldView(u"Width"), 0);
  EXPECT_EQ(view.FindFieldView(u"H"), 1);
  EXPECT_EQ(view.FindFieldView(u"Height"), -1) << "a named column answers to its own name only";
  EXPECT_EQ(view.FindFieldView(u"Widt"), -1);
  // Arguments are row, then column: row 1 is the window in wall 2, and column 1 is that wall's
  // height.
  EXPECT_EQ(view.GetInteger(1, 1), 250);
  EXPECT_DOUBLE_EQ(view.GetDouble(3, 0), 4.0);
  EXPECT_TRUE(view.GetNull(0, 2)) << "a column outside the view reaches nothing";
  // The view does not own the arrays passed to SetFields, so they are freed here, after the last
  // read through it. Deleting the null name of column 0 is harmless.
  for (int i = 0; i < 2; ++i) {
    delete[] c.paths[i];
    delete[] c.names[i];
  }
  delete[] c.paths;
  delete[] c.names;
  delete[] c.lengths;
}

// Duplicates resolve to the last occurrence: in {a, b, a}, a is at rows 0 and 2 and the answer is
// 2. An address sharing only the page, such as {3, 17} beside {3, 16}, is not a match and gives
// -1, as does an empty list.
TEST_F(ViewsTest, FindGivesTheHighestRowOfAnAddress) {
  // Addresses need not be records: the lookup only hashes them.
  const FileAddress a{3, 16}, b{7, 400}, wraps{0x7FFFF, 4095}, negative{-5, 100};
  const struct {
    std::vector<FileAddress> listed;
    FileAddress sought;
    int32_t row;
  } cases[] = {
      {{}, a, -1},
      {{a}, a, 0},
      {{a, b, a}, a, 2},
      {{a, b, a}, b, 1},
      {{a, b}, FileAddress{3, 17}, -1},
      {{b, wraps, a, wraps}, wraps, 3},  // page x 4096 + offset leaves 32 bits
      {{negative, a}, negative, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.row);
    Fill(k.listed);
    CDBView view;
    view.SetFromList(SlotList());
    EXPECT_EQ(view.RecordCount(), static_cast<int32_t>(k.listed.size()));
    EXPECT_EQ(view.Find(k.sought), k.row);
    EXPECT_EQ(view.Find(k.sought), k.row) << "the second lookup uses the built hash";
  }
}

// AddView returns the new view's index. With two views called "walls" the first one wins, unlike
// record lookup in a view, where the highest row does. An unknown name or an index past the end
// gives null.
TEST_F(ViewsTest, ModelsFindTheirViewsByName) {
  CDBModel model(3);
  auto* walls = new CDBView();
  walls->SetName(u"walls");
  auto* unnamed = new CDBView();
  auto* again = new CDBView();
  again->SetName(u"walls");
  EXPECT_EQ(model.AddView(walls), 0);
  EXPECT_EQ(model.AddView(unnamed), 1);
  EXPECT_EQ(model.AddView(again), 2);
  EXPECT_EQ(model.FindView(u"walls"), 0);
  EXPECT_EQ(model.GetView(u"walls"), walls);
  EXPECT_EQ(model.GetView(u"doors"), nullptr);
  EXPECT_EQ(model.FindView(u""), -1) << "a view without a name has none";
  EXPECT_EQ(model.GetView(5), nullptr);
}

// Unlike field views, the reader nodes do not throw when no record is reached. They return an
// empty value of their type: NaN, 0, a null string or the empty box.
TEST_F(ViewsTest, FilterReadersGiveTheListedValuesAndEmptyOnesOutsideTheList) {
  Fill(windows_);
  auto define = Define();
  CDBRelFilterFromCountExeNode_Int count(define.get());
  EXPECT_EQ(count.GetInt(&info_), 4);
  // A NaN width marks an index outside the list. Index 2 is inside but has no wall, so its width
  // is 2.5 while its height is 0.
  struct Case {
    int index;
    double width;
    int height;
  };
  const double nan = std::nan("");
  // The index 1 << 30 is far past the count, and scaled to a byte offset in 32 bits it would
  // overflow, so the index itself has to be checked against the count.
  const Case cases[] = {{0, 0.5, 300}, {1, 1.5, 250}, {2, 2.5, 0}, {3, 4.0, 300},
                        {-1, nan, 0},  {4, nan, 0},   {1 << 30, nan, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    CDBRelFilterExeNode_Double width(define.get(), Path({F(u"Window", u"Width")}), 1, new CConstExeNode_Int(k.index));
    CDBRelFilterExeNode_Int height(define.get(), Path({F(u"Window", u"WallID"), F(u"Wall", u"Height")}), 2,
                                   new CConstExeNode_Int(k.index));
    // NaN never compares equal, even to itself, so it needs its own check.
    if (std::isnan(k.width)) {
      EXPECT_TRUE(std::isnan(width.GetDouble(&info_)));
    } else {
      EXPECT_DOUBLE_EQ(width.GetDouble(&info_), k.width);
    }
    EXPECT_EQ(height.GetInt(&info_), k.height);
    CDBRelFilterExeNode_String text(define.get(), Path({F(u"Window", u"WallID"), F(u"Wall", u"ID")}), 2,
                                    new CConstExeNode_Int(k.index));
    exevo::ObjRef s = text.GetString(&info_);
    // The string is the wall's ID, so it is empty exactly where no wall is reached: at index 2 and
    // at the three indices outside the list.
    EXPECT_EQ(static_cast<bool>(s), k.height != 0);
    CDBRelFilterExeNode_Box box(define.get(), Path({F(u"Window", u"Width")}), 1, new CConstExeNode_Int(k.index));
    if (std::isnan(k.width)) {
      EXPECT_TRUE(std::isinf(box.GetBox(&info_).minPt.x)) << "the empty box";
    }
  }
  // The record's own table, a derived one for the big window.
  CDBRelFilterRecordGetTableExeNode table3(define.get(), new CConstExeNode_Int(3));
  CDBRelFilterRecordGetTableExeNode table0(define.get(), new CConstExeNode_Int(0));
  CDBRelFilterRecordGetTableExeNode table9(define.get(), new CConstExeNode_Int(9));
  EXPECT_EQ(table3.GetPointer(&info_), T(u"BigWindow"));
  EXPECT_EQ(table0.GetPointer(&info_), T(u"Window"));
  EXPECT_EQ(table9.GetPointer(&info_), nullptr);

  // The same count node now gives 0, so it must read the slot on each call and not keep the
  // earlier 4.
  Fill({});
  EXPECT_EQ(count.GetInt(&info_), 0);
  CDBRelFilterExeNode_Int first(define.get(), Path({F(u"Window", u"WallID")}), 1, new CConstExeNode_Int(0));
  EXPECT_EQ(first.GetInt(&info_), 0) << "an empty set lists nothing to read";
}

TEST_F(ViewsTest, ClonedReadersFollowTheirDefineNodeWhenItIsClonedWithThem) {
  Fill(windows_);
  auto define = Define();
  auto reader = std::make_unique<CDBRelFilterExeNode_Int>(define.get(), Path({F(u"Window", u"WallID")}), 1,
                                                          new CConstExeNode_Int(1));
  // The clone info carries what has been cloned in one pass. Cloning the define node first with
  // the same object lets the reader's clone find the new define node and point to it.
  CExeNodeCloneInfo walk;
  std::unique_ptr<CExeNode> defineCopy(define->Clone(walk));
  std::unique_ptr<CExeNode> readerCopy(reader->Clone(walk));
  auto* copy = static_cast<CDBRelFilterExeNode_Int*>(readerCopy.get());
  EXPECT_EQ(copy->Define(), defineCopy.get());
  EXPECT_NE(copy->Fields(), reader->Fields()) << "a path of its own";

  // A fresh clone info knows nothing of the earlier define clone, so this reader's clone falls
  // back to the original define node.
  CExeNodeCloneInfo alone;
  std::unique_ptr<CExeNode> lone(reader->Clone(alone));
  EXPECT_EQ(static_cast<CDBRelFilterExeNode_Int*>(lone.get())->Define(), define.get())
      << "without its define node a reader keeps the one it had";
  EXPECT_EQ(lone->GetInt(&info_), 2);
  reader.reset();  // the clones outlive their source
  // This clone still points to the original define node, so it goes first. The other copy depends
  // only on defineCopy and must still read WallID 2 from row 1.
  lone.reset();
  define.reset();
  EXPECT_EQ(copy->GetInt(&info_), 2);
}

TEST_F(ViewsTest, FieldViewNodesShareTheirPathWithTheViewTheyMake) {
  Fill(windows_);
  auto define = Define();
  CDBRelFilterExeNode_FieldView node(define.get(), Path({F(u"Window", u"WallID"), F(u"Wall", u"Height")}), 2);
  std::unique_ptr<CDBFieldView> view(node.CreateFieldView(&info_));
  EXPECT_EQ(view->Fields(), node.Fields());
  EXPECT_EQ(view->Count(), 4);
  EXPECT_EQ(view->GetInteger(3), 300);
  view.reset();
  std::unique_ptr<CDBFieldView> again(node.CreateFieldView(&info_));
  EXPECT_EQ(again->GetInteger(1), 250) << "deleting a view leaves the node's path";
}

TEST_F(ViewsTest, ThisRecordViewsListTheCurrentRecordOrThePropertyRecord) {
  info_.BeginRun(kFrame);
  Columns c = WindowColumns();
  CThisRecordExeNode_View node(kRecordSlot, c.paths, c.names, c.lengths, 2);
  // One node is used for two records in turn. Had it kept the first record, the second pass would
  // give 250 instead of 300.
  for (int i : {1, 0}) {
    RecordFreeGuard r(T(u"Window")->CreateRecordMap(windows_[i]));
    utilon::Store<CDBRecord*>(info_.GetData() + kRecordSlot, r.get());
    CDBView* view = nullptr;
    void* object = node.CreateView(&info_, view);
    ASSERT_EQ(object, view);
    EXPECT_EQ(view->RecordCount(), 1);
    EXPECT_EQ(view->Find(windows_[i]), 0);
    EXPECT_EQ(view->GetInteger(0, 1), i == 1 ? 250 : 300);
    // The view is released while the record is still mapped; the guard lets go of the record at
    // the end of this pass. The slot then holds a stale pointer until the next store replaces it.
    node.FreeView(object);
  }
  // With no current record the node still makes a view object. The pointer is only compared with
  // null afterwards, since FreeView has already released the object.
  utilon::Store<CDBRecord*>(info_.GetData() + kRecordSlot, nullptr);
  CDBView* empty = nullptr;
  node.FreeView(node.CreateView(&info_, empty));
  EXPECT_NE(empty, nullptr);

  // A property table's script has no record slot.
  CDBTable* site = T(u"Site");
  CDBField*** paths = new CDBField**[1]{Path({site->GetField(u"Level")})};
  // The unpatched offset tells the node there is no slot to read, so the record comes from the
  // property table. The names array is null as a whole, and the column is then found by its last
  // field's name, Level.
  CThisRecordExeNode_View prop(kExeUnpatchedOffset, paths, nullptr, new int32_t[1]{1}, 1);
  ASSERT_NE(site->GetPropRecord(), nullptr);
  // The value is written straight into the property record, so reading 12 through the view shows
  // that this very record is listed.
  ASSERT_TRUE(site->GetField(u"Level")->SetInteger(site->GetPropRecord(), 12));
  CDBView* view = nullptr;
  void* object = prop.CreateView(&info_, view);
  EXPECT_EQ(view->RecordCount(), 1);
  EXPECT_EQ(view->GetInteger(0, 0), 12);
  EXPECT_EQ(view->FindFieldView(u"Level"), 0);
  prop.FreeView(object);
}

// The compiler hands a relation function's used flags to whatever node is
// passed, knowing it only as an execution node.
TEST_F(ViewsTest, ViewNodesPassedAsArgumentsTakeTheUsedFlags) {
  Columns c = WindowColumns();
  std::unique_ptr<CExeNode> node(new CThisRecordExeNode_View(kRecordSlot, c.paths, c.names, c.lengths, 2));
  // The cast goes sideways from the node base to the argument interface and gives null if the node
  // does not implement it.
  auto* argument = dynamic_cast<IRelationViewArgument*>(node.get());
  ASSERT_NE(argument, nullptr);
  EXPECT_EQ(argument->FieldViewCount(), 2);
  // One flag per column, in column order: column 0 is unused and column 1 is used. The array is
  // handed over to the node.
  argument->SetUsedFieldViews(new uint8_t[2]{0, 1});
  const uint8_t* used = static_cast<CThisRecordExeNode_View*>(node.get())->UsedFieldViews();
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used[0], 0);
  EXPECT_EQ(used[1], 1);
}

TEST_F(ViewsTest, ModelNodesNameTheirViewsAndCloneKeepsNullNames) {
  Fill(windows_);
  auto define = Define();
  CDBModelExeNode node(1);  // grows past its first capacity
  const char16_t* names[] = {u"first", nullptr, u"third"};
  for (const char16_t* name : names) {
    Columns c = WindowColumns();
    // Each view node gets its own set of columns. A null name has to pass through
    // DuplicateViewName as null, because the second view is later expected to have no name.
    node.AddView(DuplicateViewName(name), new CDBRelFilterExeNode_View(define.get(), c.paths, c.names, c.lengths, 2));
  }
  ASSERT_EQ(node.GetChildCount(), 3);
  CExeNodeCloneInfo walk;
  std::unique_ptr<CExeNode> copy(node.Clone(walk));
  // Both the original and the clone must build the same model. The define node was not cloned in
  // this walk, so the clone's views read through the original one.
  for (CDBModelExeNode* m : {&node, static_cast<CDBModelExeNode*>(copy.get())}) {
    std::unique_ptr<CDBModel> model(static_cast<CDBModel*>(m->CreateModel(&info_)));
    ASSERT_EQ(model->ViewCount(), 3);
    EXPECT_EQ(model->FindView(u"first"), 0);
    EXPECT_EQ(model->FindView(u"third"), 2);
    EXPECT_EQ(model->GetView(1)->Name(), nullptr);
    EXPECT_EQ(model->GetView(2)->RecordCount(), 4);
    EXPECT_EQ(model->GetView(2)->GetInteger(1, 1), 250);
  }
}

// A host object holding its view; the creator records what it was given.
struct HostView : CDBView {
  // Stays -1 for objects made by CreateHostRecord. FreeHost's loop then runs zero times and
  // deletes a null array, so one function can free both kinds.
  int recordViews = -1;
  CDBView** records = nullptr;
};
// Counts each host object freed, nested ones included. The test resets it at the start of each
// pass.
int g_freed = 0;
// Keeps the records array, which FreeHost later deletes, so the host takes it over from the
// caller. The view is reported through the reference and the object through the return value.
void* CreateHostView(CDBView*& view, CDBView** records, CDBField***, int*, int count) {
  auto* host = new HostView;
  host->recordViews = count;
  host->records = records;
  view = host;
  return host;
}
void* CreateHostRecord(CDBView*& view) {
  auto* host = new HostView;
  view = host;
  return host;
}
// Frees the nested record hosts before the array that lists them. The object must be a HostView
// pointer passed as void*, hence the cast of each record before the recursive call.
void FreeHost(void* object) {
  auto* host = static_cast<HostView*>(object);
  for (int i = 0; i < host->recordViews; ++i) FreeHost(static_cast<HostView*>(host->records[i]));
  delete[] host->records;
  delete host;
  ++g_freed;
}

TEST_F(ViewsTest, RegisteredViewsFillTheHostsObject) {
  Fill(windows_);
  auto define = Define();
  // Runs once without record nodes and once with two, covering both an empty and a filled records
  // array.
  for (int recordNodes : {0, 2}) {
    SCOPED_TRACE(recordNodes);
    g_freed = 0;
    // The arrays have room for two entries and start out null, so with a count of 0 there are no
    // stray pointers in them.
    auto** nodes = new CThisRecordExeNode_Register*[2]();
    auto*** nodePaths = new CDBField**[2]();
    auto* nodeLengths = new int32_t[2]{1, 1};
    for (int i = 0; i < recordNodes; ++i) {
      nodes[i] = new CThisRecordExeNode_Register(CreateHostRecord, FreeHost, kRecordSlot,
                                                 new CDBField**[1]{Path({F(u"Window", u"Width")})}, nullptr,
                                                 new int32_t[1]{1}, 1);
      nodePaths[i] = Path({F(u"Window", u"Width")});
    }
    Columns c = WindowColumns();
    CDBRelFilterExeNode_RegisterDBView node(CreateHostView, FreeHost, u"Openings", define.get(), c.paths, c.names,
                                            c.lengths, 2, recordNodes, nodes, nodePaths, nodeLengths);
    CExeNodeCloneInfo walk;
    std::unique_ptr<CExeNode> copy(node.Clone(walk));
    for (auto* n : {&node, static_cast<CDBRelFilterExeNode_RegisterDBView*>(copy.get())}) {
      CDBView* view = nullptr;
      void* object = n->CreateView(&info_, view);
      auto* host = static_cast<HostView*>(object);
      EXPECT_EQ(view, static_cast<CDBView*>(host));
      EXPECT_EQ(host->recordViews, recordNodes);
      EXPECT_EQ(view->RecordCount(), 4);
      EXPECT_EQ(view->GetInteger(0, 1), 300);
      EXPECT_EQ(std::u16string(n->RegViewName()), u"Openings");
      n->FreeView(object);
    }
    // The original and the clone each create and free one host plus its records: 2 * (1 + 0) = 2
    // in the first pass and 2 * (1 + 2) = 6 in the second. A lower count would mean a leaked
    // object.
    EXPECT_EQ(g_freed, 2 * (1 + recordNodes));
  }
}

}  // namespace
