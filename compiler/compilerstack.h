// The parse stack of the compile driver and its entries. An entry is also the
// lexer's token: the lexer fills one, the driver moves it onto the stack, and
// the reduce actions read the entries of the production being reduced.
//
// Ownership: an entry owns its description and its semantic value. Entries
// are not copyable; values move between entries with MoveDataTo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/tokens.h"

namespace qor {

class CNonterminalInfo;

class CCompilerStackData {
 public:
  CCompilerStackData() = default;
  ~CCompilerStackData();
  CCompilerStackData(const CCompilerStackData&) = delete;
  CCompilerStackData& operator=(const CCompilerStackData&) = delete;

  int32_t Token() const { return m_Token; }
  int32_t State() const { return m_State; }
  int32_t Position() const { return m_Position; }
  void SetState(int32_t state) { m_State = state; }
  void SetPosition(int32_t position) { m_Position = position; }

  int64_t GetInt() const { return m_Value.i; }
  double GetDouble() const { return m_Value.d; }
  char16_t GetChar() const { return m_Value.c; }
  void* GetPointer() const { return m_Value.p; }

  // Null when the entry has no description (separators, numbers, characters).
  const char16_t* Description() const { return m_HasDescription ? m_Description.c_str() : nullptr; }
  bool HasDescription() const { return m_HasDescription; }
  std::u16string_view DescriptionView() const { return m_Description; }

  // Each setter first releases the description and semantic value held.
  void SetToken(int32_t token);
  void SetInt(int32_t token, int64_t value);
  void SetDouble(int32_t token, double value);
  void SetChar(int32_t token, char16_t value);
  void SetPointer(int32_t token, void* value);
  // Sets token and the unescaped content of text[start, start + count) as
  // the description. False on an escape other than \n \t \" \' \\ (the entry
  // then holds the token with an empty description).
  bool SetString(int32_t token, const char16_t* text, int start, int count);
  // Sets token and a copy of text[start, start + count) as the description;
  // a negative start is an internal error.
  void SetDescription(int32_t token, const char16_t* text, int start, int count);
  void SetDescription(int32_t token, std::u16string_view text);
  // Write only the value, keeping token and description.
  void SetRawToken(int32_t token) { m_Token = token; }
  void SetRawInt(int64_t value) { m_Value.i = value; }
  void SetRawPointer(void* value) { m_Value.p = value; }
  // Takes ownership of info.
  void SetInfo(int32_t token, CNonterminalInfo* info);

  // The semantic value; with take the caller owns it and the entry is cleared.
  CNonterminalInfo* GetInfo(bool take);

  // Moves token, position, value, description and semantic value into dest
  // (releasing what dest held; its state stays).
  void MoveDataTo(CCompilerStackData& dest);
  // Releases description and semantic value.
  void Clear();

 private:
  void ReleaseOwned();

  int32_t m_Token = 0;
  int32_t m_State = 0;
  int32_t m_Position = -1;
  union {
    int64_t i;
    double d;
    char16_t c;
    void* p;
  } m_Value{0};
  bool m_HasDescription = false;
  std::u16string m_Description;
  CNonterminalInfo* m_Info = nullptr;
};

// The parse stack: entries are reused after Pop, never freed before the stack.
class CCompilerStack {
 public:
  CCompilerStack();
  ~CCompilerStack();
  CCompilerStack(const CCompilerStack&) = delete;
  CCompilerStack& operator=(const CCompilerStack&) = delete;

  // The next entry (count + 1); grows to capacity / 2 * 3 when full.
  CCompilerStackData& Push();
  // Releases the top entry's description and value; count - 1.
  void Pop();
  // k-th entry from the top, k = 1 the top; k must be in 1..Count().
  CCompilerStackData& Peek(int k) { return *m_Entries[m_Count - k]; }
  // i-th entry from the bottom, i in 0..Count()-1.
  CCompilerStackData& Get(int i) { return *m_Entries[i]; }
  bool IsEmpty() const { return m_Count == 0; }
  int Count() const { return m_Count; }
  int Capacity() const { return static_cast<int>(m_Entries.size()); }
  // Releases every live entry; count 0.
  void Clear();

 private:
  std::vector<std::unique_ptr<CCompilerStackData>> m_Entries;
  int m_Count = 0;
};

}  // namespace qor
