// Child holders: ownership, replacement and the list operations.
#include "platform/exevo/childnodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Counts destructions, so ownership mistakes show.
class Probe final : public CExeNode {
 public:
  // The counter is borrowed and has to outlive the probe, so the tests declare it before any
  // holder.
  explicit Probe(int id, int* deleted) : m_nId(id), m_pDeleted(deleted) {}
  ~Probe() override { ++*m_pDeleted; }
  CExeNode* Clone(CExeNodeCloneInfo&) const override { return new Probe(m_nId, m_pDeleted); }
  int32_t GetInt(CExeNodeRuntimeInfo*) override { return m_nId; }

 private:
  int m_nId;
  int* m_pDeleted;
};

// An empty place reads as 0, so a probe needs a nonzero id to be told apart from it.
std::vector<int> Ids(const CSentencesExeNode& list) {
  std::vector<int> ids;
  for (int32_t i = 0; i < list.GetChildCount(); ++i) ids.push_back(list.GetChild(i) ? list.GetChild(i)->GetInt(nullptr) : 0);
  return ids;
}

TEST(ChildTest, MultiChildListOperations) {
  int deleted = 0;
  auto list = std::make_unique<CSentencesExeNode>(1);
  EXPECT_EQ(list->AddChild(new Probe(1, &deleted)), 0);
  EXPECT_EQ(list->AddChild(new Probe(3, &deleted)), 1);
  list->InsertChild(1, new Probe(2, &deleted));
  // Opens two empty places at the front: 1, 2, 3 becomes 0, 0, 1, 2, 3. Place 0 was empty, so the
  // SetChild that follows deletes nothing.
  list->InsertChilds(0, 2);
  EXPECT_EQ(Ids(*list), (std::vector<int>{0, 0, 1, 2, 3}));
  list->SetChild(0, new Probe(9, &deleted));
  list->Pack();
  EXPECT_EQ(Ids(*list), (std::vector<int>{9, 0, 1, 2, 3}));
  CExeNode* taken = list->TakeChild(4);
  EXPECT_EQ(list->GetChild(4), nullptr);
  EXPECT_EQ(list->GetChild(99), nullptr);
  // Clear(false) leaves the children to whoever took them over.
  std::vector<CExeNode*> moved;
  // The pointers have to be collected before Clear(false), since the list forgets them without
  // deleting them. Place 1 is empty, so a null goes back in through AddChild too.
  for (int32_t i = 0; i < list->GetChildCount(); ++i) moved.push_back(list->GetChild(i));
  list->Clear(false);
  EXPECT_EQ(list->GetChildCount(), 0);
  EXPECT_EQ(deleted, 0);
  for (CExeNode* n : moved) list->AddChild(n);
  list->Clear(true);
  EXPECT_EQ(deleted, 3);  // 9, 1 and 2; the empty place holds nothing
  // Probe 3 left the list through TakeChild, so the test deletes it, the fourth destruction; probe
  // 5, deleted with the list itself, is the fifth.
  delete taken;
  list->AddChild(new Probe(5, &deleted));
  list.reset();
  EXPECT_EQ(deleted, 5);
}

TEST(ChildTest, FixedChildHoldersOwnAndReplace) {
  int deleted = 0;
  {
    CAddExeNode_Int add(new Probe(1, &deleted), new Probe(2, &deleted));
    EXPECT_EQ(add.GetInt(nullptr), 3);
    add.SetChild(1, new Probe(5, &deleted));
    EXPECT_EQ(deleted, 1);
    // The swap puts probe 5 on the left and probe 1 on the right. TakeChild then hands probe 1 to
    // the unique_ptr, and the sum counts the missing operand as 0, giving 5.
    add.SwapChildren();
    EXPECT_EQ(add.GetLeft()->GetInt(nullptr), 5);
    std::unique_ptr<CExeNode> right(add.TakeChild(1));
    EXPECT_EQ(add.GetRight(), nullptr);
    EXPECT_EQ(add.GetInt(nullptr), 5);
  }
  // One from the replacement, one from the taken probe 1 and one from probe 5, which the add node
  // still owned.
  EXPECT_EQ(deleted, 3);
  {
    CCopyMemoryExeNode copy(new Probe(1, &deleted), new Probe(2, &deleted), new Probe(3, &deleted));
    EXPECT_EQ(copy.GetChild(2)->GetInt(nullptr), 3);
    EXPECT_EQ(copy.GetChild(3), nullptr);
  }
  EXPECT_EQ(deleted, 6);
  {
    CNegExeNode_Int neg(new Probe(4, &deleted));
    EXPECT_EQ(neg.GetInt(nullptr), -4);
    neg.SetChild(new Probe(6, &deleted));
    EXPECT_EQ(neg.GetInt(nullptr), -6);
  }
  EXPECT_EQ(deleted, 8);
}

TEST(ChildTest, WalkersFindChildrenThroughTheBases) {
  // An Int64 comparison over int operands: the casts find the shared bases whatever the value
  // type, while a class tag names the exact class.
  std::unique_ptr<CExeNode> tree(new CLessThanExeNode_Int64(ReadInt(0), new CMulExeNode_Int(Int(2), Int(3))));
  EXPECT_NE(dynamic_cast<CCmpExeNode*>(tree.get()), nullptr);
  auto* two = dynamic_cast<CTwoChildExeNode*>(tree.get());
  ASSERT_NE(two, nullptr);
  EXPECT_NE(dynamic_cast<CGetPointerValueExeNode*>(two->GetLeft()), nullptr);
  EXPECT_NE(dynamic_cast<CMulExeNode*>(two->GetRight()), nullptr);
  EXPECT_NE(dynamic_cast<CConstExeNode*>(dynamic_cast<CTwoChildExeNode*>(two->GetRight())->GetLeft()), nullptr);
  EXPECT_EQ(two->GetRight()->GetClassTag(), ExeNodeClass::MulInt);
  EXPECT_EQ(two->GetLeft()->GetClassTag(), ExeNodeClass::GetPointerValueInt);
  EXPECT_EQ(dynamic_cast<COneChildExeNode*>(two->GetLeft())->GetChild()->GetClassTag(), ExeNodeClass::VarOffset);
}

}  // namespace
