// The lexer: blanks, comments, separators, keywords, literals, and names
// classified by what they denote at the moment they are scanned.
#include <charconv>
#include <limits>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "compiler/internalerror.h"
#include "compiler/schema.h"
#include "vorn/scriptvalidator.h"

namespace qor {
namespace {

// Name characters beyond ASCII letters: CJK ideographs, arrows and a few
// full-width marks.
bool IsScriptNameChar(char16_t c) { return IsValidScriptChar(c); }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool StartsName(char16_t c) { return IsLetter(c) || c == u'_' || IsScriptNameChar(c); }
// Digits continue a name but cannot start one: "int8" is one name, while "8int" goes to ScanNumber
// and fails there.
bool ContinuesName(char16_t c) { return StartsName(c) || IsDigit(c); }
bool IsBlank(char16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }
// Line breaks are blanks too, so after an error that stops at one, the next scan skips it and
// carries on.
bool IsLineBreak(char16_t c) { return c == 10 || c == 13; }

// A run of "~" is looked through for a table name at most this far.
constexpr int kMaxTildeLookAhead = 32;

// Errors are reported as a token of kind LEX_ERROR whose description is the message; nothing is
// thrown. Moving position on is left to the caller.
void LexError(CCompilerStackData& token, int at, const char16_t* message) {
  token.SetDescription(LEX_ERROR, message);
  token.SetPosition(at);
}

// Past an error without stepping over the terminator.
int After(const char16_t* text, int at) { return text[at] == 0 ? at : at + 1; }

}  // namespace

// Weighted character sum modulo 255, so the bucket index is 0 to 254. For "do" it is 1*100 + 2*111
// = 322, and 322 % 255 = 67. Registration and lookup must both use it, or keywords land in buckets
// nobody searches.
int CCompiler::CalcKeywordIndex(const char16_t* text, int length) {
  uint64_t sum = 0;
  for (int i = 0; i < length; ++i) {
    sum = (sum + static_cast<uint64_t>(i + 1) % 255 * static_cast<uint64_t>(text[i])) % 255;
  }
  return static_cast<int>(sum);
}

// New items go to the front of their bucket, so of two equal texts the later one would be found.
void CCompiler::RegisterKeywordItem(const char16_t* text, int32_t token) {
  int length = 0;
  while (text[length]) ++length;
  m_KeywordBuckets[static_cast<size_t>(CalcKeywordIndex(text, length))].push_front({text, token});
}

bool CCompiler::FindKeyword(const char16_t* text, int length, int32_t& token) const {
  for (const KeywordItem& k : m_KeywordBuckets[static_cast<size_t>(CalcKeywordIndex(text, length))]) {
    int i = 0;
    while (i < length && k.text[i] == text[i]) ++i;
    // Different names can share a bucket. The terminator check keeps a name from matching a longer
    // keyword that merely begins with it.
    if (i == length && k.text[i] == 0) {
      token = k.token;
      return true;
    }
  }
  return false;
}

// Several spellings may share a token: "int64", "__int64" and "int64_t" all give KW_INT64.
// Matching is case-sensitive.
void CCompiler::RegisterKeywords() {
  static constexpr struct {
    const char16_t* text;
    int32_t token;
  } kKeywords[] = {
      {u"void", KW_VOID}, {u"int", KW_INT}, {u"int8", KW_INT8}, {u"int64", KW_INT64},
      {u"__int64", KW_INT64}, {u"int64_t", KW_INT64}, {u"unsigned", KW_UNSIGNED}, {u"float", KW_FLOAT},
      {u"double", KW_DOUBLE}, {u"char", KW_CHAR}, {u"wchar_t", KW_WCHAR_T}, {u"bool", KW_BOOL},
      {u"true", KW_TRUE}, {u"false", KW_FALSE}, {u"for", KW_FOR}, {u"while", KW_WHILE}, {u"do", KW_DO},
      {u"if", KW_IF}, {u"else", KW_ELSE}, {u"break", KW_BREAK}, {u"continue", KW_CONTINUE},
      {u"struct", KW_STRUCT}, {u"const", KW_CONST}, {u"sizeof", KW_SIZEOF}, {u"include", KW_INCLUDE},
      {u"typedef", KW_TYPEDEF}, {u"__declspec", KW_DECLSPEC}, {u"dllimport", KW_DLLIMPORT},
      {u"pragma", KW_PRAGMA}, {u"comment", KW_COMMENT}, {u"return", KW_RETURN}, {u"view", KW_VIEW},
      {u"vector2d", KW_VECTOR2D}, {u"CVector2d", KW_VECTOR2D}, {u"vector3d", KW_VECTOR3D},
      {u"CVector3d", KW_VECTOR3D}, {u"FileAddress", KW_FILEADDRESS}, {u"box", KW_BOX},
      {u"CBox3d", KW_BOX}, {u"stream", KW_STREAM}, {u"CStream", KW_CSTREAM}, {u"string", KW_STRING},
      {u"CString", KW_CSTRING}, {u"curve2d", KW_CURVE2D}, {u"CCurve2d", KW_CCURVE2D},
      {u"curve3d", KW_CURVE3D}, {u"CCurve3d", KW_CCURVE3D}, {u"surface", KW_SURFACE},
      {u"CSurface", KW_CSURFACE}, {u"polygon", KW_POLYGON}, {u"CPolygon", KW_CPOLYGON},
      {u"body", KW_BODY}, {u"CBody", KW_CBODY}, {u"coordinates3d", KW_COORDINATES3D},
      {u"CCoordinates3d", KW_CCOORDINATES3D}, {u"fieldview", KW_FIELDVIEW}, {u"database", KW_DATABASE},
      {u"GetTable", KW_GETTABLE}, {u"GetViewStateSet", KW_GETVIEWSTATESET}, {u"model", KW_MODEL},
      {u"this", KW_THIS}, {u"CThisFieldRecord", KW_CTHISFIELDRECORD}, {u"dynamic", KW_DYNAMIC},
  };
  static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == 63, "63 keyword texts");
  for (const auto& k : kKeywords) RegisterKeywordItem(k.text, k.token);
}

// One slot per first character holds its one-character token and its two-character pairs.
// Registering a single character again replaces its token, while a repeated pair keeps its first.
void CCompiler::RegisterSeparator(const char16_t* text, int32_t token) {
  char16_t first = text[0];
  if (first >= 256 || first == 0) return;
  std::unique_ptr<SeparatorItem>& slot = m_Separators[first];
  // Token 0 marks a character that so far only starts pairs; ScanSeparator rejects it when no pair
  // matches.
  if (!slot) slot = std::make_unique<SeparatorItem>(SeparatorItem{first, 0, {}});
  if (text[1] == 0) {
    slot->token = token;
    return;
  }
  for (const SeparatorPair& p : slot->pairs) {
    if (p.second == text[1]) return;
  }
  slot->pairs.insert(slot->pairs.begin(), SeparatorPair{text[1], token});
}

// A separator's token is its place in the table plus one: "=" is 1, "++" is 26 and "->" is 35.
// Reordering or inserting entries therefore renumbers tokens.
void CCompiler::RegisterSeparators() {
  static constexpr const char16_t* kTexts[] = {
      u"=",  u">",  u"<",  u"+",  u"-",  u"*",  u"/",  u"%",  u";",  u".",  u":",  u",",
      u"!",  u"?",  u"|",  u"&",  u"^",  u"~",  u"(",  u")",  u"[",  u"]",  u"{",  u"}",
      u"#",  u"++", u"--", u"==", u"!=", u">=", u"<=", u"::", u"||", u"&&", u"->"};
  static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 35, "35 separators");
  for (int i = 0; i < 35; ++i) {
    if (kTexts[i][1] == 0) RegisterSeparator(kTexts[i], i + 1);
  }
  for (int i = 0; i < 35; ++i) {
    if (kTexts[i][1] != 0) RegisterSeparator(kTexts[i], i + 1);
  }
}

// A negative start is a caller's fault and throws, while a negative count merely gives an empty
// word.
std::u16string CCompiler::GetWord(const char16_t* text, int start, int count) {
  if (start < 0) ThrowInternalError("CCompiler::GetWord error");
  return std::u16string(text + start, static_cast<size_t>(count < 0 ? 0 : count));
}

void CCompiler::NextToken(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token) {
  Scan(text, position, unit, token, true);
}

// Reads one token from position on and leaves position where the next scan should start. The text
// must end with 0; position stays on that terminator, so further calls give END_OF_TEXT again.
void CCompiler::Scan(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token,
                     bool tildeLookAhead) {
  int p = position;
  for (;;) {
    while (IsBlank(text[p])) ++p;
    if (text[p] == u'/' && text[p + 1] == u'/') {
      p += 2;
      while (text[p] && !IsLineBreak(text[p])) ++p;
      continue;
    }
    if (text[p] == u'/' && text[p + 1] == u'*') {
      p += 2;
      while (text[p] && !(text[p] == u'*' && text[p + 1] == u'/')) ++p;
      if (!text[p]) {
        LexError(token, p, u"注释非法的结束");
        position = p;
        return;
      }
      p += 2;
      continue;
    }
    break;
  }
  // The scan functions take position as the token's first character, so skipped blanks and
  // comments must be committed before the dispatch.
  position = p;
  char16_t c = text[p];
  if (c == 0) {
    token.SetDescription(END_OF_TEXT, std::u16string_view());
    token.SetPosition(p);
    return;
  }
  if (IsDigit(c)) return ScanNumber(text, position, token);
  if (StartsName(c)) return ScanName(text, position, unit, token);
  if (c == u'\'') return ScanChar(text, position, token);
  if (c == u'"') return ScanString(text, position, token);
  // LookThroughTilde scans with the flag off, so lookahead never nests. When it finds no table it
  // leaves position alone, and "~" is read as an ordinary separator.
  if (c == u'~' && unit && tildeLookAhead && LookThroughTilde(text, position, unit, token)) return;
  ScanSeparator(text, position, token);
}

// "~" before a table name (read with no current table) is that table. A
// further "~" in between is looked through the same way, a bounded number
// of times, so that a long run of them costs linear time.
bool CCompiler::LookThroughTilde(const char16_t* text, int& position, CCompilerInfo* unit,
                                 CCompilerStackData& token) {
  CDBTable* saved = unit->Table();
  // With no current table, ScanName skips fields and macros, so a field of the same name cannot
  // hide the table. The saved table goes back whether or not one is found.
  unit->SetTable(nullptr);
  int ahead = position + 1;
  bool found = false;
  CCompilerStackData next;
  for (int run = 0; run < kMaxTildeLookAhead; ++run) {
    Scan(text, ahead, unit, next, false);
    // For "~~A" with A a table, the first pass sees "~", the second TABLE, and the whole run
    // becomes one token. Anything else, a lexical error included, ends the search and is dropped
    // here; it is scanned again when its turn comes.
    if (next.Token() != SEP_TILDE) {
      found = next.Token() == TABLE;
      break;
    }
  }
  unit->SetTable(saved);
  if (!found) return false;
  next.MoveDataTo(token);
  position = ahead;
  return true;
}

void CCompiler::ScanSeparator(const char16_t* text, int& position, CCompilerStackData& token) {
  int s = position;
  char16_t c = text[s];
  const SeparatorItem* item = c < 256 ? m_Separators[c].get() : nullptr;
  if (!item) {
    LexError(token, s, u"非法的符号");
    position = s + 1;
    return;
  }
  // Pairs are tried before the single character, so the longest separator wins: "===" reads as
  // "==" and then "=". The character at s + 1 is at worst the terminator.
  for (const SeparatorPair& pair : item->pairs) {
    if (text[s + 1] == pair.second) {
      token.SetToken(pair.token);
      token.SetPosition(s);
      position = s + 2;
      return;
    }
  }
  if (item->token == 0) {
    LexError(token, s, u"非法的符号");
    position = s + 1;
    return;
  }
  token.SetToken(item->token);
  token.SetPosition(s);
  position = s + 1;
}

// Accepts digits with an optional fraction, without sign or exponent. "1.5" is a double; "12." and
// "1e5" are errors, and ".5" starts with a separator instead.
void CCompiler::ScanNumber(const char16_t* text, int& position, CCompilerStackData& token) {
  int s = position, p = s;
  while (IsDigit(text[p])) ++p;
  bool floating = false;
  if (text[p] == u'.') {
    ++p;
    if (!IsDigit(text[p])) {
      LexError(token, p, u"非法的符号");
      position = After(text, p);
      return;
    }
    floating = true;
    while (IsDigit(text[p])) ++p;
  }
  if (StartsName(text[p])) {
    LexError(token, p, u"非法的符号");
    position = p + 1;
    return;
  }
  // The literal counts as consumed from here, so the range errors below return without touching
  // position.
  position = p;
  if (!floating) {
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (int i = s; i < p; ++i) {
      int digit = text[i] - u'0';
      // Saturates instead of overflowing. At 922337203685477580 a next digit 7 still fits and
      // gives exactly the maximum; an 8 exceeds the limit and gives kMax, which further digits
      // cannot change.
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    token.SetInt(INTCONST, value);
    token.SetPosition(s);
    return;
  }
  // from_chars reads char, not char16_t. The literal holds only ASCII digits and one point, so
  // narrowing loses nothing.
  std::string narrow(static_cast<size_t>(p - s), '0');
  for (int i = s; i < p; ++i) narrow[static_cast<size_t>(i - s)] = static_cast<char>(text[i]);
  double value = 0;
  auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Without exponents only a literal of at least 1 can be out of range
    // upwards; 0.000...1 merely underflows towards zero.
    int i = s;
    while (i < p && text[i] == u'0') ++i;
    bool overflow = i < p && text[i] != u'.';
    if (!overflow) value = 0;
    if (overflow) {
      LexError(token, p, u"表示的值超出浮点数范围");
      return;
    }
  } else if (ec != std::errc() || value > std::numeric_limits<double>::max()) {
    LexError(token, p, u"表示的值超出浮点数范围");
    return;
  }
  token.SetDouble(DOUBLECONST, value);
  token.SetPosition(s);
}

// Classifies a name by the first lookup that succeeds, so the order of the lookups decides which
// meaning wins when several share a name. If none succeeds, the token stays IDENT.
void CCompiler::ScanName(const char16_t* text, int& position, CCompilerInfo* unit, CCompilerStackData& token) {
  int s = position, p = s;
  while (ContinuesName(text[p])) ++p;
  position = p;
  int length = p - s;
  int32_t keyword = 0;
  // Keywords come first, so no field, table or definition can take over a keyword's text.
  if (FindKeyword(text + s, length, keyword)) {
    token.SetDescription(keyword, text, s, length);
    token.SetPosition(s);
    return;
  }
  // The description is the name; classifying changes only token and value.
  token.SetDescription(IDENT, text, s, length);
  token.SetPosition(s);
  // Lookups that take no length get the token's description, because in text the name runs on into
  // the rest of the source.
  const char16_t* name = token.Description();
  std::u16string_view word = token.DescriptionView();
  // Stores either a pointer or an index, so readers must go by the token kind to know which. The
  // raw setters are used to leave the description as it is.
  auto finish = [&](int32_t kind, int64_t value, void* pointer) {
    token.SetRawToken(kind);
    if (pointer) {
      token.SetRawPointer(pointer);
    } else {
      token.SetRawInt(value);
    }
  };
  CCompilerSchema* schema = CompilerSchema();
  CDatabase* database = unit ? unit->Database() : nullptr;
  if (schema && database) {
    CDBTable* table = unit->Table();
    if (table) {
      int field = schema->FindField(table, name);
      if (field >= 0) return finish(FIELD, field, nullptr);
      // The record number has no ordinary field name; "VRDRecNo" stands for it if the table has
      // one. A real field of that name was already found above.
      int recNo = schema->RecordNoFieldIndex(table);
      if (recNo != -1 && word == u"VRDRecNo") return finish(FIELD, recNo, nullptr);
    }
    // Reached only when the current table has no such field, so fields hide tables, and tables in
    // turn hide macros.
    int tableIndex = schema->FindTable(database, name);
    if (tableIndex >= 0) return finish(TABLE, tableIndex, nullptr);
    if (table) {
      if (CDBMacro* macro = schema->FindMacro(table, name)) return finish(MACRO, 0, macro);
    }
    int manager = schema->FindFilterManager(database, name);
    if (manager >= 0) return finish(FILTERMANAGER, manager, nullptr);
  }
  // These lookups need no database, so they also work without a unit. Registered names win over
  // the unit's own definitions below.
  if (CRegisterDBView* view = FindRegView(word)) return finish(REGVIEW, 0, view);
  if (CRegisterRecord* record = FindRegRecord(word)) return finish(REGRECORD, 0, record);
  if (CRegisterModel* model = FindRegModel(word)) return finish(REGMODEL, 0, model);
  if (unit) {
    if (auto* view = unit->FindViewDefine(word)) return finish(VIEWNAME, 0, view);
    if (auto* model = unit->FindModelDefine(word)) return finish(MODELNAME, 0, model);
    if (auto* type = unit->FindTypeDefine(word)) {
      return finish(TYPENAME, 0, const_cast<CNonterminalInfo_TypeDefine*>(type));
    }
  }
}

// Counts the source characters between the quotes, an escape counting as two, and judges them only
// after the closing quote. Thus an overlong literal is consumed whole and gives one error.
void CCompiler::ScanChar(const char16_t* text, int& position, CCompilerStackData& token) {
  int s = position, p = s + 1;
  int count = 0;
  char16_t first = 0, second = 0;
  for (;;) {
    char16_t c = text[p];
    if (c == 0) {
      LexError(token, p, u"非法的结束");
      position = p;
      return;
    }
    if (IsLineBreak(c)) {
      LexError(token, p, u"非法的换行");
      position = p;
      return;
    }
    if (c == u'\'') break;
    if (c == u'\\') {
      if (count == 0) first = c;
      ++count;
      ++p;
      if (text[p] == 0) {
        LexError(token, p, u"非法的结束");
        position = p;
        return;
      }
      if (IsLineBreak(text[p])) {
        LexError(token, p, u"非法的换行");
        position = p;
        return;
      }
      // Here count is 1 only if the backslash came first, so second is the escaped character of an
      // opening escape.
      if (count == 1) second = text[p];
      ++count;
      ++p;
      continue;
    }
    if (count == 0) first = c;
    ++count;
    ++p;
  }
  position = p + 1;  // past the closing quote, even when in error
  // A backslash is always counted with its partner, so a count of 1 means a plain character.
  if (count == 1) {
    token.SetChar(CHARCONST, first);
    token.SetPosition(s);
    return;
  }
  // For '\n', first is the backslash, second is n and the value is 10. 'ab' also counts 2, but its
  // first character is no backslash, so it is an error.
  if (count == 2 && first == u'\\') {
    char16_t value = 0;
    switch (second) {
      case u'n': value = 10; break;
      case u't': value = 9; break;
      case u'"': case u'\'': case u'\\': value = second; break;
      default:
        LexError(token, s + 1, u"错误的转义符");
        return;
    }
    token.SetChar(CHARCONST, value);
    token.SetPosition(s);
    return;
  }
  LexError(token, s, u"字符个数过多");
}

// Finds only the closing quote; SetString handles the escapes. For "a\"b" at 0 the closing quote
// is at 5, so it gets start 1 and length 4.
void CCompiler::ScanString(const char16_t* text, int& position, CCompilerStackData& token) {
  int s = position, p = s + 1;
  for (;;) {
    char16_t c = text[p];
    if (c == 0) {
      LexError(token, p, u"非法的结束");
      position = p;
      return;
    }
    if (IsLineBreak(c)) {
      LexError(token, p, u"非法的换行");
      position = p;
      return;
    }
    if (c == u'"') break;
    if (c == u'\\') {
      // The character after a backslash is stepped over unseen, so an escaped quote does not end
      // the string. The terminator must still be caught, or the scan would run past the text.
      ++p;
      if (text[p] == 0) {
        LexError(token, p, u"非法的结束");
        position = p;
        return;
      }
    }
    ++p;
  }
  position = p + 1;
  // Position is already past the closing quote, so a bad escape costs this one token and scanning
  // resumes after the string.
  if (!token.SetString(STRINGCONST, text, s + 1, p - s - 1)) {
    LexError(token, s, u"非法的转义符");
    return;
  }
  token.SetPosition(s);
}

}  // namespace qor
