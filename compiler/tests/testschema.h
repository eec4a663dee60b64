// A small in-memory schema for the compiler tests: tables with fields and
// macros, filter managers and include units, handed to the compiler as the
// opaque database types.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/schema.h"

namespace qor::testing {

// The address of a table is its handle, so it must not move while a schema uses it. TableDatabase
// follows the database pointer without a null check; AddTable fills that in, a table built by hand
// starts with null.
struct FakeTable {
  std::u16string name;
  std::map<std::u16string, int> fields;
  // A value of -1 means there is none, the same answer FindField gives for an unknown name.
  int recordNoField = -1;
  bool property = false;
  // FindMacro climbs these links until it meets null, so they must not form a cycle.
  FakeTable* parent = nullptr;
  std::map<std::u16string, int> macros;  // name -> a tag whose address stands for the macro
  int64_t objectID = 1;
  struct FakeDatabase* database = nullptr;
};

struct FakeInclude {
  std::u16string name;
  std::u16string code;
  // Owned by the include: the destructor deletes it, so an include must not be copied and no one
  // else may delete the unit.
  CCompilerInfo* unit = nullptr;
  int state = 0;
  // Maps minus unmaps so far; 0 means that each mapping of the code was released.
  int maps = 0;
  ~FakeInclude() { delete unit; }
};

struct FakeDatabase {
  std::vector<std::unique_ptr<FakeTable>> tables;
  std::map<std::u16string, int> filterManagers;
  std::vector<std::unique_ptr<FakeInclude>> includes;

  // The returned pointer stays valid when later calls grow the vector, because only the unique_ptr
  // moves and not the table. The database keeps ownership.
  FakeTable* AddTable(const std::u16string& name) {
    tables.push_back(std::make_unique<FakeTable>());
    tables.back()->name = name;
    tables.back()->database = this;
    return tables.back().get();
  }
  FakeInclude* AddInclude(const std::u16string& name, const std::u16string& code) {
    includes.push_back(std::make_unique<FakeInclude>());
    includes.back()->name = name;
    includes.back()->code = code;
    return includes.back().get();
  }
  CDatabase* db() { return reinterpret_cast<CDatabase*>(this); }
};

inline CDBTable* T(FakeTable* t) { return reinterpret_cast<CDBTable*>(t); }

class FakeSchema : public CCompilerSchema {
 public:
  // Installs itself and keeps what SetCompilerSchema returns for the destructor to put back, so
  // nested schemas must end in reverse order of creation.
  FakeSchema() : prev_(SetCompilerSchema(this)) {}
  ~FakeSchema() override { SetCompilerSchema(prev_); }

  static FakeTable* Table(CDBTable* t) { return reinterpret_cast<FakeTable*>(t); }
  static FakeDatabase* Db(CDatabase* d) { return reinterpret_cast<FakeDatabase*>(d); }
  FakeInclude* Inc(CCompilerInclude* i) { return reinterpret_cast<FakeInclude*>(i); }

  int FindField(CDBTable* table, const char16_t* name) override {
    auto& f = Table(table)->fields;
    auto it = f.find(name);
    return it == f.end() ? -1 : it->second;
  }
  int RecordNoFieldIndex(CDBTable* table) override { return Table(table)->recordNoField; }
  // The handle is the position in insertion order: with tables A and B, B gives 1. Of two tables
  // with the same name the first wins, and no match gives -1.
  int FindTable(CDatabase* database, const char16_t* name) override {
    auto& ts = Db(database)->tables;
    for (size_t i = 0; i < ts.size(); ++i) {
      if (ts[i]->name == name) return static_cast<int>(i);
    }
    return -1;
  }
  CDBMacro* FindMacro(CDBTable* table, const char16_t* name) override {
    // The table's own macros come before those of its parents, so a child can hide a parent's
    // macro of the same name.
    for (FakeTable* t = Table(table); t; t = t->parent) {
      auto it = t->macros.find(name);
      // Map nodes keep their address when other macros are added, so the handle lasts until this
      // entry is erased.
      if (it != t->macros.end()) return reinterpret_cast<CDBMacro*>(&t->macros.at(name));
    }
    return nullptr;
  }
  int FindFilterManager(CDatabase* database, const char16_t* name) override {
    auto& m = Db(database)->filterManagers;
    auto it = m.find(name);
    return it == m.end() ? -1 : it->second;
  }
  bool IsPropertyTable(CDBTable* table) override { return Table(table)->property; }
  CDatabase* TableDatabase(CDBTable* table) override { return Table(table)->database->db(); }
  int64_t TableObjectID(CDBTable* table) override { return Table(table)->objectID; }

  CCompilerInclude* FirstInclude(CDatabase* database) override {
    auto& v = Db(database)->includes;
    // Remembers the database for NextInclude, which receives only an include. One walk must finish
    // before a walk over another database begins.
    current_ = Db(database);
    return v.empty() ? nullptr : reinterpret_cast<CCompilerInclude*>(v.front().get());
  }
  CCompilerInclude* NextInclude(CCompilerInclude* include) override {
    for (FakeDatabase* d : {current_}) {
      // Stops one short of the end, so the last include falls through to null, as does one from
      // another database. With three includes, i reaches 1 and entry 2 is the last returned.
      for (size_t i = 0; i + 1 < d->includes.size(); ++i) {
        if (d->includes[i].get() == Inc(include)) return reinterpret_cast<CCompilerInclude*>(d->includes[i + 1].get());
      }
    }
    return nullptr;
  }
  const char16_t* IncludeName(CCompilerInclude* include) override { return Inc(include)->name.c_str(); }
  CCompilerInfo* IncludeUnit(CCompilerInclude* include) override { return Inc(include)->unit; }
  int IncludeState(CCompilerInclude* include) override { return Inc(include)->state; }
  void SetIncludeState(CCompilerInclude* include, int state) override { Inc(include)->state = state; }
  const char16_t* MapIncludeCode(CCompilerInclude* include) override {
    ++Inc(include)->maps;
    return Inc(include)->code.c_str();
  }
  void UnmapIncludeCode(CCompilerInclude* include) override { --Inc(include)->maps; }
  void SetIncludeUnit(CCompilerInclude* include, CCompilerInfo* unit) override {
    // The comparison lets a caller set the same unit again without deleting it; a different unit,
    // or null, frees the old one.
    if (Inc(include)->unit != unit) delete Inc(include)->unit;
    Inc(include)->unit = unit;
  }

 private:
  CCompilerSchema* prev_;
  FakeDatabase* current_ = nullptr;
};

}  // namespace qor::testing
