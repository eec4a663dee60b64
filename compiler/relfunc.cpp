/*
 * Turns the source text of registered functions into flags telling which view columns and record
 * properties a body reads. RegisterRelationFunction parses the head and files the function by full
 * name; CompileAllRelationFunctions copies functions to derived records, then scans bodies with
 * RelationScanner, which sets m_Used for direct reads and lists calls in m_Calls.
 * BuildRelationFunctionRelations carries flags from callees back to the arguments passed to them,
 * and CheckViewArguments hands the result to view nodes. The order matters: callees are looked up
 * during the body scan, and flags gained through calls appear only in the last pass.
 */
#include "compiler/relfunc.h"

#include <optional>
#include <unordered_map>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "platform/basix/errorexception.h"
#include "platform/exevo/paramnodes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/notify.h"

namespace qor {
namespace {

// Texts of messages are bounded like the buffers they were made for.
constexpr size_t kMessageLimit = 1023;

// The first "%s" takes a and later ones take b, so "%s::%s" with "Hero" and "Power" gives
// "Hero::Power". Besides messages this builds the keys of m_RelationFuncs, so registration and
// lookup must both go through it to be cut at the same length.
std::u16string Fill(std::u16string_view pattern, std::u16string_view a, std::u16string_view b = {}) {
  std::u16string out;
  int filled = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u's') {
      out.append((filled++ == 0 ? a : b).substr(0, kMessageLimit));
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  // Each inserted text was bounded on its own, but two of them plus the pattern can still pass the
  // limit.
  if (out.size() > kMessageLimit) out.resize(kMessageLimit);
  return out;
}

// Shows the message first, then throws a plain narrow string literal, so a handler has to catch
// const char*. The name can still be empty when the error comes before the "(" of the head.
[[noreturn]] void IllegalSyntax(std::u16string_view fullName, bool lexical) {
  ShowMessage(lexical ? Fill(u"%s 非法的注册函数语法", fullName) : u"非法的注册函数语法");
  throw "非法的注册函数语法";
}

// A copy of what the lexer reported, usable after its stack data is cleared. start is an offset
// into the scanned text, and pointer is borrowed from the compiler.
struct Token {
  int32_t kind = 0;
  int32_t start = 0;
  bool hasText = false;
  std::u16string text;
  void* pointer = nullptr;
};

// One token of text at position (moved past it); the lexer runs without a
// unit, so registered views and records are recognised and every other
// name is an identifier.
Token ScanToken(CCompiler& compiler, const char16_t* text, int& position) {
  CCompilerStackData data;
  compiler.NextToken(text, position, nullptr, data);
  Token t;
  t.kind = data.Token();
  t.start = data.Position();
  t.hasText = data.HasDescription();
  if (t.hasText) t.text.assign(data.DescriptionView());
  // The pointer is taken just for the two registered kinds, because ParamOf and the scanner cast
  // it according to kind.
  if (t.kind == REGVIEW || t.kind == REGRECORD) t.pointer = data.GetPointer();
  data.Clear();
  return t;
}

// The kind decides which of the two type pointers is set; the other stays null, and later code
// tells views from records by that.
std::unique_ptr<RelationFuncParam> ParamOf(std::u16string name, const Token& type) {
  return std::make_unique<RelationFuncParam>(std::move(name),
                                             type.kind == REGVIEW ? static_cast<CRegisterDBView*>(type.pointer) : nullptr,
                                             type.kind == REGRECORD ? static_cast<CRegisterRecord*>(type.pointer) : nullptr);
}

// Copies name and type but starts with cleared flags, since the copy belongs to another function
// whose body is scanned separately.
std::unique_ptr<RelationFuncParam> FreshCopy(const RelationFuncParam& p) {
  return std::make_unique<RelationFuncParam>(p.m_Name, p.m_View, p.m_Record);
}

}  // namespace

RelationFuncParam::RelationFuncParam(std::u16string name, CRegisterDBView* view, CRegisterRecord* record)
    : m_Name(std::move(name)), m_View(view), m_Record(record) {
  // The size is fixed here, so the view or record must have its full field list before a function
  // naming it is registered. FindColumn's result is later used directly as an index into m_Used.
  m_Used.assign(static_cast<size_t>(record ? record->PropCount() : view ? view->m_FieldCount : 0), 0);
}

const char16_t* RelationFuncParam::TypeName() const {
  return m_Record ? m_Record->Name() : m_View ? m_View->m_Name : u"";
}

std::u16string_view RelationFuncParam::ColumnName(int32_t index) const {
  // Without a record m_View is dereferenced, so one of the two must be set. An index out of range
  // or a null name gives an empty view.
  const std::vector<const char16_t*>& names = m_Record ? m_Record->PropNames() : m_View->m_FieldNames;
  if (index < 0 || static_cast<size_t>(index) >= names.size() || !names[static_cast<size_t>(index)]) return {};
  return names[static_cast<size_t>(index)];
}

int32_t RelationFuncParam::FindColumn(std::u16string_view name) const {
  if (m_Record) {
    const std::vector<const char16_t*>& names = m_Record->PropNames();
    // Searching from the back lets a later property hide an earlier one of the same name: for Id,
    // Name, Id the answer is 2, while a view with those columns would answer 0.
    for (size_t i = names.size(); i-- > 0;) {
      if (names[i] && name == names[i]) return static_cast<int32_t>(i);
    }
    return -1;
  }
  if (!m_View) return -1;
  for (size_t i = 0; i < m_View->m_FieldNames.size(); ++i) {
    if (m_View->m_FieldNames[i] && name == m_View->m_FieldNames[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

// Constructor and destructor are defined here because the header merely forward-declares
// CCompilerInfo, and destroying m_SignatureUnit needs the complete type.
CRegisterRelationFunc::CRegisterRelationFunc() = default;
CRegisterRelationFunc::~CRegisterRelationFunc() = default;

void CRegisterRelationFunc::CheckViewArguments(CExeNode* chain) const {
  const CParamExeNode* node = CParamExeNode::AsParam(chain);
  // Nodes and parameter entries advance together and the walk ends with the shorter list. For a
  // function with an owner, entry 0 is "this", so the chain has to start with the owner's
  // argument.
  for (size_t i = 0; i < m_Params.size() && node; ++i, node = node->GetNext()) {
    const RelationFuncParam* p = m_Params[i].get();
    auto* view = p ? dynamic_cast<IRelationViewArgument*>(node->GetValue()) : nullptr;
    if (!view) continue;
    const int32_t n = view->FieldViewCount();
    // The array is zeroed, so field views beyond the parameter's columns stay unflagged: with n =
    // 5 and m = 3, entries 0 to 2 are copied and 3 and 4 remain 0.
    std::unique_ptr<uint8_t[]> flags(new uint8_t[static_cast<size_t>(n > 0 ? n : 0)]());
    const int32_t m = static_cast<int32_t>(p->m_Used.size());
    if (CCfgParamManager::GetCfgValue(CFG_REPORT_DERIVED_VIEW_ARG) != 0 && m < n) {
      // A derived view: the calculation may be ordered against expectations.
      const std::u16string line =
          Fill(u"错误:数据库不支持函数 %s 的参数 %s 传入参数为函数参数的子类，可能导致结算顺序不符合预期\n", m_FullName,
               p->m_Name);
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(u"", line.c_str(), 0);
    }
    for (int32_t k = 0; k < n && k < m; ++k) flags[static_cast<size_t>(k)] = p->m_Used[static_cast<size_t>(k)];
    // The view takes over the new[] array here, hence release() and not get().
    view->SetUsedFieldViews(flags.release());
  }
}

// Parses "int Hero::Power(Item* i, int n)", with Hero and Item registered, into the full name
// "Hero::Power" and the entries this, i and null. The body is left for the later scan. Functions
// without an owner also get their signature compiled.
void CCompiler::RegisterRelationFunction(const char16_t* text) {
  auto f = std::make_unique<CRegisterRelationFunc>();
  f->m_Text = text ? text : u"";
  // The function keeps its own copy of the text. t points into it and stays valid when f is moved
  // into the table, as the object itself does not move.
  const char16_t* t = f->m_Text.c_str();
  // kHead looks for an owner type or the "(", kOwner demands the "::" after the type and returns
  // to kHead, and kParams reads up to the closing ")".
  enum { kHead, kOwner, kParams, kDone } state = kHead;
  std::vector<Token> tokens;
  int position = 0;
  int nameIndex = -1;
  bool owned = false;
  std::optional<Token> pendingType;
  while (state != kDone) {
    tokens.push_back(ScanToken(*this, t, position));
    const Token& tok = tokens.back();
    const Token* before = tokens.size() > 1 ? &tokens[tokens.size() - 2] : nullptr;
    if (tok.kind == LEX_ERROR) IllegalSyntax(f->m_FullName, true);
    if (tok.kind == END_OF_TEXT) {
      // Text that ends before a "(" has no function name and is refused; ending inside the
      // parameter list is accepted with the entries read so far.
      if (nameIndex < 0) IllegalSyntax(f->m_FullName, false);
      break;
    }
    switch (state) {
      case kHead:
        if (tok.kind == REGVIEW || tok.kind == REGRECORD) {
          // Clearing first means that with several registered qualifiers the last one becomes the
          // owner.
          f->m_Params.clear();
          f->m_Params.push_back(ParamOf(u"this", tok));
          f->m_Owner = f->m_Params.front().get();
          state = kOwner;
        } else if (tok.kind == SEP_LPAREN) {
          if (!before || !before->hasText) IllegalSyntax(f->m_FullName, false);
          // The "(" is the newest token, so the name sits one before it. The index is used later
          // to search backwards for the return type.
          nameIndex = static_cast<int>(tokens.size()) - 2;
          f->m_ShortName = before->text;
          f->m_FullName = f->m_Owner ? Fill(u"%s::%s", f->m_Owner->TypeName(), f->m_ShortName) : f->m_ShortName;
          state = kParams;
        }
        break;
      case kOwner:
        if (tok.kind != SEP_SCOPE) IllegalSyntax(f->m_FullName, false);
        owned = true;
        state = kHead;
        break;
      case kParams:
        if (tok.kind == REGVIEW || tok.kind == REGRECORD) {
          // Copied now because tok refers into tokens, and the pushes below may reallocate that
          // vector.
          pendingType = tok;
          tokens.push_back(ScanToken(*this, t, position));
          if (tokens.back().kind == LEX_ERROR) IllegalSyntax(f->m_FullName, true);
          if (tokens.back().kind != SEP_STAR) IllegalSyntax(f->m_FullName, false);
          tokens.push_back(ScanToken(*this, t, position));
          if (tokens.back().kind == LEX_ERROR) IllegalSyntax(f->m_FullName, true);
          if (!tokens.back().hasText) IllegalSyntax(f->m_FullName, false);
        } else if (tok.kind == SEP_COMMA || tok.kind == SEP_RPAREN) {
          // An empty list declares no parameter.
          const bool empty = tok.kind == SEP_RPAREN && before && before->kind == SEP_LPAREN;
          if (pendingType) {
            // The name is the token right before the separator; for "Item* i," that is "i".
            f->m_Params.push_back(ParamOf(before->text, *pendingType));
          } else if (!empty) {
            // A parameter of an unregistered type still takes a slot, so that entry positions
            // match argument positions in calls.
            f->m_Params.push_back(nullptr);
          }
          pendingType.reset();
          if (tok.kind == SEP_RPAREN) state = kDone;
        }
        break;
      case kDone: break;
    }
  }
  // m_ScanPosition moves forward during the body scan, while m_BodyStart keeps the place after the
  // ")" for the signature and for copies made for derived records.
  f->m_ScanPosition = position;
  f->m_BodyStart = position;

  // f is about to be moved into the table, so the rest works through this plain pointer.
  CRegisterRelationFunc* registered = f.get();
  auto it = m_RelationFuncs.find(f->m_FullName);
  if (it != m_RelationFuncs.end()) {
    ShowMessage(Fill(u"%s 函数名已经被注册过", f->m_FullName));
    // Compiled calls and callers' scans may still point at the old object.
    m_ReplacedRelationFuncs.push_back(std::move(it->second));
    it->second = std::move(f);
  } else {
    m_RelationFuncs.emplace(registered->m_FullName, std::move(f));
  }
  if (owned) return;

  // Walks back from the name to the nearest token with text, which begins the signature. In "int
  // Foo(int a) { return a; }" this is "int" at offset 0.
  int signatureStart = -1;
  for (int i = nameIndex - 1; i >= 0 && signatureStart < 0; --i) {
    if (tokens[static_cast<size_t>(i)].hasText) signatureStart = tokens[static_cast<size_t>(i)].start;
  }
  if (signatureStart < 0) throw CErrorException("RegisterRelationFunction error");
  int end = registered->m_BodyStart;
  // Reads on from the ")" to the "{", ";" or end of text, so trailing words stay in the signature.
  // In the example above the "{" is at 15, giving the first 15 units.
  for (int p = end;;) {
    const Token tok = ScanToken(*this, t, p);
    if (tok.kind == END_OF_TEXT || tok.kind == LEX_ERROR || tok.kind == SEP_LBRACE || tok.kind == SEP_SEMICOLON) {
      end = tok.kind == END_OF_TEXT ? static_cast<int>(registered->m_Text.size()) : tok.start;
      break;
    }
  }
  const std::u16string signature = registered->m_Text.substr(static_cast<size_t>(signatureStart),
                                                             static_cast<size_t>(end - signatureStart));
  registered->m_SignatureUnit.reset(Compile(signature.c_str(), nullptr, nullptr, nullptr, START_FUNCTITLE));
}

// Free functions are found by their bare name, owned ones by "Type::Name". The compiler keeps
// ownership; null means no such function.
CRegisterRelationFunc* CCompiler::FindRelationFunc(std::u16string_view fullName) const {
  auto it = m_RelationFuncs.find(std::u16string(fullName));
  return it == m_RelationFuncs.end() ? nullptr : it->second.get();
}

// The body scan: a small state machine over the tokens, which follows the
// parameters (and locals taken from a view's iterator) into accessor calls
// and calls of other relation functions.
class RelationScanner {
 public:
  RelationScanner(CCompiler& compiler, CRegisterRelationFunc& f) : m_Compiler(compiler), m_F(f) {}

  void Run() {
    const char16_t* text = m_F.m_Text.c_str();
    m_Text = text;
    for (;;) {
      Token tok = Next();
      if (tok.kind == END_OF_TEXT) break;
      // A false result from Step stops the scan of this function; flags and calls gathered up to
      // there are kept.
      if (!Step(tok)) break;
    }
  }

 private:
  // For "p->Level()" the modes run kNormal, kAfterPointer after "p", kMember after "->" and
  // kAfterName after "Level", and the "(" then triggers Call. kSkip swallows the member name after
  // an object that is not followed.
  enum Mode { kNormal, kAfterPointer, kMember, kAfterName, kSkip };
  // item is the parameter whose flags are set. override is the record type reached through a
  // view's iterator; it replaces the type name when looking up relation functions, while column
  // reads are still charged to item.
  struct Tracked {
    RelationFuncParam* item = nullptr;
    CRegisterRecord* override = nullptr;
  };
  // depth is the bracket level inside the call's own parentheses. The call pointer survives growth
  // of m_Calls because that vector holds unique_ptrs.
  struct OpenCall {
    RelationFuncCall* call;
    int32_t depth;
  };

  // The next token with the bracket bookkeeping done; a lexical error ends
  // the whole registration pass.
  Token Next() {
    Token tok = ScanToken(m_Compiler, m_Text, m_F.m_ScanPosition);
    const bool afterLParen = m_PrevLParen;
    m_PrevLParen = tok.kind == SEP_LPAREN;
    if (tok.kind == SEP_LPAREN) {
      ++m_Depth;
    } else if (tok.kind == SEP_COMMA) {
      // Just a comma at the call's own level separates its arguments: in "F(G(a, b), c)" F is open
      // at depth 1, and the comma between a and b is at depth 2.
      if (!m_Open.empty() && m_Open.back().depth == m_Depth) m_Open.back().call->m_Args.push_back(m_Item);
    } else if (tok.kind == SEP_RPAREN) {
      // A ")" directly after "(" closes an empty list and adds nothing, so "p->F()" keeps p as its
      // single argument, put there by Open.
      if (!m_Open.empty() && m_Open.back().depth == m_Depth && !afterLParen) m_Open.back().call->m_Args.push_back(m_Item);
      --m_Depth;
      if (!m_Open.empty() && m_Open.back().depth > m_Depth) m_Open.pop_back();
    } else if (tok.kind == LEX_ERROR) {
      IllegalSyntax(m_F.m_FullName, true);
    }
    return tok;
  }

  Token Peek() {
    // Works on a copy of the position and leaves depth and arguments untouched; to consume the
    // token, Next must be called afterwards.
    int p = m_F.m_ScanPosition;
    return ScanToken(m_Compiler, m_Text, p);
  }

  RelationFuncParam* FindParam(std::u16string_view name) const {
    for (const auto& p : m_F.m_Params) {
      // Null entries are unregistered types. The owner is passed over because it is reached
      // through the "this" keyword in StartItem.
      if (p && p.get() != m_F.m_Owner && p->m_Name == name) return p.get();
    }
    return nullptr;
  }

  // The item a name stands for: a parameter or a tracked local.
  std::optional<Tracked> ItemOf(std::u16string_view name) const {
    // Parameters are tried before locals, and a local declared without a source yields no item.
    if (RelationFuncParam* p = FindParam(name)) return Tracked{p, nullptr};
    auto it = m_Locals.find(std::u16string(name));
    if (it != m_Locals.end() && it->second) return *it->second;
    return std::nullopt;
  }

  bool Step(const Token& tok) {
    switch (m_Mode) {
      case kNormal: return Normal(tok);
      // A token other than "->" merely resets the mode. For "," or ")" Next has already stored the
      // argument, so a bare parameter in a call is still recorded.
      case kAfterPointer: m_Mode = tok.kind == SEP_ARROW ? kMember : kNormal; return true;
      case kMember:
        if (tok.hasText) {
          m_Names.push_back(tok.text);
          m_Mode = kAfterName;
        } else {
          m_Mode = kNormal;
        }
        return true;
      case kAfterName:
        if (tok.kind == SEP_LPAREN) {
          Call(m_Names.back());
        } else if (tok.kind == SEP_DOT || tok.kind == SEP_ARROW) {
          // Keeps "x.Level()" on an unfollowed x from being taken for the owner's own Level.
          m_Mode = kSkip;
        } else if (tok.hasText) {
          // A parameter or tracked local after a name (a return, a cast)
          // starts an accessor as in normal mode.
          if (StartItem(tok)) return true;
          m_Names.push_back(tok.text);
        } else {
          m_Mode = kNormal;
        }
        return true;
      case kSkip: m_Mode = kNormal; return true;
    }
    return true;
  }

  // "this", a parameter or a tracked local becomes the current item.
  bool StartItem(const Token& tok) {
    // Cleared even when nothing matches, so that a number or unknown name does not inherit the
    // previous parameter as its item.
    m_Item = nullptr;
    m_Override = nullptr;
    if (tok.kind == KW_THIS && m_F.m_Owner) {
      m_Item = m_F.m_Owner;
    } else if (std::optional<Tracked> t = tok.hasText ? ItemOf(tok.text) : std::nullopt) {
      m_Item = t->item;
      m_Override = t->override;
    } else {
      return false;
    }
    m_Mode = kAfterPointer;
    return true;
  }

  bool Normal(const Token& tok) {
    if (tok.kind == REGRECORD) {
      Declaration(static_cast<CRegisterRecord*>(tok.pointer));
      return true;
    }
    if (tok.kind == REGVIEW) {
      ShowMessage(Fill(u"不允许在函数%s中声明或强转%s", m_F.m_FullName, static_cast<CRegisterDBView*>(tok.pointer)->m_Name));
      return false;
    }
    if (StartItem(tok)) return true;
    // StartItem has already taken locals that stand for an item, so this serves those declared
    // without one, as in "R* r; r = v->CurrItem();".
    if (tok.hasText && m_Locals.count(tok.text) && Peek().kind == SEP_ASSIGN) {
      Next();
      return Assignment(tok.text);
    }
    if (tok.hasText) {
      m_Names.push_back(tok.text);
      m_Mode = kAfterName;
    } else if (tok.kind == SEP_DOT || tok.kind == SEP_ARROW) {
      m_Mode = kSkip;
    }
    return true;
  }

  void Open(CRegisterRelationFunc* callee, RelationFuncParam* first) {
    auto call = std::make_unique<RelationFuncCall>();
    call->m_Callee = callee;
    if (first) call->m_Args.push_back(first);
    // m_Depth already counts the call's "(", so it equals the level of the commas between its
    // arguments.
    m_Open.push_back(OpenCall{call.get(), m_Depth});
    m_F.m_Calls.push_back(std::move(call));
  }

  // A call or accessor of name; its "(" has raised the depth already.
  void Call(const std::u16string& name) {
    m_Mode = kNormal;
    // With no current item, a free function looks for another free function, while an owned one
    // treats the bare name as a member of "this".
    if (!m_Item) {
      if (!m_F.m_Owner) {
        if (CRegisterRelationFunc* callee = m_Compiler.FindRelationFunc(name)) Open(callee, nullptr);
        return;
      }
      m_Item = m_F.m_Owner;
      m_Override = nullptr;
    }
    const int32_t column = m_Item->FindColumn(name);
    if (column >= 0) {
      // This is where a direct read is recorded. Reads made by callees are added later by
      // BuildRelationFunctionRelation.
      m_Item->m_Used[static_cast<size_t>(column)] = 1;
      // What follows an accessor is a value, no longer the parameter.
      m_Item = nullptr;
      m_Override = nullptr;
      return;
    }
    if (m_Item->m_View) {
      if (CRegisterRecord* record = IteratorRecord(m_Item->m_View, name)) {
        // An iterator accessor takes no arguments. Its ")" is consumed here, so the following "->"
        // is seen in kAfterPointer with the view still as the item.
        if (Peek().kind != SEP_RPAREN) return;
        Next();
        m_Override = record;
        m_Mode = kAfterPointer;
        return;
      }
    }
    const char16_t* owner = m_Override ? m_Override->Name() : m_Item->TypeName();
    if (CRegisterRelationFunc* callee = m_Compiler.FindRelationFunc(Fill(u"%s::%s", owner, name))) Open(callee, m_Item);
  }

  // The record of the view's iterator that "Curr" followed by its name reaches.
  CRegisterRecord* IteratorRecord(const CRegisterDBView* view, std::u16string_view name) const {
    // "CurrItem" matches an iterator named "Item". A null result makes the callers treat the name
    // as something other than an iterator.
    if (name.substr(0, 4) != u"Curr") return nullptr;
    for (const RegViewIterator& it : view->m_Iterators) {
      if (it.iteratorName && name.substr(4) == it.iteratorName && it.recordName) {
        return m_Compiler.FindRegRecord(it.recordName);
      }
    }
    return nullptr;
  }

  // After "= S": S's item, through a view's iterator accessor when S is a
  // view, up to the ";". False when the tokens do not follow the pattern.
  bool Source(std::optional<Tracked>& tracked) {
    Token s = Next();
    std::optional<Tracked> item = s.hasText ? ItemOf(s.text) : std::nullopt;
    if (!item) return false;
    if (item->item->m_View) {
      if (Next().kind != SEP_ARROW) return false;
      Token curr = Next();
      CRegisterRecord* record = curr.hasText ? IteratorRecord(item->item->m_View, curr.text) : nullptr;
      // The tokens are read left to right through the short-circuit, so the order of these tests
      // must follow the text "( ) ;".
      if (!record || Next().kind != SEP_LPAREN || Next().kind != SEP_RPAREN || Next().kind != SEP_SEMICOLON) return false;
      tracked = Tracked{item->item, record};
      return true;
    }
    if (Next().kind != SEP_SEMICOLON) return false;
    tracked.reset();
    return true;
  }

  void Declaration(CRegisterRecord* record) {
    m_Mode = kNormal;
    // Reports the declaration and lets the scan continue from the token reached, unlike a refused
    // assignment, which stops it.
    auto refuse = [&] { ShowMessage(Fill(u"函数%s中的%s不支持", m_F.m_FullName, record->Name())); };
    if (Next().kind != SEP_STAR) return refuse();
    Token local = Next();
    if (!local.hasText) return refuse();
    Token after = Next();
    std::optional<Tracked> tracked;
    if (after.kind == SEP_SEMICOLON) {
      // The entry is created without an item, so that Normal recognises the local when it is
      // assigned later.
      m_Locals[local.text].reset();
      return;
    }
    if (after.kind != SEP_ASSIGN || !Source(tracked)) return refuse();
    m_Locals[local.text] = tracked;
  }

  bool Assignment(const std::u16string& local) {
    m_Mode = kNormal;
    std::optional<Tracked> tracked;
    if (!Source(tracked)) {
      ShowMessage(Fill(u"在函数%s中声明的%s不支持", m_F.m_FullName, local));
      return false;
    }
    m_Locals[local] = tracked;
    return true;
  }

  CCompiler& m_Compiler;
  CRegisterRelationFunc& m_F;
  const char16_t* m_Text = nullptr;
  int32_t m_Depth = 0;
  std::vector<OpenCall> m_Open;
  RelationFuncParam* m_Item = nullptr;
  CRegisterRecord* m_Override = nullptr;
  std::vector<std::u16string> m_Names;
  std::unordered_map<std::u16string, std::optional<Tracked>> m_Locals;
  bool m_PrevLParen = false;
  Mode m_Mode = kNormal;
};

void CCompiler::CompileRelationFunction(CRegisterRelationFunc* f) { RelationScanner(*this, *f).Run(); }

// Gives direct children of the owner's record a copy of the function, then recurses so that deeper
// levels inherit from the nearest type having it. If B derives from A and C from B, an own B::F
// blocks A's copy and C receives B's.
void CCompiler::RegisterChildRelationFunction(CRegisterRelationFunc* f) {
  const CRegisterRecord* parent = f->m_Owner ? f->m_Owner->m_Record : nullptr;
  if (!parent) return;
  std::vector<CRegisterRecord*> children;
  for (const auto& [name, record] : m_RegRecords) {
    if (record->Parent() == parent) children.push_back(record.get());
  }
  for (CRegisterRecord* child : children) {
    std::u16string fullName = Fill(u"%s::%s", child->Name(), f->m_ShortName);
    // A derived type with its own function of the name keeps it, and so do its own derived types.
    if (FindRelationFunc(fullName)) continue;
    auto copy = std::make_unique<CRegisterRelationFunc>();
    copy->m_Text = f->m_Text;
    // The scan starts again at the body, with "this" now being the child, so names resolve against
    // the child's properties and functions.
    copy->m_ScanPosition = f->m_BodyStart;
    copy->m_BodyStart = f->m_BodyStart;
    copy->m_ShortName = f->m_ShortName;
    copy->m_FullName = fullName;
    copy->m_Params.push_back(std::make_unique<RelationFuncParam>(u"this", nullptr, child));
    copy->m_Owner = copy->m_Params.front().get();
    // Entry 0 is the owner and was replaced above; null entries are kept to preserve the
    // positions.
    for (size_t i = 1; i < f->m_Params.size(); ++i) {
      copy->m_Params.push_back(f->m_Params[i] ? FreshCopy(*f->m_Params[i]) : nullptr);
    }
    CRegisterRelationFunc* added = copy.get();
    m_RelationFuncs.emplace(std::move(fullName), std::move(copy));
    RegisterChildRelationFunction(added);
  }
}

void CCompiler::CompileAllRelationFunctions() {
  // Registering children inserts into m_RelationFuncs, so the loop runs over a list of pointers
  // taken beforehand instead of the changing table.
  std::vector<CRegisterRelationFunc*> snapshot;
  for (const auto& [name, f] : m_RelationFuncs) snapshot.push_back(f.get());
  for (CRegisterRelationFunc* f : snapshot) {
    if (f->m_Owner && f->m_Owner->m_Record) RegisterChildRelationFunction(f);
  }
  snapshot.clear();
  // Taken again to include the new copies. Their names must exist before any body is scanned,
  // because a call whose callee is not found is not recorded.
  for (const auto& [name, f] : m_RelationFuncs) snapshot.push_back(f.get());
  for (CRegisterRelationFunc* f : snapshot) CompileRelationFunction(f);
}

// Works depth first: callees are built before their flags are copied to the arguments passed to
// them. The state is set to 1 before the loop so that a recursive call finds this function in
// progress and does not descend again.
void CCompiler::BuildRelationFunctionRelation(CRegisterRelationFunc* f) {
  f->m_BuildState = 1;
  bool unfinished = false;
  for (const auto& call : f->m_Calls) {
    CRegisterRelationFunc* callee = call->m_Callee;
    if (callee->m_BuildState == 0) BuildRelationFunctionRelation(callee);
    if (callee->m_BuildState != 3) unfinished = true;
    for (size_t j = 0; j < callee->m_Params.size() && j < call->m_Args.size(); ++j) {
      const RelationFuncParam* parameter = callee->m_Params[j].get();
      RelationFuncParam* argument = call->m_Args[j];
      if (!parameter || !argument) continue;
      if (argument->m_Used.size() < parameter->m_Used.size()) ShowMessage(u"图形数据库Bug");
      for (size_t k = 0; k < parameter->m_Used.size(); ++k) {
        if (!parameter->m_Used[k]) continue;
        // Columns are matched by name because positions may differ: if the callee reads Level at
        // index 1 and the argument has Level at index 0, flag 0 is set.
        const int32_t column = argument->FindColumn(parameter->ColumnName(static_cast<int32_t>(k)));
        if (column >= 0) argument->m_Used[static_cast<size_t>(column)] = 1;
      }
    }
  }
  // State 2 marks a result that used a callee still in progress or itself unfinished, whose flags
  // may still grow.
  f->m_BuildState = unfinished ? 2 : 3;
}

// If A and B call each other and A comes first, B is built inside A with A's flags so far and ends
// in state 2. A then takes B's flags and is set to 3; B is reset to 0 and rebuilt against the
// finished A.
void CCompiler::BuildRelationFunctionRelations() {
  for (auto& [name, f] : m_RelationFuncs) f->m_BuildState = 0;
  for (auto it = m_RelationFuncs.begin(); it != m_RelationFuncs.end(); ++it) {
    if (it->second->m_BuildState == 3) continue;
    BuildRelationFunctionRelation(it->second.get());
    it->second->m_BuildState = 3;
    // Functions a recursion left unfinished are built again in their turn.
    for (auto later = std::next(it); later != m_RelationFuncs.end(); ++later) {
      if (later->second->m_BuildState != 3) later->second->m_BuildState = 0;
    }
  }
}

}  // namespace qor
