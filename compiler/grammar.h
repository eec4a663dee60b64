// The script grammar as data: every production of every nonterminal, in the
// order that gives each production its index. The parse-table builder and
// the syntax items read it; nothing else describes the language's syntax.
#pragma once

#include <cstdint>

#include "compiler/tokens.h"

namespace qor {

inline constexpr int kMaxProductionLength = 9;
inline constexpr int kProductionTotal = 268;

// One production: its nonterminal and its right-hand side, ended by 0 (or
// full when it has kMaxProductionLength symbols).
struct GrammarProduction {
  int32_t lhs;
  int32_t rhs[kMaxProductionLength];
};

namespace grammar {

// All productions, grouped by nonterminal in ascending order.
const GrammarProduction* Productions();
int ProductionTotal();

// Per nonterminal (123..195); behaviour for other numbers is undefined.
int ProductionCount(int nonterminal);
// Right-hand side of production i of the nonterminal; i must be in range.
const int32_t* Production(int nonterminal, int i);
int ProductionLength(int nonterminal, int i);
// The nonterminal's name as the grammar writes it ("Program", "Expr", ...).
const char* NonterminalName(int nonterminal);

}  // namespace grammar
}  // namespace qor
