// The script compiler: lexer tables, syntax items, the LALR(1) parse table
// with its cache file, the built-in script types, the libraries loaded by
// pragmas and the host's registries. Compile turns one UTF-16 text into a
// compilation unit by the table-driven parse loop; the meaning of each
// construct comes from the reduce actions of the syntax items.
//
// Thread use: compiles and registrations come from one thread at a time; the
// compiler takes no locks. The tables are fixed after construction.
#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/nonterminalinfo.h"
#include "compiler/parsetable.h"
#include "compiler/regview.h"
#include "compiler/relfunc.h"
#include "compiler/tokens.h"
#include "vorn/vornexport.h"

namespace qor {

class CCompilerInfo;
class CCompilerStackData;
class CDatabase;
class CDBField;
class CDBFieldCalculator;
class CDBTable;
class CLibrary;
class CSyntaxItem;

using CalculatorCreateFunc = CDBFieldCalculator* (*)(CDBField* field, int64_t id);

struct SeparatorPair {
  char16_t second;
  int32_t token;
};

struct SeparatorItem {
  char16_t first;
  int32_t token;  // one-character form, 0 when only two-character forms exist
  std::vector<SeparatorPair> pairs;  // newest first
};

struct KeywordItem {
  const char16_t* text;  // the registration's literal, not copied
  int32_t token;
};

class VORN_API CCompiler {
 public:
  // The cache file "DBCAysTable.wat" in the host executable's folder.
  CCompiler();
  // The cache file at the given path.
  explicit CCompiler(std::u16string_view tablePath);
  virtual ~CCompiler();
  CCompiler(const CCompiler&) = delete;
  CCompiler& operator=(const CCompiler&) = delete;

  static constexpr int m_Version = 1;

  // Compiles a NUL-terminated text from the given start symbol. Always a new
  // unit, owned by the caller; its semantic value is the program's value or
  // a CNonterminalInfo_Error. Database, table and field may be null.
  CCompilerInfo* Compile(const char16_t* text, CDatabase* database, CDBTable* table, CDBField* field,
                         CompilerToken start);
  // A successful Compile ends by fusing the unit's trees (exevo::FuseTree);
  // tests switch it off to look at the trees as the actions built them.
  void SetFuseTrees(bool fuse) { m_FuseTrees = fuse; }
  bool FuseTrees() const { return m_FuseTrees; }

  // True when the text holds only blanks and comments.
  bool IsEmpty(const char16_t* text);

  // The lexer: scans the token at position into token (releasing what it
  // held) and moves position past it. unit may be null.
  void NextToken(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token);
  static int CalcKeywordIndex(const char16_t* text, int length);
  bool FindKeyword(const char16_t* text, int length, int32_t& token) const;
  // A copy of text[start, start + count); a negative start is an internal error.
  static std::u16string GetWord(const char16_t* text, int start, int count);
  void RegisterSeparator(const char16_t* text, int32_t token);
  void RegisterKeywordItem(const char16_t* text, int32_t token);

  // Syntax items and the parse table.
  void RegisterSyntaxItem(CSyntaxItem* item);  // takes ownership
  // The item of a nonterminal; null outside 123..195.
  CSyntaxItem* FindSyntaxItem(int nonterminal) const;
  // True when the cache file at path holds exactly the table in use (the
  // grammar's); the table in use never changes.
  bool LoadCAysTable(std::u16string_view path);
  void BuildCAysTable();
  void SaveCAysTable(std::u16string_view path);
  int32_t StateCount() const { return m_StateCount; }
  const CAysTable& Table() const { return m_CAysTable; }
  // Whether construction found the grammar's table in the cache file.
  bool TableLoadedFromFile() const { return m_TableLoaded; }
  const std::u16string& TablePath() const { return m_TablePath; }

  // Built-in types.
  const CNonterminalInfo_TypeDefine* BuiltinType(CompilerDataType kind) const;
  const CNonterminalInfo_TypeDefine* VoidTypeDefine() const { return m_Void; }
  const CNonterminalInfo_TypeDefine* IntTypeDefine() const { return m_Int; }
  const CNonterminalInfo_TypeDefine* Int64TypeDefine() const { return m_Int64; }
  const CNonterminalInfo_TypeDefine* DoubleTypeDefine() const { return m_Double; }
  const CNonterminalInfo_TypeDefine* BoolTypeDefine() const { return m_Bool; }
  const CNonterminalInfo_TypeDefine* Vector2dTypeDefine() const { return m_Vector2d; }
  const CNonterminalInfo_TypeDefine* Vector3dTypeDefine() const { return m_Vector3d; }
  const CNonterminalInfo_TypeDefine* Coord3dTypeDefine() const { return m_Coord3d; }
  const CNonterminalInfo_TypeDefine* BoxTypeDefine() const { return m_Box; }
  const CNonterminalInfo_TypeDefine* FileAddressTypeDefine() const { return m_FileAddress; }
  const CNonterminalInfo_TypeDefine* Curve2dTypeDefine() const { return m_Curve2d; }
  const CNonterminalInfo_TypeDefine* Curve3dTypeDefine() const { return m_Curve3d; }
  const CNonterminalInfo_TypeDefine* SurfaceTypeDefine() const { return m_Surface; }
  const CNonterminalInfo_TypeDefine* PolygonTypeDefine() const { return m_Polygon; }
  const CNonterminalInfo_TypeDefine* BodyTypeDefine() const { return m_Body; }
  const CNonterminalInfo_TypeDefine* StringTypeDefine() const { return m_String; }
  const CNonterminalInfo_TypeDefine* StreamTypeDefine() const { return m_Stream; }
  const CNonterminalInfo_TypeDefine* FieldViewTypeDefine() const { return m_FieldView; }
  const CNonterminalInfo_TypeDefine* ViewTypeDefine() const { return m_View; }
  const CNonterminalInfo_TypeDefine* ModelTypeDefine() const { return m_Model; }

  // Native functions: the key is the caller's text, which must outlive the entry.
  void RegisterFunc(const char16_t* name, void* entry);
  void* FindRegFunc(std::u16string_view name) const;
  size_t RegFuncCount() const { return m_RegFuncs.size(); }
  // Entry point of the name in every library loaded so far, newest first.
  void* FindProcAddress(std::u16string_view name) const;
  // Takes ownership; the newest library is searched first.
  void AddLibrary(CLibrary* library);
  // Library pragmas load only files whose real path lies in a folder the
  // host approved (none by default); false when the folder does not exist.
  bool AllowLibraryFolder(const char16_t* path);
  // The library a pragma names, loaded on first use and kept for later
  // pragmas; null with message "库文件不存在" or "库文件不允许加载".
  CLibrary* LoadScriptLibrary(std::u16string_view name, const char16_t*& message);
  const CLibrary* FirstLibrary() const { return m_Libraries.empty() ? nullptr : m_Libraries.front().get(); }

  // Field-calculator factories.
  bool RegisterCalculatorCreateFunc(const char16_t* name, CalculatorCreateFunc factory);
  CalculatorCreateFunc FindCalculatorCreateFuncs(const char16_t* name) const;
  CalculatorCreateFunc UnRegisterCalculatorCreateFunc(const char16_t* name);

  // Registered views, records and models (names and texts stay the host's).
  void BeginRegisterView(const char16_t* name, const char16_t* table, const char16_t* filter,
                         RegViewCreateFunc create, RegReleaseFunc release);
  int RegisterViewProp(const char16_t* name, const char16_t* fieldPath);
  int RegisterViewIterator(const char16_t* recordName, const char16_t* iteratorName, const char16_t* fieldPath);
  void EndRegisterView();
  CRegisterDBView* FindRegView(std::u16string_view name) const;

  void BeginRegisterRecord(const char16_t* name, RegRecordCreateFunc create, RegReleaseFunc release);
  int RegisterRecordProp(const char16_t* name, const char16_t* fieldPath);
  // Throws the narrow text "非法的继承" (after a message) when the parent is unknown.
  void RegisterRecordInherited(const char16_t* parentName);
  void EndRegisterRecord();
  CRegisterRecord* FindRegRecord(std::u16string_view name) const;

  void BeginRegisterModel(const char16_t* name, RegModelCreateFunc create);
  int RegisterModelProp(const char16_t* memberName);
  void EndRegisterModel();
  CRegisterModel* FindRegModel(std::u16string_view name) const;

  // Relation functions: register each text (after the views and records it
  // names), then scan every body and propagate the used flags along calls.
  // A malformed signature shows a message and throws the narrow text
  // "非法的注册函数语法"; the function is not registered then.
  void RegisterRelationFunction(const char16_t* text);
  CRegisterRelationFunc* FindRelationFunc(std::u16string_view fullName) const;
  void CompileAllRelationFunctions();
  void BuildRelationFunctionRelations();

 private:
  void CompileRelationFunction(CRegisterRelationFunc* f);
  void RegisterChildRelationFunction(CRegisterRelationFunc* f);
  void BuildRelationFunctionRelation(CRegisterRelationFunc* f);
  void Initialize(std::u16string_view tablePath);
  void FuseUnit(CCompilerInfo& unit);
  void RegisterKeywords();
  void RegisterSeparators();
  void RegisterSyntaxItems();
  void CreateBuiltinTypes();
  CNonterminalInfo_TypeDefine* CreateVector2dTypeDefine();
  CNonterminalInfo_TypeDefine* CreateVector3dTypeDefine();
  CNonterminalInfo_TypeDefine* CreateCoord3dTypeDefine();
  CNonterminalInfo_TypeDefine* CreateBoxTypeDefine();
  CNonterminalInfo_TypeDefine* CreateFileAddressTypeDefine();
  void Scan(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token,
            bool tildeLookAhead);
  bool LookThroughTilde(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token);
  void ScanNumber(const char16_t* text, int& position, CCompilerStackData& token);
  void ScanName(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token);
  void ScanChar(const char16_t* text, int& position, CCompilerStackData& token);
  void ScanString(const char16_t* text, int& position, CCompilerStackData& token);
  void ScanSeparator(const char16_t* text, int& position, CCompilerStackData& token);

  std::array<std::unique_ptr<SeparatorItem>, 256> m_Separators;
  std::array<std::forward_list<KeywordItem>, 255> m_KeywordBuckets;
  std::array<std::unique_ptr<CSyntaxItem>, kNonterminalCount> m_SyntaxItems;
  // Production lengths of each item, read once when it is registered.
  std::array<std::vector<int>, kNonterminalCount> m_ProductionLengths;
  CAysTable m_CAysTable;
  int32_t m_StateCount = 0;
  bool m_TableLoaded = false;
  bool m_FuseTrees = true;
  std::u16string m_TablePath;

  std::vector<std::unique_ptr<CNonterminalInfo_TypeDefine>> m_BuiltinTypes;
  const CNonterminalInfo_TypeDefine *m_Void = nullptr, *m_Int = nullptr, *m_Int64 = nullptr,
                                    *m_Double = nullptr, *m_Bool = nullptr, *m_Vector2d = nullptr,
                                    *m_Vector3d = nullptr, *m_Coord3d = nullptr, *m_Box = nullptr,
                                    *m_FileAddress = nullptr, *m_Curve2d = nullptr, *m_Curve3d = nullptr,
                                    *m_Surface = nullptr, *m_Polygon = nullptr, *m_Body = nullptr,
                                    *m_String = nullptr, *m_Stream = nullptr, *m_FieldView = nullptr,
                                    *m_View = nullptr, *m_Model = nullptr;

  std::forward_list<std::unique_ptr<CLibrary>> m_Libraries;  // newest first
  std::vector<std::u16string> m_LibraryFolders;                       // real paths
  std::unordered_map<std::u16string, CLibrary*> m_LoadedLibraries;  // by real path
  std::unordered_map<std::u16string_view, void*> m_RegFuncs;
  std::unordered_map<std::u16string_view, std::unique_ptr<CRegisterDBView>> m_RegViews;
  std::unordered_map<std::u16string_view, std::unique_ptr<CRegisterRecord>> m_RegRecords;
  std::unordered_map<std::u16string_view, std::unique_ptr<CRegisterModel>> m_RegModels;
  std::unordered_map<std::u16string_view, CalculatorCreateFunc> m_CalculatorCreateFuncs;
  // Objects replaced by a later registration of their name stay alive, as
  // compiled scripts and inheriting records may still point at them.
  std::vector<std::unique_ptr<CRegisterDBView>> m_ReplacedViews;
  std::vector<std::unique_ptr<CRegisterRecord>> m_ReplacedRecords;
  std::vector<std::unique_ptr<CRegisterModel>> m_ReplacedModels;
  // By full name, in name order; displaced objects stay alive like views.
  std::map<std::u16string, std::unique_ptr<CRegisterRelationFunc>> m_RelationFuncs;
  std::vector<std::unique_ptr<CRegisterRelationFunc>> m_ReplacedRelationFuncs;
  CRegisterDBView* m_CurRegView = nullptr;
  CRegisterRecord* m_CurRegRecord = nullptr;
  CRegisterModel* m_CurRegModel = nullptr;
};

}  // namespace qor
