/*
 * Answers the parser's questions about one nonterminal: productions are looked up in the grammar
 * table by its number, and reductions go to the action fetched once at construction, so an item
 * holds no parse state and can serve repeated reductions.
 */
#include "compiler/syntaxitem.h"

#include "compiler/grammar.h"

namespace qor {

CGrammarSyntaxItem::CGrammarSyntaxItem(int nonterminal)
    : m_Token(nonterminal), m_Action(SyntaxActionFor(nonterminal)) {}

int CGrammarSyntaxItem::GetProductionCount() const { return grammar::ProductionCount(m_Token); }

const int32_t* CGrammarSyntaxItem::GetProduction(int i) const { return grammar::Production(m_Token, i); }

int CGrammarSyntaxItem::GetProductionLength(int i) const { return grammar::ProductionLength(m_Token, i); }

CNonterminalInfo* CGrammarSyntaxItem::Reduce(CCompilerStack* stack, int production,
                                             CompilerToken lookahead, CCompilerInfo* unit) {
  return m_Action ? m_Action(stack, production, lookahead, unit) : nullptr;
}

}  // namespace qor
