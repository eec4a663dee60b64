/*
 * Takes a test database through creation, closing, simulated process death and reopening on one
 * set of paths, and builds its schema. Each opening closes the old database before a new object
 * takes the files, so table and field pointers obtained earlier must be looked up again by name.
 * The schema builder writes traits directly into a field's stored record inside an atom and marks
 * a reopen as pending; a later derived table or the final Build() carries it out.
 */
#include "tests/testutil/dbfixture.h"

#include <stdexcept>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/text.h"
#include "table/table.h"

namespace vorntest {

namespace {

std::string Narrow(const std::u16string& text) { return os::Utf16ToUtf8Lossy(text); }

}  // namespace

// Initialisation follows the declaration order in the class: dir_ must exist before log_ and
// files_ take paths from it. Destruction runs in reverse, so the folder goes last.
DbFixture::DbFixture(DbOptions options)
    : options_(std::move(options)),
      log_(dir_),
      files_(options_.folder.empty() ? dir_.wpath() : options_.folder) {
  db_ = NewDatabase();
  if (!NewFiles(*db_, files_)) throw std::runtime_error("database files not made");
}

DbFixture::~DbFixture() { Close(); }

std::unique_ptr<qor::CDatabase> DbFixture::NewDatabase() const {
  return std::make_unique<qor::CDatabase>(256, options_.relationships, options_.recordCache);
}

void DbFixture::Close() {
  if (db_ != nullptr) db_->Close();
  db_.reset();
}

void DbFixture::Abandon() {
  if (db_ != nullptr) db_->CloseFileHandle();
  db_.reset();
}

void DbFixture::Open() {
  // The old object must release the files before a new one opens the same paths. Close() accepts a
  // null db_, so this also works after Abandon() or an earlier Close().
  Close();
  db_ = NewDatabase();
  if (!OpenFiles(*db_, files_)) throw std::runtime_error("database files not opened");
}

void DbFixture::OpenReadOnly() {
  Close();
  db_ = NewDatabase();
  // The first false leaves out the temporary file: OpenFiles then passes null for both of its
  // paths.
  if (!OpenFiles(*db_, files_, false, FILEMODE_READONLY)) {
    throw std::runtime_error("database files not opened read-only");
  }
}

void DbFixture::Reopen() { Open(); }

FieldTraits ForeignKeyTo(const std::u16string& mainTable) {
  FieldTraits t;
  t.mainTable = mainTable;
  return t;
}

SchemaBuilder& SchemaBuilder::Table(const std::u16string& name) { return Start(name, nullptr); }

SchemaBuilder& SchemaBuilder::Derived(const std::u16string& name, const std::u16string& parent) {
  // The new table copies its parent's stored fields; the parent's object
  // must agree with them first.
  ReopenIfPending();
  // The parent is looked up only after the reopen, which would invalidate a pointer taken before
  // it. The vorntest:: prefix is needed because the member Table() hides the free function.
  return Start(name, vorntest::Table(db_, parent));
}

SchemaBuilder& SchemaBuilder::Start(const std::u16string& name, qor::CDBTable* parent) {
  if (db_->AddTable(name.c_str(), qor::TABLETYPE_NORMAL, parent) < 0) {
    throw std::runtime_error("table " + Narrow(name) + " not added");
  }
  table_ = name;
  endsWithScript_ = false;
  return *this;
}

qor::CDBTable* SchemaBuilder::Current() const {
  if (table_.empty()) throw std::logic_error("a field before any table");
  return vorntest::Table(db_, table_);
}

SchemaBuilder& SchemaBuilder::Add(const std::u16string& name, qor::FieldType type,
                                  const FieldTraits& traits) {
  // A script slot widens the cell after its offset is fixed: a field behind
  // it would overlap the slot.
  if (endsWithScript_) throw std::logic_error("a script field must be the last of its table");
  qor::CDBTable* table = Current();
  const int index = table->AddField(name.c_str(), type);
  if (index < 0) throw std::runtime_error("field " + Narrow(name) + " not added");
  // A field without traits needs no edit of its stored record, so it causes no reopen.
  if (traits.flags == 0 && traits.mainTable.empty()) return *this;

  FileAddress main = kNullFileAddress;
  // The main table is resolved before the atom begins, so an unknown name throws without leaving
  // an atom open.
  if (!traits.mainTable.empty()) main = vorntest::Table(db_, traits.mainTable)->DescriptorAddress();
  db_->BeginAtom();
  qor::CDBField* field = table->GetField(index);
  qor::FieldStru* s = field->GetFieldStru();
  if (traits.flags & Unique) {
    s->isIndex = 1;
    s->isDuplicate = 0;
  }
  if (traits.flags & PrimaryKey) {
    s->kind = qor::FIELDKIND_PRIMARYKEY;
    s->isDuplicate = 0;
  }
  if (traits.flags & ScriptField) {
    s->isScriptField = 1;
    s->width += qor::kScriptSlotSize;
    endsWithScript_ = true;
  }
  // This comes last so that a foreign key wins over the other traits: Unique combined with a main
  // table ends with isIndex 1 but isDuplicate 1.
  if (!traits.mainTable.empty()) {
    s->kind = qor::FIELDKIND_FOREIGNKEY;
    s->mainTable = main;
    s->isDuplicate = 1;
  }
  field->SetDataChanged();
  db_->EndAtom();
  pending_ = true;
  return *this;
}

void SchemaBuilder::ReopenIfPending() {
  if (!pending_) return;
  db_.Reopen();
  pending_ = false;
}

void SchemaBuilder::Build() { ReopenIfPending(); }

qor::CDBTable* Table(const DbFixture& db, const std::u16string& table) {
  // Index 0 is a valid table, so only a negative result means the name was not found.
  qor::CDBTable* t = db->FindTable(table.c_str()) >= 0 ? db->GetTable(table.c_str()) : nullptr;
  if (t == nullptr) throw std::invalid_argument("no table " + Narrow(table));
  return t;
}

qor::CDBField* Field(const DbFixture& db, const std::u16string& table, const std::u16string& field) {
  qor::CDBTable* t = Table(db, table);
  const int index = t->FindField(field.c_str());
  qor::CDBField* f = index >= 0 ? t->GetField(index) : nullptr;
  if (f == nullptr) throw std::invalid_argument("no field " + Narrow(table) + "." + Narrow(field));
  return f;
}

}  // namespace vorntest
