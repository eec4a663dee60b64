// Symbol numbers of the script grammar: separators, keywords, name and literal
// kinds, start symbols, end of text, lexical error and nonterminals. The
// numbers are stored in the parse-table cache file, so they never change.
#pragma once

#include <cstdint>

namespace qor {

// Each number doubles as a column index in a parse-table row, with terminals first and
// nonterminals after them. Terminals have explicit values, so reordering their lines changes
// nothing, whereas most nonterminals take their number from their position.
enum CompilerToken : int32_t {
  TOKEN_NONE = 0,
  // Separators.
  SEP_ASSIGN = 1,      // =
  SEP_GT = 2,          // >
  SEP_LT = 3,          // <
  SEP_PLUS = 4,        // +
  SEP_MINUS = 5,       // -
  SEP_STAR = 6,        // *
  SEP_SLASH = 7,       // /
  SEP_PERCENT = 8,     // %
  SEP_SEMICOLON = 9,   // ;
  SEP_DOT = 10,        // .
  SEP_COLON = 11,      // :
  SEP_COMMA = 12,      // ,
  SEP_NOT = 13,        // !
  SEP_QUESTION = 14,   // ?
  SEP_BITOR = 15,      // |
  SEP_BITAND = 16,     // &
  SEP_CARET = 17,      // ^
  SEP_TILDE = 18,      // ~
  SEP_LPAREN = 19,     // (
  SEP_RPAREN = 20,     // )
  SEP_LBRACKET = 21,   // [
  SEP_RBRACKET = 22,   // ]
  SEP_LBRACE = 23,     // {
  SEP_RBRACE = 24,     // }
  SEP_HASH = 25,       // #
  // Separators of two characters run from here to 35; those below are single characters. A scanner
  // has to try the longer form first, or ++ would be read as two plus signs.
  SEP_INC = 26,        // ++
  SEP_DEC = 27,        // --
  SEP_EQ = 28,         // ==
  SEP_NE = 29,         // !=
  SEP_GE = 30,         // >=
  SEP_LE = 31,         // <=
  SEP_SCOPE = 32,      // ::
  SEP_OR = 33,         // ||
  SEP_AND = 34,        // &&
  SEP_ARROW = 35,      // ->
  // Keywords.
  KW_VOID = 36,
  KW_INT = 37,
  KW_INT8 = 38,
  KW_INT64 = 39,  // also __int64, int64_t
  // Having a keyword does not make a type usable: types_test.cpp expects unsigned int to be
  // refused as unsupported, and likewise int8, float, char and wchar_t.
  KW_UNSIGNED = 40,
  KW_FLOAT = 41,
  KW_DOUBLE = 42,
  KW_CHAR = 43,
  KW_WCHAR_T = 44,
  KW_BOOL = 45,
  KW_TRUE = 46,
  KW_FALSE = 47,
  KW_FOR = 48,
  KW_WHILE = 49,
  KW_DO = 50,
  KW_IF = 51,
  KW_ELSE = 52,
  KW_BREAK = 53,
  KW_CONTINUE = 54,
  KW_STRUCT = 55,
  KW_CONST = 56,
  KW_SIZEOF = 57,
  KW_INCLUDE = 58,
  KW_TYPEDEF = 59,
  KW_DECLSPEC = 60,
  KW_DLLIMPORT = 61,
  KW_PRAGMA = 62,
  KW_COMMENT = 63,
  KW_RETURN = 64,
  KW_VIEW = 65,
  // Both spellings share one symbol, so the grammar cannot tell them apart.
  KW_VECTOR2D = 66,  // also CVector2d
  KW_VECTOR3D = 67,  // also CVector3d
  KW_FILEADDRESS = 68,
  KW_BOX = 69,  // also CBox3d
  KW_STREAM = 70,
  // Kept apart from KW_STREAM, so the grammar can treat the two differently; types_test.cpp writes
  // stream bare and CStream with a star.
  KW_CSTREAM = 71,
  KW_STRING = 72,
  KW_CSTRING = 73,
  KW_CURVE2D = 74,
  KW_CCURVE2D = 75,
  KW_CURVE3D = 76,
  KW_CCURVE3D = 77,
  KW_SURFACE = 78,
  KW_CSURFACE = 79,
  KW_POLYGON = 80,
  KW_CPOLYGON = 81,
  KW_BODY = 82,
  KW_CBODY = 83,
  KW_COORDINATES3D = 84,
  // Has its own symbol too, yet types_test.cpp accepts it without a star.
  KW_CCOORDINATES3D = 85,
  KW_FIELDVIEW = 86,
  KW_DATABASE = 87,
  KW_GETTABLE = 88,
  KW_GETVIEWSTATESET = 89,
  KW_MODEL = 90,
  KW_THIS = 91,
  KW_CTHISFIELDRECORD = 92,
  KW_DYNAMIC = 93,
  // Names and literals.
  IDENT = 94,
  TYPENAME = 95,
  FIELD = 96,
  TABLE = 97,
  VIEWNAME = 98,
  MACRO = 99,
  FILTERMANAGER = 100,
  MODELNAME = 101,
  REGVIEW = 102,
  REGRECORD = 103,
  REGMODEL = 104,
  INTCONST = 105,
  DOUBLECONST = 106,
  CHARCONST = 107,
  // The number after this one, 109, has no name but still takes up a terminal column.
  STRINGCONST = 108,
  // Start symbols: the first lookahead of a compile, never scanned.
  START_QUERY = 110,
  // Chosen by the caller of Compile and not by the text. The shared Compile helper of the tests
  // passes this one for whole programs, while types_test.cpp passes START_FUNCTITLE for a lone
  // signature.
  START_CALC = 111,
  START_RESOLVER = 112,
  START_INCLUDE = 113,
  START_MACRO = 114,
  START_TRIGGER = 115,
  START_VIEWDEFINE = 116,
  START_RECORD = 117,
  START_MODEL = 118,
  START_FIELDPATH = 119,
  START_FUNCTITLE = 120,
  END_OF_TEXT = 121,
  // The highest terminal; a terminal added after it would collide with NT_Program at 123.
  LEX_ERROR = 122,
  // Nonterminals.
  NT_Program = 123,
  // From here each value is the previous one plus 1, starting at 124. Inserting or removing a line
  // shifts all that follow and no longer matches stored tables.
  NT_NormalProgram,
  NT_IncludeProgram,
  NT_Include,
  NT_Includes,
  NT_IncludeProgramSentence,
  NT_NormalProgramSentence,
  NT_VarDefine,
  NT_ArrayDefine,
  NT_FuncDefine,
  NT_VarTitle,
  NT_UnconstVarTitle,
  NT_ArrayTitle,
  NT_FuncTitle,
  NT_UnconstFuncTitle,
  NT_ParamList,
  NT_ArrayDefault,
  NT_Const,
  NT_Dynamic,
  NT_DataType,
  NT_NonRefDataType,
  NT_ExprList,
  NT_Expr,
  NT_Sentences,
  NT_Sentence,
  NT_LogicOr,
  NT_LogicAnd,
  NT_ForFirst,
  NT_ForThird,
  NT_Or,
  NT_XOR,
  NT_And,
  NT_Equal_NotEqual,
  NT_Comparsion,
  NT_Add_Sub,
  NT_Mul_Div_Modulus,
  NT_PreSigns,
  NT_PostSigns,
  NT_TypeFactor,
  NT_VarVisitorFactor,
  NT_Factor,
  NT_FieldVisitor,
  NT_FieldVisitorFactor,
  NT_MacroVisitorFactor,
  NT_WhileTitle,
  NT_MatchedSentence,
  NT_UnmatchedSentence,
  NT_CallFunction,
  NT_CallDatabaseFunction,
  NT_CallFilterManagerFunction,
  NT_StructMembers,
  NT_Struct,
  NT_Typedef,
  NT_DllimportTitle,
  NT_Dllimport,
  NT_OpenBrace,
  NT_CloseBrace,
  NT_VarVisitor,
  NT_ViewDefine,
  NT_ViewFuncFactor,
  NT_ViewFields,
  NT_ViewTitle,
  NT_ViewFieldList,
  NT_View,
  NT_ViewList,
  NT_Model,
  NT_ID,
  NT_Do,
  NT_RegisterDBView,
  NT_RegisterRecord,
  NT_RegisterDBViewList,
  NT_RegisterModel,
  NT_Pragma,  // 195
};

// Catches an added or removed nonterminal, but not two that were swapped, since the last number
// stays 195.
static_assert(NT_Pragma == 195, "nonterminal numbering");

// Column counts of a parse-table row.
inline constexpr int kTerminalCount = 123;     // terminal columns 0..122
// 195 - 123 + 1 = 73. It is a literal, so it must be changed by hand together with the last
// nonterminal.
inline constexpr int kNonterminalCount = 73;   // nonterminals 123..195
inline constexpr int kFirstNonterminal = NT_Program;
// Must name the last enumerator, or IsNonterminal rejects those behind it.
inline constexpr int kLastNonterminal = NT_Pragma;
// 123 + 73 = 196 columns, so symbol numbers 0 to 195 index a row directly.
inline constexpr int kSymbolCount = kTerminalCount + kNonterminalCount;

// Counts TOKEN_NONE and the start symbols as terminals: 0 and 122 pass, 123 does not. Negative
// values such as kMissingSlot fail both this test and the next.
inline constexpr bool IsTerminal(int token) { return token >= 0 && token < kTerminalCount; }
// Both ends are included, so 123 and 195 pass and 196 is neither kind of symbol.
inline constexpr bool IsNonterminal(int token) {
  return token >= kFirstNonterminal && token <= kLastNonterminal;
}

// The value that marks a missing frame slot, an unpatched jump and a missing
// start function.
inline constexpr int32_t kMissingSlot = -111111111;

}  // namespace qor
