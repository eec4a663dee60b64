// The action table: which function gives each nonterminal's reductions their
// meaning. Nonterminals without an entry reduce to an empty value.
#include "compiler/syntaxitem.h"

namespace qor {

SyntaxAction SyntaxActionFor(int nonterminal) {
  switch (nonterminal) {
    case NT_NonRefDataType: return &ReduceNonRefDataType;
    case NT_DataType: return &ReduceDataType;
    default: return nullptr;
  }
}

}  // namespace qor
