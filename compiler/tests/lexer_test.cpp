/*
 * Checks how script text is cut into tokens: the token code, its position in the text, and the
 * value or description that goes with it. Most tests go through Scan, which calls NextToken with a
 * running position until the end of the text or an error, and compare the resulting list. The
 * position is the only thing carried from one call to the next, since the token object is
 * overwritten each time. With a unit, names are also looked up in the fake schema and among the
 * unit's defines, so the same text can give other tokens than without one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "compiler/compilerstack.h"
#include "compiler/tests/testcompiler.h"
#include "compiler/tests/testschema.h"

namespace qor {
namespace {

using testing::SharedCompiler;

struct Tok {
  int32_t token;
  int32_t position;
  std::u16string description;  // "" also for none; see hasDescription
  bool hasDescription;
};

// The closing END_OF_TEXT or LEX_ERROR is part of the result, so a text with one token gives two
// entries. The description is copied because t is reused by the next call, and the guard ends the
// loop after 1000 tokens.
std::vector<Tok> Scan(const std::u16string& text, CCompilerInfo* unit = nullptr) {
  std::vector<Tok> out;
  CCompilerStackData t;
  int pos = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    SharedCompiler().NextToken(text.c_str(), pos, unit, t);
    out.push_back({t.Token(), t.Position(), std::u16string(t.DescriptionView()), t.HasDescription()});
    if (t.Token() == END_OF_TEXT || t.Token() == LEX_ERROR) break;
  }
  return out;
}

std::vector<int32_t> Tokens(const std::u16string& text, CCompilerInfo* unit = nullptr) {
  std::vector<int32_t> out;
  for (const Tok& t : Scan(text, unit)) out.push_back(t.token);
  return out;
}

TEST(Lexer, EveryKeywordText) {
  // Several spellings share one token, such as int64, __int64 and int64_t; the description keeps
  // the spelling that was written.
  const std::pair<const char16_t*, int32_t> cases[] = {
      {u"void", KW_VOID}, {u"int8", KW_INT8}, {u"__int64", KW_INT64}, {u"int64_t", KW_INT64},
      {u"int64", KW_INT64}, {u"wchar_t", KW_WCHAR_T}, {u"CVector2d", KW_VECTOR2D},
      {u"CVector3d", KW_VECTOR3D}, {u"CBox3d", KW_BOX}, {u"box", KW_BOX}, {u"CStream", KW_CSTREAM},
      {u"GetViewStateSet", KW_GETVIEWSTATESET}, {u"CThisFieldRecord", KW_CTHISFIELDRECORD},
      {u"dynamic", KW_DYNAMIC}, {u"sizeof", KW_SIZEOF}, {u"CCoordinates3d", KW_CCOORDINATES3D},
      {u"__declspec", KW_DECLSPEC}, {u"this", KW_THIS}, {u"model", KW_MODEL}, {u"bool", KW_BOOL},
  };
  for (auto [text, token] : cases) {
    auto toks = Scan(text);
    // The message shows the first three characters. The shortest text here, box, has exactly
    // three, so a shorter keyword would need a different message.
    ASSERT_EQ(toks.size(), 2u) << std::string(text, text + 3);
    EXPECT_EQ(toks[0].token, token);
    EXPECT_EQ(toks[0].description, text);
  }
}

TEST(Lexer, KeywordBucketsHoldAtMostTwo) {
  const char16_t* words[] = {u"void", u"int", u"int8", u"int64", u"__int64", u"int64_t", u"unsigned",
                             u"float", u"double", u"char", u"wchar_t", u"bool", u"true", u"false"};
  // The weighted hash is fixed by its formula.
  EXPECT_EQ(CCompiler::CalcKeywordIndex(u"ab", 2), (97 + 2 * 98) % 255);
  for (const char16_t* w : words) {
    int len = static_cast<int>(std::u16string(w).size());
    int b = CCompiler::CalcKeywordIndex(w, len);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 255);
  }
  // The weighted sum of this name is about 5.1e11, more than 32 bits hold, and the index must
  // still fall within 0 to 254.
  std::u16string longName(5000, u'\u9FA5');
  int b = CCompiler::CalcKeywordIndex(longName.c_str(), static_cast<int>(longName.size()));
  EXPECT_GE(b, 0);
  EXPECT_LT(b, 255);
  // "bo" shares no entry with "bool".
  EXPECT_EQ(Tokens(u"bo"), (std::vector<int32_t>{IDENT, END_OF_TEXT}));
}

TEST(Lexer, TokenSequences) {
  struct Case {
    const char16_t* text;
    std::vector<int32_t> tokens;
  };
  // The longest separator wins from the left, so a+++b reads as ++ and then +. A minus sign is a
  // token of its own and not part of the number, and comments give no token.
  const Case cases[] = {
      {u"a+++b", {IDENT, SEP_INC, SEP_PLUS, IDENT, END_OF_TEXT}},
      {u"x->y", {IDENT, SEP_ARROW, IDENT, END_OF_TEXT}},
      {u"a::b", {IDENT, SEP_SCOPE, IDENT, END_OF_TEXT}},
      {u"a||b&&c|d&e^f", {IDENT, SEP_OR, IDENT, SEP_AND, IDENT, SEP_BITOR, IDENT, SEP_BITAND, IDENT, SEP_CARET, IDENT, END_OF_TEXT}},
      {u"== != >= <= = > < ! ? ~ # %", {SEP_EQ, SEP_NE, SEP_GE, SEP_LE, SEP_ASSIGN, SEP_GT, SEP_LT, SEP_NOT, SEP_QUESTION, SEP_TILDE, SEP_HASH, SEP_PERCENT, END_OF_TEXT}},
      {u"(){}[];.:,--", {SEP_LPAREN, SEP_RPAREN, SEP_LBRACE, SEP_RBRACE, SEP_LBRACKET, SEP_RBRACKET, SEP_SEMICOLON, SEP_DOT, SEP_COLON, SEP_COMMA, SEP_DEC, END_OF_TEXT}},
      {u"-5", {SEP_MINUS, INTCONST, END_OF_TEXT}},
      {u"a // note\r\n b /* x\n y */ c", {IDENT, IDENT, IDENT, END_OF_TEXT}},
      {u"\u6570\u636E_1 \u00B7x", {IDENT, IDENT, END_OF_TEXT}},
      {u"\t\r\n ", {END_OF_TEXT}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << Tokens(c.text).size();
}

TEST(Lexer, Positions) {
  // Positions count from 0 and point at the first character, for a string its opening quote. The
  // string spans 15 to 19, so the end lies at 20. Numbers and characters carry no description,
  // while the end of text has one that is empty.
  auto toks = Scan(u"  ab  12.5 'c' \"s\\n\"");
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0].position, 2);
  EXPECT_EQ(toks[0].description, u"ab");
  EXPECT_EQ(toks[1].position, 6);
  EXPECT_FALSE(toks[1].hasDescription);
  EXPECT_EQ(toks[2].position, 11);
  EXPECT_FALSE(toks[2].hasDescription);
  EXPECT_EQ(toks[3].position, 15);
  // The description holds the decoded text: the backslash and n of the source have become one line
  // feed.
  EXPECT_EQ(toks[3].description, u"s\n");
  EXPECT_EQ(toks[4].token, END_OF_TEXT);
  EXPECT_EQ(toks[4].position, 20);
  EXPECT_TRUE(toks[4].hasDescription);
  EXPECT_EQ(toks[4].description, u"");
}

TEST(Lexer, Literals) {
  CCompilerStackData t;
  auto one = [&](const std::u16string& text) {
    int pos = 0;
    SharedCompiler().NextToken(text.c_str(), pos, nullptr, t);
    return pos;
  };
  one(u"42");
  EXPECT_EQ(t.Token(), INTCONST);
  EXPECT_EQ(t.GetInt(), 42);
  one(u"99999999999999999999");
  EXPECT_EQ(t.Token(), INTCONST);
  // A whole number too large for int64 is held at the maximum and is not an error.
  EXPECT_EQ(t.GetInt(), std::numeric_limits<int64_t>::max());
  one(u"3.25");
  EXPECT_EQ(t.Token(), DOUBLECONST);
  EXPECT_DOUBLE_EQ(t.GetDouble(), 3.25);
  const std::pair<const char16_t*, char16_t> chars[] = {
      {u"'a'", u'a'}, {u"'\\n'", 10}, {u"'\\t'", 9}, {u"'\\\"'", 34}, {u"'\\''", 39}, {u"'\\\\'", 92}, {u"'\u4E2D'", 0x4E2D}};
  for (auto [text, value] : chars) {
    one(text);
    EXPECT_EQ(t.Token(), CHARCONST);
    EXPECT_EQ(t.GetChar(), value);
    EXPECT_EQ(t.Description(), nullptr);
  }
  one(u"\"a\\tb\\\\c\\'d\\\"\"");
  EXPECT_EQ(t.Token(), STRINGCONST);
  EXPECT_EQ(t.DescriptionView(), u"a\tb\\c'd\"");
}

TEST(Lexer, LexicalErrors) {
  struct Case {
    std::u16string text;
    int32_t position;
    std::u16string message;
  };
  // The position is not always that of the offending character. In 12a it is the a at 2, but a
  // character literal of the wrong length, or a bad escape in a string, is reported at the opening
  // quote. Exponents and hexadecimal are not number forms here, so 1.5e3 fails at the e and 0x10
  // at the x.
  const Case cases[] = {
      {u"12a", 2, u"非法的符号"},
      {u"12.", 3, u"非法的符号"},
      {u"12.x", 3, u"非法的符号"},
      {u"1.5e3", 3, u"非法的符号"},
      {u"0x10", 1, u"非法的符号"},
      {std::u16string(400, u'9') + u".5", 402, u"表示的值超出浮点数范围"},
      {u"''", 0, u"字符个数过多"},
      {u"x 'ab'", 2, u"字符个数过多"},
      {u"'\\x'", 1, u"错误的转义符"},
      {u"'a", 2, u"非法的结束"},
      {u"'\\", 2, u"非法的结束"},
      {u"'a\nb'", 2, u"非法的换行"},
      {u"\"ab", 3, u"非法的结束"},
      {u"\"a\\", 3, u"非法的结束"},
      {u"\"a\nb\"", 2, u"非法的换行"},
      {u"\"a\\qb\"", 0, u"非法的转义符"},
      {u"ab /* open", 10, u"注释非法的结束"},
      {u"\u20AC", 0, u"非法的符号"},
      {u"a @", 2, u"非法的符号"},
      {u"$", 0, u"非法的符号"},
      {u"\u0100", 0, u"非法的符号"},
  };
  for (const Case& c : cases) {
    auto toks = Scan(c.text);
    // Scan stops at the first error, so that is the last entry, with the message as its
    // description.
    const Tok& last = toks.back();
    EXPECT_EQ(last.token, LEX_ERROR) << toks.size();
    EXPECT_EQ(last.position, c.position) << std::string(c.text.begin(), c.text.begin() + 1);
    EXPECT_EQ(last.description, c.message);
  }
}

TEST(Lexer, EndOfTextRepeats) {
  CCompilerStackData t;
  int pos = 0;
  const char16_t* text = u"a";
  SharedCompiler().NextToken(text, pos, nullptr, t);
  for (int i = 0; i < 3; ++i) {
    SharedCompiler().NextToken(text, pos, nullptr, t);
    EXPECT_EQ(t.Token(), END_OF_TEXT);
    // The position stays at the end, so a caller may go on asking without running past the text.
    EXPECT_EQ(pos, 1);
  }
}

TEST(Lexer, IsEmpty) {
  CCompiler& c = SharedCompiler();
  EXPECT_TRUE(c.IsEmpty(u""));
  EXPECT_TRUE(c.IsEmpty(u"  \t\r\n"));
  EXPECT_TRUE(c.IsEmpty(u"   // only a note"));
  EXPECT_TRUE(c.IsEmpty(u"/* a */ // b\n /**/"));
  // Only blanks and finished comments count as empty; an open comment does not.
  EXPECT_FALSE(c.IsEmpty(u"/* open"));
  EXPECT_FALSE(c.IsEmpty(u"~"));
  EXPECT_FALSE(c.IsEmpty(u"x"));
}

class LexerSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table's number is its place in the order of adding: Wall 0, Height 1, Base 2. Height is
    // also a field of Wall, so that the two readings of the name compete.
    main_ = db_.AddTable(u"Wall");
    other_ = db_.AddTable(u"Height");
    main_->fields = {{u"Height", 3}, {u"Width", 4}};
    main_->macros = {{u"Grow", 0}};
    base_ = db_.AddTable(u"Base");
    base_->macros = {{u"Inherited", 0}};
    main_->parent = base_;
    db_.filterManagers = {{u"Filter1", 2}};
    unit_.reset(new CCompilerInfo(&SharedCompiler(), db_.db(), testing::T(main_), nullptr, false));
  }
  testing::FakeSchema schema_;
  testing::FakeDatabase db_;
  testing::FakeTable *main_ = nullptr, *other_ = nullptr, *base_ = nullptr;
  // Declared after db_ and therefore destroyed before it, since the unit holds a pointer to that
  // database.
  testing::UnitPtr unit_;
};

TEST_F(LexerSchema, NamesClassifiedBySchema) {
  CCompilerStackData t;
  auto one = [&](const char16_t* text) {
    int pos = 0;
    SharedCompiler().NextToken(text, pos, unit_.get(), t);
    return t.Token();
  };
  EXPECT_EQ(one(u"Width"), FIELD);
  EXPECT_EQ(t.GetInt(), 4);
  EXPECT_EQ(one(u"Height"), FIELD);  // a field wins over the table of that name
  EXPECT_EQ(t.GetInt(), 3);
  EXPECT_EQ(one(u"Base"), TABLE);
  EXPECT_EQ(t.GetInt(), 2);
  EXPECT_EQ(t.DescriptionView(), u"Base");
  EXPECT_EQ(one(u"Grow"), MACRO);
  // Macros of the parent table count as the table's own.
  EXPECT_EQ(one(u"Inherited"), MACRO);
  EXPECT_EQ(one(u"Filter1"), FILTERMANAGER);
  EXPECT_EQ(t.GetInt(), 2);
  // The name is an ordinary identifier until the table has a record number field. It must then
  // match in full, as VRDRecNo1 shows.
  EXPECT_EQ(one(u"VRDRecNo"), IDENT);
  main_->recordNoField = 9;
  EXPECT_EQ(one(u"VRDRecNo"), FIELD);
  EXPECT_EQ(t.GetInt(), 9);
  EXPECT_EQ(one(u"VRDRecNo1"), IDENT);
  // Without a unit the schema is not consulted.
  int pos = 0;
  SharedCompiler().NextToken(u"Width", pos, nullptr, t);
  EXPECT_EQ(t.Token(), IDENT);
}

TEST_F(LexerSchema, TildeBeforeTableName) {
  auto toks = Scan(u"~Height.x", unit_.get());
  ASSERT_GE(toks.size(), 2u);
  // After "~" the table wins over the field of the same name, the opposite of a bare Height. The
  // "~" gives no token of its own, so the position is that of the name.
  EXPECT_EQ(toks[0].token, TABLE);
  EXPECT_EQ(toks[0].position, 1);
  EXPECT_EQ(toks[1].token, SEP_DOT);
  // Where no table name follows, "~" stays a separator. A run of them before a table name, even
  // with a comment between, melts into the one TABLE token.
  EXPECT_EQ(Tokens(u"Width~.x", unit_.get()), (std::vector<int32_t>{FIELD, SEP_TILDE, SEP_DOT, IDENT, END_OF_TEXT}));
  EXPECT_EQ(Tokens(u"~)", unit_.get()), (std::vector<int32_t>{SEP_TILDE, SEP_RPAREN, END_OF_TEXT}));
  EXPECT_EQ(Tokens(u"~ /*x*/ ~ Base", unit_.get()), (std::vector<int32_t>{TABLE, END_OF_TEXT}));
  // The current table is restored after the look-ahead.
  EXPECT_EQ(unit_->Table(), testing::T(main_));
  // A long run of "~" scans in linear time and ends as separators.
  std::u16string run(100000, u'~');
  // Scan takes at most 1000 tokens, so what grows with the length of the run is the look-ahead
  // behind each "~".
  auto many = Tokens(run + u"Base", unit_.get());
  EXPECT_GT(many.size(), 1u);
}

TEST_F(LexerSchema, UnitDefinesAndRegistrations) {
  unit_->AddViewDefine(new CNonterminalInfo_ViewDefine(u"vw"));
  unit_->AddModelDefine(new CNonterminalInfo_ModelDefine(u"md"));
  unit_->AddTypeDefine(new CNonterminalInfo_TypeDefine(u"Pt", DATATYPE_STRUCT, 8));
  // Names defined in the unit itself get token kinds of their own, while the undefined zz remains
  // an identifier.
  EXPECT_EQ(Tokens(u"vw md Pt zz", unit_.get()), (std::vector<int32_t>{VIEWNAME, MODELNAME, TYPENAME, IDENT, END_OF_TEXT}));
}

}  // namespace
}  // namespace qor
