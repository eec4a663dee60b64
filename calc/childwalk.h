// The children of an execution node, found through the child holders it
// mixes in (a node may mix in more than one); a fused node is seen as the
// node it runs for.
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/fusednodes.h"

namespace qor {

// Calls f(child) for each present child, in order.
template <typename F>
void ForEachChild(CExeNode* node, F f) {
  node = exevo::FusedSource(node);
  auto visit = [&](CExeNode* child) {
    if (child != nullptr) f(child);
  };
  if (auto* one = dynamic_cast<COneChildExeNode*>(node)) visit(one->GetChild());
  if (auto* two = dynamic_cast<CTwoChildExeNode*>(node)) {
    for (int i = 0; i < 2; ++i) visit(two->GetChild(i));
  }
  if (auto* three = dynamic_cast<CThreeChildExeNode*>(node)) {
    for (int i = 0; i < 3; ++i) visit(three->GetChild(i));
  }
  if (auto* multi = dynamic_cast<CMultiChildExeNode*>(node)) {
    for (int32_t i = 0; i < multi->GetChildCount(); ++i) visit(multi->GetChild(i));
  }
}

}  // namespace qor
