// Semantic values of the parser and the script type system.
//
// Every reduction returns a CNonterminalInfo (or subclass) or null. A value
// owns one execution node (possibly none) and whatever its subclass lists as
// owned; values are not copyable. Type defines describe named types, data
// types put pointer levels, array dimensions and the reference flag on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CDBField;
class CDBMacro;
class CDBTable;

enum CompilerDataType : int32_t {
  DATATYPE_VOID = 0,
  DATATYPE_BOOL = 1,
  DATATYPE_INT = 2,
  DATATYPE_INT64 = 3,
  DATATYPE_DOUBLE = 4,
  DATATYPE_STRUCT = 5,
  DATATYPE_VECTOR2D = 6,
  DATATYPE_VECTOR3D = 7,
  DATATYPE_BOX = 8,
  DATATYPE_FILEADDRESS = 9,
  DATATYPE_CURVE2D = 10,
  DATATYPE_CURVE3D = 11,
  DATATYPE_SURFACE = 12,
  DATATYPE_POLYGON = 13,
  DATATYPE_BODY = 14,
  DATATYPE_STREAM = 15,
  DATATYPE_STRING = 16,
  DATATYPE_COORDINATES3D = 17,
  DATATYPE_FIELDVIEW = 18,
  DATATYPE_VIEW = 19,
  DATATYPE_MODEL = 20,
  DATATYPE_ALIAS = 21,
  DATATYPE_REGVIEW = 22,
  DATATYPE_REGRECORD = 23,
  DATATYPE_REGMODEL = 24,
};

// Handle types hold a pointer to a reference-counted object.
inline bool IsObjectDataType(int32_t kind) { return kind >= DATATYPE_CURVE2D && kind <= DATATYPE_STRING; }
// Kinds that have members.
inline bool IsStructuredDataType(int32_t kind) {
  return (kind >= DATATYPE_STRUCT && kind <= DATATYPE_FILEADDRESS) || kind == DATATYPE_COORDINATES3D;
}

// Tags of the values the actions test most, so that the test costs no
// dynamic_cast; other values are Other.
enum class InfoKind : uint8_t { Other, Error, DataType, VarDefine, Expr, VarVisitor };

class VORN_API CNonterminalInfo {
 public:
  CNonterminalInfo() = default;
  InfoKind Kind() const { return m_InfoKind; }
  virtual ~CNonterminalInfo();
  CNonterminalInfo(const CNonterminalInfo&) = delete;
  CNonterminalInfo& operator=(const CNonterminalInfo&) = delete;

  // Deletes the node held and keeps the new one.
  void SetExeNode(CExeNode* node);
  // The node; with take the caller owns it.
  CExeNode* GetExeNode(bool take);

 protected:
  explicit CNonterminalInfo(InfoKind kind) : m_InfoKind(kind) {}

 private:
  CExeNode* m_Node = nullptr;
  InfoKind m_InfoKind = InfoKind::Other;
};

inline bool IsErrorInfo(const CNonterminalInfo* info) { return info && info->Kind() == InfoKind::Error; }

class CNonterminalInfo_Null : public CNonterminalInfo {};

class CNonterminalInfo_FuncSentence : public CNonterminalInfo {};

class CNonterminalInfo_Error : public CNonterminalInfo {
 public:
  static constexpr InfoKind kKind = InfoKind::Error;
  CNonterminalInfo_Error(int32_t position, std::u16string_view message, int32_t kind = 0)
      : CNonterminalInfo(kKind), m_Position(position), m_Message(message), m_Kind(kind) {}
  int32_t Position() const { return m_Position; }
  const std::u16string& Message() const { return m_Message; }
  // 1 for a missing library file, else 0.
  int32_t Kind() const { return m_Kind; }

 private:
  int32_t m_Position;
  std::u16string m_Message;
  int32_t m_Kind;
};

class CNonterminalInfo_Bool : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_Bool(bool value) : m_Value(value) {}
  bool Value() const { return m_Value; }

 private:
  bool m_Value;
};

class CNonterminalInfo_String : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_String(std::u16string_view text) : m_Text(text) {}
  const std::u16string& Text() const { return m_Text; }
  std::u16string TakeText() { return std::move(m_Text); }

 private:
  std::u16string m_Text;
};

class CNonterminalInfo_TypeDefine;
class CNonterminalInfo_VarDefine;

class CNonterminalInfo_DataType : public CNonterminalInfo {
 public:
  static constexpr InfoKind kKind = InfoKind::DataType;
  CNonterminalInfo_DataType(const CNonterminalInfo_TypeDefine* base, int32_t levels = 0,
                            bool reference = false)
      : CNonterminalInfo(kKind), m_Base(base), m_Levels(levels), m_Reference(reference) {}

  const CNonterminalInfo_TypeDefine* Base() const { return m_Base; }
  int32_t Levels() const { return m_Levels; }
  int32_t DimensionCount() const { return static_cast<int32_t>(m_Dimensions.size()); }
  const std::vector<int32_t>& Dimensions() const { return m_Dimensions; }
  bool IsReference() const { return m_Reference; }
  void SetReference(bool reference) { m_Reference = reference; }
  void SetLevels(int32_t levels) { m_Levels = levels; }
  void SetBase(const CNonterminalInfo_TypeDefine* base) { m_Base = base; }
  void SetFirstDimension(int32_t n) { m_Dimensions.at(0) = n; }
  // More levels than dimensions: pointer elements, or a pointer.
  bool HasPointerLevel() const { return m_Levels > DimensionCount(); }

  // Bytes of a value: 8 for a pointer, the base size for a plain value, the
  // product of the dimensions times the element size for an array.
  int32_t Size() const;
  int32_t ElementSize() const;
  // Same base and reference flag, n fewer levels, the dimensions after the
  // first n. Caller owns the result.
  CNonterminalInfo_DataType* SubType(int n) const;
  void AddDimension(int32_t n);
  // A dimension of 1 before the others, one more level.
  void WrapInArray();

 private:
  const CNonterminalInfo_TypeDefine* m_Base;
  int32_t m_Levels;
  std::vector<int32_t> m_Dimensions;
  bool m_Reference;
};

class VORN_API CNonterminalInfo_VarDefine : public CNonterminalInfo {
 public:
  static constexpr InfoKind kKind = InfoKind::VarDefine;
  // Takes ownership of type.
  CNonterminalInfo_VarDefine(std::u16string_view name, CNonterminalInfo_DataType* type);
  ~CNonterminalInfo_VarDefine() override;

  int32_t m_Level = 0;
  std::u16string m_Name;
  CNonterminalInfo_DataType* m_Type;  // owned
  bool m_IsConst = false;
  bool m_IsGlobal = false;
  int32_t m_Offset = 0;
  CExeNode* m_ConstValue = nullptr;  // owned
  CNonterminalInfo_VarDefine* m_Next = nullptr;
};

class CNonterminalInfo_TypeDefine : public CNonterminalInfo {
 public:
  // A plain, handle or registered type.
  CNonterminalInfo_TypeDefine(std::u16string_view name, CompilerDataType kind, int32_t size);
  // A structured type: lays the members out in order and computes the size.
  // Takes ownership of the members.
  CNonterminalInfo_TypeDefine(std::u16string_view name, CompilerDataType kind,
                              std::vector<CNonterminalInfo_VarDefine*> members);
  // An alias of a data type (owned).
  CNonterminalInfo_TypeDefine(std::u16string_view name, CNonterminalInfo_DataType* alias);
  ~CNonterminalInfo_TypeDefine() override;

  // First member of the name; null for kinds without members.
  const CNonterminalInfo_VarDefine* FindMember(std::u16string_view name) const;

  int32_t m_Level = 0;
  int32_t m_Size = 0;
  std::u16string m_Name;
  CompilerDataType m_Kind;
  std::vector<CNonterminalInfo_VarDefine*> m_Members;  // owned, declaration order
  CNonterminalInfo_DataType* m_Alias = nullptr;         // owned, kind alias only
  CNonterminalInfo_TypeDefine* m_Next = nullptr;
};

// One parameter of a function title; not a semantic value.
class CParamDefine {
 public:
  explicit CParamDefine(CNonterminalInfo_DataType* type) : m_Type(type) {}
  ~CParamDefine();
  CParamDefine(const CParamDefine&) = delete;
  CParamDefine& operator=(const CParamDefine&) = delete;

  CNonterminalInfo_DataType* m_Type;  // owned
  int32_t m_Offset = 0;               // negative frame offset
  bool m_IsConst = false;
  CExeNode* m_DefaultValue = nullptr;  // owned
  CParamDefine* m_Next = nullptr;
};

class CNonterminalInfo_FuncDefine : public CNonterminalInfo {
 public:
  CNonterminalInfo_FuncDefine(std::u16string_view name, CNonterminalInfo_DataType* returnType);
  ~CNonterminalInfo_FuncDefine() override;

  int32_t m_Level = 0;
  std::u16string m_Name;
  CNonterminalInfo_DataType* m_ReturnType;  // owned
  bool m_IsConst = false;
  bool m_Reserved = false;
  bool m_IsDynamic = false;
  int32_t m_Kind = 0;  // 0 script function, 2 imported native
  int32_t m_ParamCount = 0;
  CParamDefine* m_Params = nullptr;  // owned, last parameter first
  bool m_HasBody = false;
  int32_t m_ReturnSlot = -16;
  void* m_Entry = nullptr;               // the body node or the native entry point
  CExeNode* m_PendingCalls = nullptr;    // call nodes made before the body; not owned
  CNonterminalInfo_FuncDefine* m_Next = nullptr;
};

class CNonterminalInfo_ViewDefine : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_ViewDefine(std::u16string_view name) : m_Name(name) {}
  std::u16string m_Name;
  CDBTable* m_Table = nullptr;  // the table whose records the view lists
  CNonterminalInfo_ViewDefine* m_Next = nullptr;
};

class CNonterminalInfo_ModelDefine : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_ModelDefine(std::u16string_view name) : m_Name(name) {}
  std::u16string m_Name;
  CNonterminalInfo_ModelDefine* m_Next = nullptr;
};

// A list of field-path entries; each entry owns a run of the flat field array.
class CNonterminalInfo_ViewFieldList : public CNonterminalInfo {
 public:
  using FieldPath = CDBField*;  // not owned by the list
  // Appends an entry with no fields; name may be empty (no name written).
  void AddEntry(std::u16string_view name, bool hasName);
  // Appends a path to the last entry (an entry is added when there is none).
  void AddField(FieldPath path);
  int32_t EntryCount() const { return static_cast<int32_t>(m_EntryCounts.size()); }
  const std::vector<FieldPath>& Fields() const { return m_Fields; }
  const std::vector<int32_t>& EntryCounts() const { return m_EntryCounts; }
  const std::vector<std::u16string>& EntryNames() const { return m_EntryNames; }
  const std::vector<bool>& EntryHasName() const { return m_EntryHasName; }
  // Entry i's fields, in order, one vector per entry.
  std::vector<std::vector<FieldPath>> SplitFields() const;

 private:
  std::vector<FieldPath> m_Fields;
  std::vector<int32_t> m_EntryCounts;
  std::vector<std::u16string> m_EntryNames;
  std::vector<bool> m_EntryHasName;
};

class CNonterminalInfo_Expr : public CNonterminalInfo {
 public:
  static constexpr InfoKind kKind = InfoKind::Expr;
  explicit CNonterminalInfo_Expr(CNonterminalInfo_DataType* type = nullptr) : CNonterminalInfo(kKind), m_Type(type) {}
  ~CNonterminalInfo_Expr() override;
  // Deletes the held type and keeps the new one.
  void SetDataType(CNonterminalInfo_DataType* type);
  CNonterminalInfo_DataType* DataType() const { return m_Type; }
  bool m_ReadOnly = false;

 private:
  CNonterminalInfo_DataType* m_Type;
};

class CNonterminalInfo_ExprList : public CNonterminalInfo {
 public:
  ~CNonterminalInfo_ExprList() override;
  // Takes ownership.
  void Add(CNonterminalInfo* value) { m_Items.push_back(value); }
  int32_t Count() const { return static_cast<int32_t>(m_Items.size()); }
  CNonterminalInfo* Item(int i) const { return m_Items[static_cast<size_t>(i)]; }

 private:
  std::vector<CNonterminalInfo*> m_Items;
};

class CNonterminalInfo_FieldVisitor : public CNonterminalInfo {
 public:
  void AddField(CDBField* field) { m_Path.push_back(field); }
  const std::vector<CDBField*>& Path() const { return m_Path; }
  bool m_AllowMacro = false;
  CDBMacro* m_Macro = nullptr;
  CDBTable* m_StartTable = nullptr;  // the table of the path's first field

 private:
  std::vector<CDBField*> m_Path;
};

class CNonterminalInfo_ViewFieldVisitor : public CNonterminalInfo_FieldVisitor {
 public:
  const CNonterminalInfo_ViewDefine* m_View = nullptr;
};

class CNonterminalInfo_RecordVisitor : public CNonterminalInfo {
 public:
  CNonterminalInfo_RecordVisitor(CDBTable* table, CNonterminalInfo_FieldVisitor* visitor)
      : m_Table(table), m_Visitor(visitor) {}
  ~CNonterminalInfo_RecordVisitor() override;
  CDBTable* m_Table;
  CNonterminalInfo_FieldVisitor* m_Visitor;  // owned
};

class CNonterminalInfo_CallFunction : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_CallFunction(CNonterminalInfo_DataType* returnType) : m_ReturnType(returnType) {}
  ~CNonterminalInfo_CallFunction() override;
  void SetDataType(CNonterminalInfo_DataType* type);
  CNonterminalInfo_DataType* DataType() const { return m_ReturnType; }

 private:
  CNonterminalInfo_DataType* m_ReturnType;
};

class CNonterminalInfo_ViewTitle : public CNonterminalInfo {
 public:
  explicit CNonterminalInfo_ViewTitle(const CNonterminalInfo_ViewDefine* view) : m_View(view) {}
  const CNonterminalInfo_ViewDefine* m_View;  // not owned
};

class CNonterminalInfo_VarVisitor : public CNonterminalInfo {
 public:
  static constexpr InfoKind kKind = InfoKind::VarVisitor;
  explicit CNonterminalInfo_VarVisitor(CNonterminalInfo_DataType* type) : CNonterminalInfo(kKind), m_Type(type) {}
  ~CNonterminalInfo_VarVisitor() override;
  void SetDataType(CNonterminalInfo_DataType* type);
  CNonterminalInfo_DataType* DataType() const { return m_Type; }
  bool m_ReadOnly = false;
  CExeNode* m_ConstValue = nullptr;  // owned

 private:
  CNonterminalInfo_DataType* m_Type;
};

}  // namespace qor
