/*
 * Holds the grammar of the script language as one constant table and answers questions about it by
 * nonterminal and position. The rows are grouped by left side, and an index computed at compile
 * time gives each group's start and size and each row's length, which the functions at the end
 * combine. The position within a group is also the production number the reduce functions switch
 * on, so moving a row means changing their cases. Each Program row begins with a START_ symbol,
 * which lets one table serve whole scripts, includes, queries and other entry points.
 */
#include "compiler/grammar.h"

#include <array>

namespace qor {
namespace {

// Short spellings for the table below.
constexpr int32_t kAssign = SEP_ASSIGN, kSemi = SEP_SEMICOLON, kDot = SEP_DOT, kColon = SEP_COLON,
                  kComma = SEP_COMMA, kTilde = SEP_TILDE, kLP = SEP_LPAREN, kRP = SEP_RPAREN,
                  kLB = SEP_LBRACKET, kRB = SEP_RBRACKET, kLC = SEP_LBRACE, kRC = SEP_RBRACE,
                  kStar = SEP_STAR, kAmp = SEP_BITAND;

// Makes one row: P(VarVisitor, IDENT) becomes GrammarProduction{NT_VarVisitor, {IDENT}}. Only the
// left side gets the NT_ prefix; nonterminals on the right must be written with it. Places not
// filled are zero, which is how the end of a right side is found later, so P(Includes) is an empty
// production. Operator precedence comes from the layering of the rows, from LogicOr down to
// PostSigns, and the split into matched and unmatched sentences ties an else to the nearest if.
#define P(lhs, ...) GrammarProduction{NT_##lhs, {__VA_ARGS__}}

// clang-format off
constexpr GrammarProduction kProductions[] = {
  // Program
  P(Program, START_CALC, NT_Includes, NT_NormalProgram),
  P(Program, START_CALC, NT_Includes, NT_Expr),
  P(Program, START_CALC),
  P(Program, START_QUERY, NT_Includes, NT_Expr),
  P(Program, START_INCLUDE, NT_Includes, NT_IncludeProgram),
  P(Program, START_INCLUDE),
  P(Program, START_MACRO, NT_Includes, NT_NormalProgram),
  P(Program, START_RESOLVER, NT_Includes, NT_NormalProgram),
  P(Program, START_TRIGGER, NT_Includes, NT_NormalProgram),
  P(Program, START_VIEWDEFINE, NT_ViewDefine, kSemi, NT_ViewTitle, kLP, NT_ViewFieldList, kRP, kSemi),
  P(Program, START_RECORD, KW_THIS, kLP, NT_ViewFieldList, kRP, kSemi),
  P(Program, START_MODEL, KW_MODEL, kLP, NT_RegisterDBViewList, kRP, kSemi),
  P(Program, START_FIELDPATH, NT_FieldVisitor, kTilde),
  P(Program, START_FIELDPATH, TABLE, kLP, NT_FieldVisitor, kTilde, kRP),
  P(Program, START_FUNCTITLE, NT_FuncTitle),
  // NormalProgram
  P(NormalProgram, NT_NormalProgramSentence),
  P(NormalProgram, NT_NormalProgram, NT_Include),
  P(NormalProgram, NT_NormalProgram, NT_NormalProgramSentence),
  // IncludeProgram
  P(IncludeProgram, NT_IncludeProgramSentence),
  P(IncludeProgram, NT_IncludeProgram, NT_Include),
  P(IncludeProgram, NT_IncludeProgram, NT_IncludeProgramSentence),
  // Include
  P(Include, SEP_HASH, KW_INCLUDE, STRINGCONST),
  // Includes
  P(Includes),
  P(Includes, NT_Includes, NT_Include),
  // IncludeProgramSentence
  P(IncludeProgramSentence, NT_FuncDefine),
  P(IncludeProgramSentence, kSemi),
  P(IncludeProgramSentence, NT_Struct),
  P(IncludeProgramSentence, NT_Typedef),
  P(IncludeProgramSentence, NT_Pragma),
  P(IncludeProgramSentence, NT_Dllimport),
  // NormalProgramSentence
  P(NormalProgramSentence, NT_VarDefine, kSemi),
  P(NormalProgramSentence, NT_ArrayDefine, kSemi),
  P(NormalProgramSentence, NT_FuncDefine),
  P(NormalProgramSentence, kSemi),
  P(NormalProgramSentence, NT_Struct),
  P(NormalProgramSentence, NT_Typedef),
  P(NormalProgramSentence, NT_Pragma),
  P(NormalProgramSentence, NT_Dllimport),
  P(NormalProgramSentence, NT_ViewDefine, kSemi),
  P(NormalProgramSentence, NT_Model, kSemi),
  // VarDefine
  P(VarDefine, NT_VarTitle),
  P(VarDefine, NT_VarTitle, kAssign, NT_Expr),
  P(VarDefine, KW_VIEW, IDENT),
  P(VarDefine, KW_MODEL, IDENT),
  // ArrayDefine
  P(ArrayDefine, NT_ArrayTitle),
  P(ArrayDefine, NT_ArrayTitle, kAssign, NT_ArrayDefault),
  // FuncDefine
  P(FuncDefine, NT_FuncTitle, kSemi),
  P(FuncDefine, NT_FuncTitle, NT_OpenBrace, NT_Sentences, NT_CloseBrace),
  // VarTitle
  P(VarTitle, KW_CONST, NT_UnconstVarTitle),
  P(VarTitle, NT_UnconstVarTitle),
  // UnconstVarTitle
  P(UnconstVarTitle, NT_DataType, IDENT),
  // ArrayTitle
  P(ArrayTitle, NT_VarTitle, kLB, kRB),
  P(ArrayTitle, NT_VarTitle, kLB, NT_Expr, kRB),
  P(ArrayTitle, NT_ArrayTitle, kLB, NT_Expr, kRB),
  // FuncTitle
  P(FuncTitle, KW_CONST, NT_UnconstFuncTitle),
  P(FuncTitle, NT_UnconstFuncTitle),
  // UnconstFuncTitle
  P(UnconstFuncTitle, NT_DataType, IDENT, kLP, NT_ParamList, kRP, NT_Dynamic),
  P(UnconstFuncTitle, NT_DataType, IDENT, kLP, kRP, NT_Dynamic),
  // ParamList
  P(ParamList, NT_VarDefine),
  P(ParamList, NT_ArrayDefine),
  P(ParamList, NT_VarDefine, kComma, NT_ParamList),
  P(ParamList, NT_ArrayDefine, kComma, NT_ParamList),
  // ArrayDefault
  P(ArrayDefault, kLC, NT_ExprList, kRC),
  // Const
  P(Const),
  P(Const, KW_CONST),
  // Dynamic
  P(Dynamic),
  P(Dynamic, KW_DYNAMIC),
  // DataType
  P(DataType, NT_NonRefDataType),
  P(DataType, NT_NonRefDataType, kAmp),
  P(DataType, KW_FIELDVIEW),
  P(DataType, REGVIEW, kStar),
  P(DataType, REGRECORD, kStar),
  P(DataType, KW_CTHISFIELDRECORD, kStar),
  // NonRefDataType
  P(NonRefDataType, KW_VOID),
  P(NonRefDataType, KW_INT),
  P(NonRefDataType, KW_INT8),
  P(NonRefDataType, KW_INT64),
  P(NonRefDataType, KW_UNSIGNED, KW_INT),
  P(NonRefDataType, KW_UNSIGNED, KW_INT8),
  P(NonRefDataType, KW_UNSIGNED, KW_INT64),
  P(NonRefDataType, KW_FLOAT),
  P(NonRefDataType, KW_DOUBLE),
  P(NonRefDataType, KW_CHAR),
  P(NonRefDataType, KW_WCHAR_T),
  P(NonRefDataType, KW_BOOL),
  P(NonRefDataType, TYPENAME),
  P(NonRefDataType, NT_NonRefDataType, kStar),
  P(NonRefDataType, KW_CURVE2D),
  P(NonRefDataType, KW_CURVE3D),
  P(NonRefDataType, KW_SURFACE),
  P(NonRefDataType, KW_POLYGON),
  P(NonRefDataType, KW_BODY),
  P(NonRefDataType, KW_VECTOR2D),
  P(NonRefDataType, KW_VECTOR3D),
  P(NonRefDataType, KW_BOX),
  P(NonRefDataType, KW_STREAM),
  P(NonRefDataType, KW_STRING),
  P(NonRefDataType, KW_FILEADDRESS),
  P(NonRefDataType, KW_CCURVE2D, kStar),
  P(NonRefDataType, KW_CCURVE3D, kStar),
  P(NonRefDataType, KW_CSURFACE, kStar),
  P(NonRefDataType, KW_CPOLYGON, kStar),
  P(NonRefDataType, KW_CBODY, kStar),
  P(NonRefDataType, KW_CSTREAM, kStar),
  P(NonRefDataType, KW_CSTRING, kStar),
  P(NonRefDataType, KW_COORDINATES3D),
  P(NonRefDataType, KW_CCOORDINATES3D),
  // ExprList
  P(ExprList, NT_Expr),
  P(ExprList, NT_ExprList, kComma, NT_Expr),
  // Expr
  P(Expr, NT_LogicOr),
  P(Expr, NT_RegisterDBView),
  P(Expr, NT_RegisterRecord),
  // Sentences
  P(Sentences),
  P(Sentences, NT_Sentences, NT_Sentence),
  // Sentence
  P(Sentence, NT_MatchedSentence),
  P(Sentence, NT_UnmatchedSentence),
  // LogicOr
  P(LogicOr, NT_LogicAnd),
  P(LogicOr, NT_LogicOr, SEP_OR, NT_LogicAnd),
  // LogicAnd
  P(LogicAnd, NT_Or),
  P(LogicAnd, NT_LogicAnd, SEP_AND, NT_Or),
  // ForFirst
  P(ForFirst, NT_ForThird),
  P(ForFirst, NT_VarVisitor, kAssign, NT_Expr),
  P(ForFirst, NT_NonRefDataType, IDENT, kAssign, NT_Expr),
  // ForThird
  P(ForThird),
  P(ForThird, NT_Expr),
  // Or
  P(Or, NT_XOR),
  P(Or, NT_Or, SEP_BITOR, NT_XOR),
  // XOR
  P(XOR, NT_And),
  P(XOR, NT_XOR, SEP_CARET, NT_And),
  // And
  P(And, NT_Equal_NotEqual),
  P(And, NT_And, kAmp, NT_Equal_NotEqual),
  // Equal_NotEqual
  P(Equal_NotEqual, NT_Comparsion),
  P(Equal_NotEqual, NT_Equal_NotEqual, SEP_EQ, NT_Comparsion),
  P(Equal_NotEqual, NT_Equal_NotEqual, SEP_NE, NT_Comparsion),
  // Comparsion
  P(Comparsion, NT_Add_Sub),
  P(Comparsion, NT_Comparsion, SEP_GE, NT_Add_Sub),
  P(Comparsion, NT_Comparsion, SEP_LE, NT_Add_Sub),
  P(Comparsion, NT_Comparsion, SEP_GT, NT_Add_Sub),
  P(Comparsion, NT_Comparsion, SEP_LT, NT_Add_Sub),
  // Add_Sub
  P(Add_Sub, NT_Mul_Div_Modulus),
  P(Add_Sub, NT_Add_Sub, SEP_PLUS, NT_Mul_Div_Modulus),
  P(Add_Sub, NT_Add_Sub, SEP_MINUS, NT_Mul_Div_Modulus),
  // Mul_Div_Modulus
  P(Mul_Div_Modulus, NT_PreSigns),
  P(Mul_Div_Modulus, NT_Mul_Div_Modulus, kStar, NT_PreSigns),
  P(Mul_Div_Modulus, NT_Mul_Div_Modulus, SEP_SLASH, NT_PreSigns),
  P(Mul_Div_Modulus, NT_Mul_Div_Modulus, SEP_PERCENT, NT_PreSigns),
  // PreSigns
  P(PreSigns, NT_PostSigns),
  P(PreSigns, SEP_NOT, NT_PreSigns),
  P(PreSigns, SEP_PLUS, NT_PreSigns),
  P(PreSigns, SEP_MINUS, NT_PreSigns),
  P(PreSigns, SEP_INC, NT_PreSigns),
  P(PreSigns, SEP_DEC, NT_PreSigns),
  // PostSigns
  P(PostSigns, NT_Factor),
  P(PostSigns, NT_PostSigns, SEP_INC),
  P(PostSigns, NT_PostSigns, SEP_DEC),
  // TypeFactor
  P(TypeFactor, INTCONST),
  P(TypeFactor, DOUBLECONST),
  P(TypeFactor, CHARCONST),
  P(TypeFactor, STRINGCONST),
  P(TypeFactor, KW_TRUE),
  P(TypeFactor, KW_FALSE),
  P(TypeFactor, TABLE),
  P(TypeFactor, KW_DATABASE),
  P(TypeFactor, FILTERMANAGER),
  P(TypeFactor, KW_GETTABLE, kLP, kRP),
  P(TypeFactor, KW_GETVIEWSTATESET, kLP, kRP),
  // VarVisitorFactor
  P(VarVisitorFactor, kLP, NT_Expr, kRP),
  P(VarVisitorFactor, NT_VarVisitor),
  P(VarVisitorFactor, NT_CallFunction),
  P(VarVisitorFactor, NT_CallDatabaseFunction),
  P(VarVisitorFactor, NT_CallFilterManagerFunction),
  // Factor
  P(Factor, NT_TypeFactor),
  P(Factor, NT_VarVisitorFactor),
  P(Factor, NT_FieldVisitorFactor),
  P(Factor, kAmp, NT_VarVisitor),
  P(Factor, NT_MacroVisitorFactor),
  P(Factor, NT_ViewFuncFactor),
  P(Factor, NT_View),
  P(Factor, MODELNAME),
  // FieldVisitor
  P(FieldVisitor, TABLE, kDot, NT_ID),
  P(FieldVisitor, FIELD),
  P(FieldVisitor, NT_FieldVisitor, kTilde, kDot, NT_ID),
  P(FieldVisitor, TABLE, kLP, NT_FieldVisitor, kTilde, kRP, kDot, NT_ID),
  // FieldVisitorFactor
  P(FieldVisitorFactor, NT_FieldVisitor),
  P(FieldVisitorFactor, NT_FieldVisitorFactor, kDot, NT_ID),
  P(FieldVisitorFactor, NT_FieldVisitorFactor, kDot, NT_ID, kLP, kRP),
  P(FieldVisitorFactor, NT_FieldVisitorFactor, kDot, NT_ID, kLP, NT_ExprList, kRP),
  P(FieldVisitorFactor, NT_FieldVisitorFactor, kDot, KW_GETTABLE, kLP, kRP),
  // MacroVisitorFactor
  P(MacroVisitorFactor, MACRO),
  // WhileTitle
  P(WhileTitle, KW_WHILE, kLP, NT_Expr, kRP),
  // MatchedSentence
  P(MatchedSentence, KW_IF, kLP, NT_Expr, kRP, NT_MatchedSentence, KW_ELSE, NT_MatchedSentence),
  P(MatchedSentence, NT_OpenBrace, NT_Sentences, NT_CloseBrace),
  P(MatchedSentence, KW_FOR, kLP, NT_ForFirst, kSemi, NT_Expr, kSemi, NT_ForThird, kRP, NT_MatchedSentence),
  P(MatchedSentence, NT_WhileTitle, NT_MatchedSentence),
  P(MatchedSentence, NT_Do, NT_Sentence, KW_WHILE, kLP, NT_Expr, kRP, kSemi),
  P(MatchedSentence, KW_BREAK, kSemi),
  P(MatchedSentence, KW_CONTINUE, kSemi),
  P(MatchedSentence, NT_Expr, kSemi),
  P(MatchedSentence, NT_VarVisitor, kAssign, NT_Expr, kSemi),
  P(MatchedSentence, NT_VarDefine, kSemi),
  P(MatchedSentence, NT_ArrayDefine, kSemi),
  P(MatchedSentence, KW_RETURN, kSemi),
  P(MatchedSentence, KW_RETURN, NT_Expr, kSemi),
  P(MatchedSentence, kSemi),
  // UnmatchedSentence
  P(UnmatchedSentence, KW_IF, kLP, NT_Expr, kRP, NT_Sentence),
  P(UnmatchedSentence, KW_IF, kLP, NT_Expr, kRP, NT_MatchedSentence, KW_ELSE, NT_UnmatchedSentence),
  P(UnmatchedSentence, KW_FOR, kLP, NT_ForFirst, kSemi, NT_Expr, kSemi, NT_ForThird, kRP, NT_UnmatchedSentence),
  P(UnmatchedSentence, NT_WhileTitle, NT_UnmatchedSentence),
  // CallFunction
  P(CallFunction, IDENT, kLP, NT_ExprList, kRP),
  P(CallFunction, IDENT, kLP, kRP),
  // CallDatabaseFunction
  P(CallDatabaseFunction, KW_DATABASE, kDot, NT_ID, kLP, NT_ExprList, kRP),
  P(CallDatabaseFunction, KW_DATABASE, kDot, NT_ID, kLP, kRP),
  // CallFilterManagerFunction
  P(CallFilterManagerFunction, FILTERMANAGER, kDot, NT_ID, kLP, NT_ExprList, kRP),
  P(CallFilterManagerFunction, FILTERMANAGER, kDot, NT_ID, kLP, kRP),
  // StructMembers
  P(StructMembers, NT_VarTitle, kSemi),
  P(StructMembers, NT_ArrayTitle, kSemi),
  P(StructMembers, NT_VarTitle, kSemi, NT_StructMembers),
  P(StructMembers, NT_ArrayTitle, kSemi, NT_StructMembers),
  // Struct
  P(Struct, KW_STRUCT, IDENT, kLC, NT_StructMembers, kRC, kSemi),
  // Typedef
  P(Typedef, KW_TYPEDEF, NT_DataType, IDENT, kSemi),
  // DllimportTitle
  P(DllimportTitle, KW_DECLSPEC, kLP, KW_DLLIMPORT, kRP),
  // Dllimport
  P(Dllimport, NT_DllimportTitle, NT_VarTitle, kSemi),
  P(Dllimport, NT_DllimportTitle, NT_FuncTitle, kSemi),
  // OpenBrace
  P(OpenBrace, kLC),
  // CloseBrace
  P(CloseBrace, kRC),
  // VarVisitor
  P(VarVisitor, IDENT),
  P(VarVisitor, NT_VarVisitorFactor, kDot, NT_ID),
  P(VarVisitor, NT_VarVisitorFactor, SEP_ARROW, NT_ID),
  P(VarVisitor, NT_VarVisitorFactor, kLB, NT_Expr, kRB),
  // ViewDefine
  P(ViewDefine, KW_VIEW, IDENT, kLP, TABLE, kComma, STRINGCONST, kRP),
  // ViewFuncFactor
  P(ViewFuncFactor, VIEWNAME, kDot, NT_ID, kLP, kRP),
  P(ViewFuncFactor, NT_ViewFields),
  P(ViewFuncFactor, NT_ViewFields, kDot, NT_ID, kLP, kRP),
  P(ViewFuncFactor, NT_ViewFields, kDot, NT_ID, kLP, NT_ExprList, kRP),
  P(ViewFuncFactor, VIEWNAME, kLB, NT_Expr, kRB, kDot, KW_GETTABLE, kLP, kRP),
  // ViewFields
  P(ViewFields, VIEWNAME, kDot, NT_ID),
  P(ViewFields, VIEWNAME, kLB, NT_Expr, kRB, kDot, NT_ID),
  P(ViewFields, NT_ViewFields, kTilde, kDot, NT_ID),
  P(ViewFields, TABLE, kLP, NT_ViewFields, kTilde, kRP, kDot, NT_ID),
  // ViewTitle
  P(ViewTitle, VIEWNAME),
  // ViewFieldList
  P(ViewFieldList, NT_FieldVisitor),
  P(ViewFieldList, NT_ID, kColon, NT_FieldVisitor),
  P(ViewFieldList, NT_ViewFieldList, kComma, NT_FieldVisitor),
  P(ViewFieldList, NT_ViewFieldList, kComma, NT_ID, kColon, NT_FieldVisitor),
  // View
  P(View, NT_ViewTitle, kLP, NT_ViewFieldList, kRP),
  P(View, KW_THIS, kLP, NT_ViewFieldList, kRP),
  // ViewList
  P(ViewList, NT_View, kSemi),
  P(ViewList, NT_ID, kColon, NT_View, kSemi),
  P(ViewList, NT_ViewList, NT_View, kSemi),
  P(ViewList, NT_ViewList, NT_ID, kColon, NT_View, kSemi),
  // Model
  P(Model, KW_MODEL, IDENT, kLC, NT_ViewList, kRC),
  // ID
  P(ID, IDENT),
  P(ID, TYPENAME),
  P(ID, FIELD),
  P(ID, TABLE),
  P(ID, VIEWNAME),
  P(ID, MACRO),
  P(ID, FILTERMANAGER),
  P(ID, MODELNAME),
  // Do
  P(Do, KW_DO),
  // RegisterDBView
  P(RegisterDBView, REGVIEW),
  // RegisterRecord
  P(RegisterRecord, REGRECORD),
  // RegisterDBViewList
  P(RegisterDBViewList, NT_RegisterDBView),
  P(RegisterDBViewList, NT_RegisterRecord),
  P(RegisterDBViewList, NT_RegisterDBViewList, kComma, NT_RegisterDBView),
  P(RegisterDBViewList, NT_RegisterDBViewList, kComma, NT_RegisterRecord),
  // RegisterModel
  P(RegisterModel, REGMODEL),
  // Pragma
  P(Pragma, SEP_HASH, KW_PRAGMA, KW_COMMENT, kLP, IDENT, kComma, STRINGCONST, kRP),
};
// clang-format on
#undef P

// The constant sizes the length array and bounds the loops below, so it must change together with
// the table. If it were too small, the last rows would be left out of the index without any other
// sign. A row added or removed on its own stops the build here.
static_assert(sizeof(kProductions) / sizeof(kProductions[0]) == kProductionTotal,
              "the grammar has 268 productions");

// The position in this list is the nonterminal's code minus kFirstNonterminal, so the order must
// be that of the NT_ constants. Too many names do not compile, but too few leave null pointers at
// the end. The asserts in this file look only at the productions, so a name put in the wrong place
// has to be noticed by hand. The spellings, "Comparsion" among them, are those of the constants.
constexpr const char* kNames[kNonterminalCount] = {
    "Program", "NormalProgram", "IncludeProgram", "Include", "Includes",
    "IncludeProgramSentence", "NormalProgramSentence", "VarDefine", "ArrayDefine", "FuncDefine",
    "VarTitle", "UnconstVarTitle", "ArrayTitle", "FuncTitle", "UnconstFuncTitle", "ParamList",
    "ArrayDefault", "Const", "Dynamic", "DataType", "NonRefDataType", "ExprList", "Expr",
    "Sentences", "Sentence", "LogicOr", "LogicAnd", "ForFirst", "ForThird", "Or", "XOR", "And",
    "Equal_NotEqual", "Comparsion", "Add_Sub", "Mul_Div_Modulus", "PreSigns", "PostSigns",
    "TypeFactor", "VarVisitorFactor", "Factor", "FieldVisitor", "FieldVisitorFactor",
    "MacroVisitorFactor", "WhileTitle", "MatchedSentence", "UnmatchedSentence", "CallFunction",
    "CallDatabaseFunction", "CallFilterManagerFunction", "StructMembers", "Struct", "Typedef",
    "DllimportTitle", "Dllimport", "OpenBrace", "CloseBrace", "VarVisitor", "ViewDefine",
    "ViewFuncFactor", "ViewFields", "ViewTitle", "ViewFieldList", "View", "ViewList", "Model",
    "ID", "Do", "RegisterDBView", "RegisterRecord", "RegisterDBViewList", "RegisterModel",
    "Pragma"};

// Lookup data derived from the table. Two of the arrays are indexed by nonterminal, counted from
// kFirstNonterminal; the third is indexed by row.
struct Index {
  // Row number at which the nonterminal's group begins.
  int first[kNonterminalCount];
  int count[kNonterminalCount];
  // Number of symbols on the right side, indexed by the row's place in the whole table and not by
  // its position in the group.
  int length[kProductionTotal];
};

// Builds the index in one pass over the rows. It relies on the grouping that Grouped() checks
// afterwards: first and count describe a group only if its rows stand together.
constexpr Index MakeIndex() {
  Index ix{};
  for (int n = 0; n < kNonterminalCount; ++n) {
    // Marks a nonterminal not seen yet. Zero would not do, because row 0 is a real row, the first
    // one of Program.
    ix.first[n] = -1;
    ix.count[n] = 0;
  }
  for (int p = 0; p < kProductionTotal; ++p) {
    int n = kProductions[p].lhs - kFirstNonterminal;
    // Only the first row of a group sets its start; the later ones just raise the count. Program
    // has 15 rows, 0 to 14, so NormalProgram starts at 15 with a count of 3, and IncludeProgram
    // starts at 18.
    if (ix.first[n] < 0) ix.first[n] = p;
    ++ix.count[n];
    // Counts symbols up to the first zero, or up to kMaxProductionLength when the row is full and
    // has no zero. No grammar symbol may therefore have the value 0, as it would cut the row
    // short. An empty production gets 0, the #include row gets 3, and the longest rows, those of
    // the for statement, get 9.
    int len = 0;
    while (len < kMaxProductionLength && kProductions[p].rhs[len] != 0) ++len;
    ix.length[p] = len;
  }
  return ix;
}

// Computed by the compiler, so it is ready before the constructor of any global object runs. A
// left side outside the nonterminal range would index past the arrays, which a constant expression
// does not allow, so it stops the build.
constexpr Index kIndex = MakeIndex();

// The table must list every nonterminal once, in ascending order.
constexpr bool Grouped() {
  // Comparing neighbours is enough: if the codes never fall, a nonterminal cannot come back after
  // a larger one, and its rows are contiguous. Equal codes are rows of the same group. The order
  // inside a group is not looked at here.
  for (int p = 1; p < kProductionTotal; ++p) {
    if (kProductions[p].lhs < kProductions[p - 1].lhs) return false;
  }
  for (int n = 0; n < kNonterminalCount; ++n) {
    // A nonterminal without rows would keep its start at -1, and asking for its production 0 would
    // point one row before the table.
    if (kIndex.count[n] == 0) return false;
  }
  return true;
}
// With this established, the group's start plus i is the right row for each i below the group's
// count, which is what the functions below depend on.
static_assert(Grouped(), "productions grouped by nonterminal, each nonterminal present");

}  // namespace

namespace grammar {

// The table itself, not a copy. It lives as long as the program and has ProductionTotal() rows, in
// the order of the row numbers used by the index.
const GrammarProduction* Productions() { return kProductions; }
int ProductionTotal() { return kProductionTotal; }

// The argument must be a nonterminal's code. It is not checked, and a terminal would index outside
// the array. The result is at least 1, since Grouped() demands a row for each nonterminal.
int ProductionCount(int nonterminal) { return kIndex.count[nonterminal - kFirstNonterminal]; }

// The symbols of the i-th production of a nonterminal, with i from 0 to its count minus 1; a
// larger i would run on into the next group. For FieldVisitor, i = 2 gives FieldVisitor "~" "."
// ID, the same production as case 2 of ReduceFieldVisitor. Take the length from ProductionLength,
// because a full row has no zero at its end.
const int32_t* Production(int nonterminal, int i) {
  return kProductions[kIndex.first[nonterminal - kFirstNonterminal] + i].rhs;
}

// Uses the same row number as Production, so the two agree for equal arguments. The FieldVisitor
// productions give 3, 1, 4 and 7, which is also how deep the reduce function has to peek to reach
// the first symbol of each.
int ProductionLength(int nonterminal, int i) {
  return kIndex.length[kIndex.first[nonterminal - kFirstNonterminal] + i];
}

// Takes nonterminal codes only, like the functions above. The string is a literal and must not be
// freed.
const char* NonterminalName(int nonterminal) { return kNames[nonterminal - kFirstNonterminal]; }

}  // namespace grammar
}  // namespace qor
