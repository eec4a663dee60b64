// The database's compiler schema with one include unit "setters" of the
// given text, installed for the life of the object: tests declare their
// test natives in it.
#pragma once

#include <string>

#include "compiler/compilerinfo.h"
#include "compiler/schema.h"
#include "scriptdb/dbschema.h"

namespace vorntest {

// Swaps itself in as the compiler schema when built and puts the displaced one back when
// destroyed, so nested objects must go in reverse order of construction. It presents a chain of
// one unit, held as text, state and compile; the compile given to SetIncludeUnit is owned here and
// freed on replacement or with the object.
class SchemaWithInclude : public qor::CDatabaseCompilerSchema {
 public:
  explicit SchemaWithInclude(std::u16string code) : code_(std::move(code)), prev_(qor::SetCompilerSchema(this)) {}
  ~SchemaWithInclude() override {
    qor::SetCompilerSchema(prev_);
    delete unit_;
  }
  SchemaWithInclude(const SchemaWithInclude&) = delete;
  SchemaWithInclude& operator=(const SchemaWithInclude&) = delete;

  // The handle is a mere token: the methods below ignore it and answer for the one unit, so it
  // must not be used as a real include.
  qor::CCompilerInclude* FirstInclude(qor::CDatabase*) override { return reinterpret_cast<qor::CCompilerInclude*>(this); }
  qor::CCompilerInclude* NextInclude(qor::CCompilerInclude*) override { return nullptr; }
  const char16_t* IncludeName(qor::CCompilerInclude*) override { return u"setters"; }
  qor::CCompilerInfo* IncludeUnit(qor::CCompilerInclude*) override { return unit_; }
  int IncludeState(qor::CCompilerInclude*) override { return state_; }
  void SetIncludeState(qor::CCompilerInclude*, int state) override { state_ = state; }
  const char16_t* MapIncludeCode(qor::CCompilerInclude*) override { return code_.c_str(); }
  void UnmapIncludeCode(qor::CCompilerInclude*) override {}
  void SetIncludeUnit(qor::CCompilerInclude*, qor::CCompilerInfo* unit) override {
    // Being given the unit already held must not free it; null drops the compile.
    if (unit != unit_) delete unit_;
    unit_ = unit;
  }

 private:
  std::u16string code_;
  qor::CCompilerSchema* prev_;
  qor::CCompilerInfo* unit_ = nullptr;
  int state_ = 0;
};

}  // namespace vorntest
