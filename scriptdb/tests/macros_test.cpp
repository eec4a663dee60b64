// Macro call nodes run their body in a fresh frame of their own: the
// caller's filter slots and record are copied in, the caller's frame stays
// as it was, and a counted result outlives the macro's run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/bytes.h"
#include "scriptdb/macronodes.h"
#include "scriptdb/relfilter.h"

namespace {

using namespace qor;

// Caller: filter slot at 24, record slot at 16. Macro: a counter at 0,
// filter slot at 8, record slot at 40.
constexpr int32_t kCallerFrame = 64, kCallerSlot = 24, kCallerRecord = 16;
constexpr int32_t kMacroFrame = 48, kMacroSlot = 8, kMacroRecord = 40;

CExeNode* Global(int32_t offset) { return new CVarOffsetExeNode(new CConstExeNode_Int(offset), true); }

class MacrosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller_.BeginRun(kCallerFrame);
    char* slot = caller_.GetData() + kCallerSlot;
    utilon::Store<int32_t>(slot + 8, 3);
    utilon::Store<DBRelGraphRecordFromItem*>(slot + 16, items_);
    utilon::Store<void*>(caller_.GetData() + kCallerRecord, &items_[1]);  // any pointer will do
    define_ = std::make_unique<CDBRelFilterDefineExeNode>(nullptr, kCallerSlot, kMacroSlot, kExeUnpatchedOffset,
                                                          kExeUnpatchedOffset, nullptr);
  }

  // counter += 1; return counter * 1000 + Count() of the macro's filter.
  CExeNode* CountingBody() {
    auto* body = new CSentencesExeNode(2);
    body->AddChild(new CSetPointerValueExeNode_Int(
        Global(0), new CAddExeNode_Int(new CGetPointerValueExeNode_Int(Global(0)), new CConstExeNode_Int(1))));
    body->AddChild(new CSetReturnExeNode_Int(
        new CAddExeNode_Int(new CMulExeNode_Int(new CGetPointerValueExeNode_Int(Global(0)), new CConstExeNode_Int(1000)),
                            new CDBRelFilterFromCountExeNode_Int(define_.get()))));
    return body;
  }
  CExecuteMacroExeNode_Int* CountingMacro(int32_t calleeSlot = kMacroSlot) {
    auto* node = new CExecuteMacroExeNode_Int(1, kMacroFrame, CountingBody());
    node->SetFilterDefineOffsetMapping(0, kCallerSlot, calleeSlot);
    return node;
  }
  std::vector<char> CallerBytes() const {
    return std::vector<char>(caller_.GetData(), caller_.GetData() + kCallerFrame);
  }

  DBRelGraphRecordFromItem items_[3] = {{0, {1, 16}}, {0, {2, 32}}, {1, {3, 48}}};
  std::unique_ptr<CDBRelFilterDefineExeNode> define_;
  CExeNodeRuntimeInfo caller_;
};

TEST_F(MacrosTest, TwoCallsInOneExpressionRunInFreshFramesAndLeaveTheCallersFrame) {
  const std::vector<char> before = CallerBytes();
  CExecuteMacroExeNode_Int* first = CountingMacro();
  CExeNodeCloneInfo walk;
  std::unique_ptr<CExeNode> sum(new CAddExeNode_Int(first, first->Clone(walk)));
  // A fresh frame each time: the counter is 1 in both runs, and each sees
  // the caller's three listed records.
  EXPECT_EQ(sum->GetInt(&caller_), 2006);
  EXPECT_EQ(sum->GetInt(&caller_), 2006);
  EXPECT_EQ(CallerBytes(), before);
}

TEST_F(MacrosTest, SlotsAndTheRecordAreCopiedOnlyWhereMapped) {
  const struct {
    int32_t calleeSlot;
    int32_t mappings;
    int32_t expected;
  } cases[] = {
      {kMacroSlot, 1, 1003},
      {kMacroFrame - 8, 1, 1000},  // a slot that would end past the macro's frame is not copied
      {kMacroSlot, 0, 1000},       // no relation filters: nothing but the record
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.calleeSlot);
    CExecuteMacroExeNode_Int node(k.mappings, kMacroFrame, CountingBody());
    if (k.mappings) node.SetFilterDefineOffsetMapping(0, kCallerSlot, k.calleeSlot);
    EXPECT_EQ(node.GetInt(&caller_), k.expected);
  }

  // The record pointer travels only when the caller has a record slot.
  for (bool withRecord : {true, false}) {
    auto* body = new CSentencesExeNode(1);
    body->AddChild(new CSetReturnExeNode_Int64(new CGetPointerValueExeNode_Int64(Global(kMacroRecord))));
    CExecuteMacroExeNode_Int64 node(0, kMacroFrame, body);
    if (withRecord) node.SetRecordOffsetMapping(kCallerRecord, kMacroRecord);
    EXPECT_EQ(node.CallerRecordOffset(), withRecord ? kCallerRecord : kExeUnpatchedOffset);
    CExeNodeCloneInfo walk;
    std::unique_ptr<CExeNode> copy(node.Clone(walk));
    for (CExeNode* n : {static_cast<CExeNode*>(&node), copy.get()}) {
      EXPECT_EQ(n->GetInt64(&caller_), withRecord ? static_cast<int64_t>(reinterpret_cast<intptr_t>(&items_[1])) : 0);
    }
  }
}

TEST_F(MacrosTest, AStringResultOutlivesTheMacrosRun) {
  auto* body = new CSentencesExeNode(1);
  const std::u16string ab = u"ab", cd = u"cd";
  body->AddChild(new CSetReturnExeNode_String(
      new CMergeExeNode_String(new CConstExeNode_String(exevo::MakeText(ab.data(), 2)),
                               new CConstExeNode_String(exevo::MakeText(cd.data(), 2)))));
  CExecuteMacroExeNode_String node(0, kMacroFrame, body);
  exevo::ObjRef value = node.GetString(&caller_);
  ASSERT_TRUE(value);
  size_t length = 0;
  const char16_t* text = value.Get()->GetText(length);
  EXPECT_EQ(std::u16string(text, length), u"abcd");
}

}  // namespace
