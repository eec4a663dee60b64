// Relation functions: natives of the host whose parameters are registered
// views and records. The host registers each one's source text; the
// compiler never runs it, but scans it for the columns and properties it
// reads, directly through accessors or by passing its parameters on to
// other relation functions, so that a calculation calling it depends only
// on those columns.
//
// Ownership: the compiler owns every object (also those displaced by a
// later registration of the same full name, which scripts may still name);
// the registered views and records the parameters point at are the
// compiler's too. Registration and the two passes run on one thread, never
// during a compile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CCompilerInfo;
class CRegisterDBView;
class CRegisterRecord;

// One parameter of a registered view or record type ("this" for the owner).
struct VORN_API RelationFuncParam {
  std::u16string m_Name;
  CRegisterDBView* m_View = nullptr;  // one of the two is set
  CRegisterRecord* m_Record = nullptr;
  // One byte per column of the view or property of the record; 1 once the
  // function is known to read it.
  std::vector<uint8_t> m_Used;

  RelationFuncParam(std::u16string name, CRegisterDBView* view, CRegisterRecord* record);
  // The registered name of the parameter's type.
  const char16_t* TypeName() const;
  // The column (first of the name) or property (last of the name); -1 when absent.
  int32_t FindColumn(std::u16string_view name) const;
  // The column or property name at index.
  std::u16string_view ColumnName(int32_t index) const;
};

// A call of another relation function found in a body.
struct RelationFuncCall {
  class CRegisterRelationFunc* m_Callee = nullptr;
  // The calling function's parameter passed at each position; null for an
  // argument that is not a bare parameter or tracked local.
  std::vector<RelationFuncParam*> m_Args;
};

// What a view node passed to a relation function offers the compiler: its
// number of field views, and taking over (a new[] array of that many bytes)
// the flags of those the calculation depends on.
class VORN_API IRelationViewArgument {
 public:
  virtual ~IRelationViewArgument() = default;
  virtual int32_t FieldViewCount() const = 0;
  virtual void SetUsedFieldViews(uint8_t* flags) = 0;
};

class VORN_API CRegisterRelationFunc {
 public:
  CRegisterRelationFunc();
  ~CRegisterRelationFunc();
  CRegisterRelationFunc(const CRegisterRelationFunc&) = delete;
  CRegisterRelationFunc& operator=(const CRegisterRelationFunc&) = delete;

  const std::u16string& FullName() const { return m_FullName; }
  const std::u16string& ShortName() const { return m_ShortName; }
  const RelationFuncParam* Owner() const { return m_Owner; }
  // Owner first, then one entry per declared parameter (null when that
  // parameter is not of a registered type).
  size_t ParamCount() const { return m_Params.size(); }
  const RelationFuncParam* Param(size_t i) const { return m_Params[i].get(); }
  const std::vector<std::unique_ptr<RelationFuncCall>>& Calls() const { return m_Calls; }
  int32_t BuildState() const { return m_BuildState; }
  // The unit of the signature (functions without owner only).
  CCompilerInfo* SignatureUnit() const { return m_SignatureUnit.get(); }

  // Gives every view node passed to the function (walked along with the
  // parameter entries) the used flags of its parameter.
  void CheckViewArguments(CExeNode* chain) const;

 private:
  friend class CCompiler;
  friend class RelationScanner;

  std::u16string m_Text;
  int32_t m_ScanPosition = 0;
  int32_t m_BodyStart = 0;
  std::u16string m_FullName;
  std::u16string m_ShortName;
  RelationFuncParam* m_Owner = nullptr;  // also m_Params[0]
  int32_t m_BuildState = 0;              // 0 not built, 1 being built, 2 built inside a recursion, 3 built
  std::vector<std::unique_ptr<RelationFuncParam>> m_Params;
  std::vector<std::unique_ptr<RelationFuncCall>> m_Calls;
  std::unique_ptr<CCompilerInfo> m_SignatureUnit;
};

}  // namespace qor
