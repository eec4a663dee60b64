/*
 * Fills, hands over and empties the entries of the parse stack. Each setter that takes a token
 * goes through SetToken, which drops the description and semantic value the entry held before
 * anything new is written, so nothing of an earlier token remains there. Ownership of a semantic
 * value passes on by nulling the source pointer. The stack keeps its entry objects after Pop and
 * hands them out again on a later Push.
 */
#include "compiler/compilerstack.h"

#include "compiler/internalerror.h"
#include "compiler/nonterminalinfo.h"

namespace qor {

CCompilerStackData::~CCompilerStackData() { ReleaseOwned(); }

void CCompilerStackData::ReleaseOwned() {
  m_HasDescription = false;
  m_Description.clear();
  delete m_Info;
  m_Info = nullptr;
}

void CCompilerStackData::Clear() { ReleaseOwned(); }

void CCompilerStackData::SetToken(int32_t token) {
  ReleaseOwned();
  m_Token = token;
  m_Value.i = 0;
}

void CCompilerStackData::SetInt(int32_t token, int64_t value) {
  SetToken(token);
  m_Value.i = value;
}

void CCompilerStackData::SetDouble(int32_t token, double value) {
  SetToken(token);
  m_Value.d = value;
}

void CCompilerStackData::SetChar(int32_t token, char16_t value) {
  SetToken(token);
  m_Value.c = value;
}

void CCompilerStackData::SetPointer(int32_t token, void* value) {
  SetToken(token);
  m_Value.p = value;
}

// Decodes escapes while copying, so the result can be shorter than count: the four characters a\nb
// become three. Both failure returns clear the text but leave the token set.
bool CCompilerStackData::SetString(int32_t token, const char16_t* text, int start, int count) {
  SetToken(token);
  if (start < 0) ThrowInternalError("CCompilerStackData::SetDescription error");
  m_HasDescription = true;
  m_Description.reserve(static_cast<size_t>(count));
  const char16_t* p = text + start;
  for (int i = 0; i < count; ++i) {
    char16_t c = p[i];
    if (c != u'\\') {
      m_Description.push_back(c);
      continue;
    }
    // A backslash at the very end has no partner, and reading p[i] there would leave the range.
    if (++i >= count) {
      m_Description.clear();
      return false;
    }
    switch (p[i]) {
      case u'n': m_Description.push_back(u'\n'); break;
      case u't': m_Description.push_back(u'\t'); break;
      case u'"': case u'\'': case u'\\': m_Description.push_back(p[i]); break;
      default:
        m_Description.clear();
        return false;
    }
  }
  return true;
}

void CCompilerStackData::SetDescription(int32_t token, const char16_t* text, int start, int count) {
  if (start < 0) ThrowInternalError("CCompilerStackData::SetDescription error");
  SetDescription(token, std::u16string_view(text + start, static_cast<size_t>(count)));
}

void CCompilerStackData::SetDescription(int32_t token, std::u16string_view text) {
  SetToken(token);
  m_HasDescription = true;
  m_Description.assign(text);
}

void CCompilerStackData::SetInfo(int32_t token, CNonterminalInfo* info) {
  SetToken(token);
  m_Info = info;
}

CNonterminalInfo* CCompilerStackData::GetInfo(bool take) {
  CNonterminalInfo* info = m_Info;
  if (take) m_Info = nullptr;
  return info;
}

void CCompilerStackData::MoveDataTo(CCompilerStackData& dest) {
  // Moving an entry onto itself must stop here, because ReleaseOwned would destroy the data about
  // to be moved.
  if (&dest == this) return;
  dest.ReleaseOwned();
  dest.m_Token = m_Token;
  dest.m_Position = m_Position;
  dest.m_Value = m_Value;
  dest.m_HasDescription = m_HasDescription;
  dest.m_Description = std::move(m_Description);
  dest.m_Info = m_Info;
  m_Info = nullptr;
  m_HasDescription = false;
  m_Description.clear();
}

CCompilerStack::CCompilerStack() {
  m_Entries.reserve(16);
  for (int i = 0; i < 16; ++i) m_Entries.push_back(std::make_unique<CCompilerStackData>());
}

CCompilerStack::~CCompilerStack() = default;

CCompilerStackData& CCompilerStack::Push() {
  if (m_Count == Capacity()) {
    // Grows from 16 to 24 to 36 entries. The vector holds pointers, so references from Push or
    // Peek survive its reallocation.
    int grown = Capacity() / 2 * 3;
    while (Capacity() < grown) m_Entries.push_back(std::make_unique<CCompilerStackData>());
  }
  return *m_Entries[m_Count++];
}

void CCompilerStack::Pop() {
  if (m_Count == 0) return;
  m_Entries[--m_Count]->Clear();
}

void CCompilerStack::Clear() {
  while (m_Count > 0) Pop();
}

}  // namespace qor
