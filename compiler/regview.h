// Views, records and models that the host registers with the compiler. Each
// registration writes a short script text describing the object; scripts
// that name the object compile that text against their schema.
//
// Ownership: the compiler owns the objects; names, table names, field paths
// and callbacks stay the host's and must outlive the compiler's use of them.
// Registration runs on one thread, never during a compile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class CCompiler;
class CDBField;
class CDBModel;
class CDBTable;
class CDBView;

using RegViewCreateFunc = void* (*)(CDBView*& view, CDBView** views, CDBField*** paths, int* lengths, int count);
using RegRecordCreateFunc = void* (*)(CDBView*& view);
using RegModelCreateFunc = CDBModel* (*)();
using RegReleaseFunc = void (*)(void* object);

// The longest generated text of one registration, in UTF-16 units.
inline constexpr size_t kRegisterTextCapacity = 262144;

struct RegViewIterator {
  const char16_t* recordName;
  const char16_t* iteratorName;
  const char16_t* fieldPath;
};

class CRegisterDBView {
 public:
  const char16_t* m_Name = nullptr;
  const char16_t* m_Table = nullptr;
  std::vector<const char16_t*> m_FieldNames;
  RegViewCreateFunc m_Create = nullptr;
  RegReleaseFunc m_Release = nullptr;
  std::u16string m_Text;  // set by the End call
  int32_t m_FieldCount = 0;
  std::vector<RegViewIterator> m_Iterators;
};

// A record's layout on one table: one field path per property.
struct RegRecordLayout {
  CDBTable* table = nullptr;
  int64_t tableObjectID = -1;
  std::vector<std::vector<CDBField*>> paths;
  std::vector<int32_t> pathLengths;
  std::vector<std::u16string> entryNames;
  int32_t entryCount = 0;
};

class CRegisterRecord {
 public:
  explicit CRegisterRecord(CCompiler* compiler) : m_Compiler(compiler) {}

  const char16_t* Name() const { return m_Name; }
  const std::u16string& Text() const { return m_Text; }
  int32_t PropCount() const { return m_PropCount; }
  const std::vector<const char16_t*>& PropNames() const { return m_PropNames; }
  const CRegisterRecord* Parent() const { return m_Parent; }
  RegRecordCreateFunc Create() const { return m_Create; }
  RegReleaseFunc Release() const { return m_Release; }

  // Appends the record's field list with every path prefixed by fieldPath
  // ("fp.a.b, T(fp.c~).d"); returns the number of units written.
  int CopyProps(std::u16string& destination, std::u16string_view fieldPath) const;
  // Makes the record's layout on the table current, compiling it on first
  // use. Throws the integer 0 when the text does not compile on the table.
  void InitFields(CDBTable* table);
  const RegRecordLayout* CurrentLayout() const { return m_Current; }
  size_t CachedLayoutCount() const { return m_Layouts.size(); }

 private:
  friend class CCompiler;
  void BeginEdit(const char16_t* name, RegRecordCreateFunc create, RegReleaseFunc release);
  int AddProp(const char16_t* name, const char16_t* fieldPath);
  void AddInherited(CRegisterRecord* parent);
  void EndEdit();

  CCompiler* m_Compiler;
  const char16_t* m_Name = nullptr;
  std::vector<const char16_t*> m_PropNames;
  RegRecordCreateFunc m_Create = nullptr;
  RegReleaseFunc m_Release = nullptr;
  std::u16string m_Text;
  int32_t m_PropCount = 0;
  CRegisterRecord* m_Parent = nullptr;
  std::vector<std::unique_ptr<RegRecordLayout>> m_Layouts;
  const RegRecordLayout* m_Current = nullptr;
};

class CRegisterModel {
 public:
  const char16_t* m_Name = nullptr;
  RegModelCreateFunc m_Create = nullptr;
  std::u16string m_Text;
  int32_t m_MemberCount = 0;
};

}  // namespace qor
