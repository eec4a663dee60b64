// A database on new files for one test, closed and opened again on the same
// paths by Reopen(), with the error report log captured in its folder; and
// a builder of the few tables and fields a test uses, read back by name.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/os/text.h"
#include "platform/utilon/errorreportlog.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace qor {
class CDBField;
class CDBTable;
}  // namespace qor

namespace vorntest {

// The four paths of a database with a temporary file.
struct DbFiles {
  explicit DbFiles(const std::u16string& dir, const std::u16string& stem = u"model")
      : path(dir + u"/" + stem + u".vrd"),
        protection(dir + u"/" + stem + u".vrp"),
        temp(dir + u"/" + stem + u".tmp"),
        tempProtection(dir + u"/" + stem + u".tmpp") {}
  std::u16string path, protection, temp, tempProtection;
};

inline bool OpenFiles(qor::CDatabase& db, const DbFiles& f, bool withTemp = true,
                      EnFileMode mode = FILEMODE_NORMAL, bool useMainOnMismatch = false) {
  return db.Open(f.path.c_str(), f.protection.c_str(), mode, false, false,
                 withTemp ? f.temp.c_str() : nullptr, false, useMainOnMismatch,
                 withTemp ? f.tempProtection.c_str() : nullptr);
}

inline bool NewFiles(qor::CDatabase& db, const DbFiles& f, bool withTemp = true) {
  return db.New(f.path.c_str(), f.protection.c_str(), withTemp ? f.temp.c_str() : nullptr,
                withTemp ? f.tempProtection.c_str() : nullptr, 0);
}

// Sends the error report log to a file of its own for one test.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : path_(dir.file("errors.log")) {
    CErrorReportLog::GetInstance()->SetLogFilePath(Widen(path_));
  }
  ~LogCapture() { CErrorReportLog::GetInstance()->SetLogFilePath(u""); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Has(const std::u16string& message) const {
    return Text().find(os::Utf16ToUtf8Lossy(message)) != std::string::npos;
  }
  int CountOf(const std::u16string& message) const {
    const std::string text = Text();
    const std::string needle = os::Utf16ToUtf8Lossy(message);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// DbOptions().RecordCache(true).Folder(u"/db"): what differs from a plain
// database with relationships and a temporary file in a folder of its own.
struct DbOptions {
  DbOptions& RecordCache(bool on = true) { recordCache = on; return *this; }
  DbOptions& Relationships(bool on) { relationships = on; return *this; }
  DbOptions& Folder(std::u16string path) { folder = std::move(path); return *this; }

  bool recordCache = false;
  bool relationships = true;
  std::u16string folder;  // empty: the fixture's own temporary folder
};

// Makes the database in its constructor; a failed New, Open or Reopen throws,
// which fails the test.
class DbFixture {
 public:
  explicit DbFixture(DbOptions options = {});
  ~DbFixture();
  DbFixture(const DbFixture&) = delete;
  DbFixture& operator=(const DbFixture&) = delete;

  qor::CDatabase* get() const { return db_.get(); }
  qor::CDatabase* operator->() const { return db_.get(); }
  qor::CDatabase& operator*() const { return *db_; }
  const LogCapture& Log() const { return log_; }

  // Closes the database and opens its files again in a new database object:
  // every table, field and record handle of the old one is gone.
  void Reopen();
  void Close();
  void Open();
  // Opens the main file alone, read-only.
  void OpenReadOnly();
  // Drops the database with only its file handles closed, as a dead process
  // leaves the files; Open() afterwards sees what reached them.
  void Abandon();

 private:
  std::unique_ptr<qor::CDatabase> NewDatabase() const;

  DbOptions options_;
  TempDir dir_;
  LogCapture log_;
  DbFiles files_;
  std::unique_ptr<qor::CDatabase> db_;
};

// What a field is besides its type.
enum FieldTrait : unsigned {
  Unique = 1,        // an index without duplicates
  PrimaryKey = 2,
  ScriptField = 4,   // a cell with a script slot; the last field of its table
};

struct FieldTraits {
  FieldTraits(unsigned traits = 0) : flags(traits) {}
  unsigned flags;
  std::u16string mainTable;   // a foreign key into this table
};
FieldTraits ForeignKeyTo(const std::u16string& mainTable);

// Adds tables and fields in the order written; a failed step throws.
//   SchemaBuilder(db).Table(u"T").Int(u"a", Unique).Double(u"d").Build();
// Keys link and cell widths settle when the file is read, so the builder
// reopens the database before a derived table and in Build() whenever a
// field got traits since the last reopen.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(DbFixture& db) : db_(db) {}

  SchemaBuilder& Table(const std::u16string& name);
  SchemaBuilder& Derived(const std::u16string& name, const std::u16string& parent);

  SchemaBuilder& Add(const std::u16string& name, qor::FieldType type,
                     const FieldTraits& traits = {});
  SchemaBuilder& Int(const std::u16string& n, const FieldTraits& t = {}) {
    return Add(n, qor::FIELDTYPE_INT, t);
  }
  SchemaBuilder& Int64(const std::u16string& n, const FieldTraits& t = {}) {
    return Add(n, qor::FIELDTYPE_INT64, t);
  }
  SchemaBuilder& Double(const std::u16string& n, const FieldTraits& t = {}) {
    return Add(n, qor::FIELDTYPE_DOUBLE, t);
  }
  SchemaBuilder& Bool(const std::u16string& n) { return Add(n, qor::FIELDTYPE_BOOL); }
  SchemaBuilder& Vector2d(const std::u16string& n) { return Add(n, qor::FIELDTYPE_VECTOR2D); }
  SchemaBuilder& Box(const std::u16string& n) { return Add(n, qor::FIELDTYPE_BOX); }
  SchemaBuilder& FileAddressField(const std::u16string& n) { return Add(n, qor::FIELDTYPE_FILEADDRESS); }
  SchemaBuilder& Stream(const std::u16string& n) { return Add(n, qor::FIELDTYPE_STREAM); }
  SchemaBuilder& Coord3d(const std::u16string& n) { return Add(n, qor::FIELDTYPE_COORD3D); }

  void Build();

 private:
  SchemaBuilder& Start(const std::u16string& name, qor::CDBTable* parent);
  void ReopenIfPending();
  qor::CDBTable* Current() const;

  DbFixture& db_;
  std::u16string table_;
  bool endsWithScript_ = false;
  bool pending_ = false;
};

// A table or field by name; throws when there is none.
qor::CDBTable* Table(const DbFixture& db, const std::u16string& table);
qor::CDBField* Field(const DbFixture& db, const std::u16string& table, const std::u16string& field);

}  // namespace vorntest
