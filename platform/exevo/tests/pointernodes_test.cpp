// Slots and memory: reads and stores of every value type at 4-byte aligned
// places, increments, memory copy and zeroing, member reads.
#include "platform/exevo/pointernodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Places are given as byte offsets into the 256 byte global area; G turns such an offset into the
// address that Var(offset, true) stands for.
class PointerTest : public ::testing::Test {
 protected:
  void SetUp() override { info.BeginRun(256); }
  // Takes ownership: the tree is deleted after one execution, so references its constants held are
  // gone when a test counts them.
  void Run(CExeNode* node) {
    std::unique_ptr<CExeNode> owned(node);
    owned->Execute(&info);
  }
  char* G(int32_t offset) { return info.GetData() + offset; }
  CExeNodeRuntimeInfo info;
};

// Every store followed by the matching read, at offsets that are 4- but not
// 8-byte aligned.
TEST_F(PointerTest, StoreAndReadEveryValueType) {
  const exevo::Vec2d v2{1.5, -2};
  const exevo::Vec3d v3{1, 2, 3};
  const exevo::Box3d box{{0, 1, 2}, {3, 4, 5}};
  const exevo::Coord3d coord{{9, 8, 7}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const FileAddress fa{12, 340};
  // From 12 on the places follow without a gap, as the values take 8, 8, 16, 24, 48, 96 and 8
  // bytes: 12, 20, 28, 44, 68, 116, 212, 220. A change to one offset has to move those after it.
  Run(List(new CSetPointerValueExeNode_Bool(Var(1, true), Bool(true)),
           new CSetPointerValueExeNode_Int(Var(4, true), Dbl(-7.9)),
           new CSetPointerValueExeNode_Int64(Var(12, true), Int64(int64_t{1} << 40)),
           new CSetPointerValueExeNode_Double(Var(20, true), Int(3)),
           new CSetPointerValueExeNode_Vector2d(Var(28, true), new CConstExeNode_Vector2d(v2)),
           new CSetPointerValueExeNode_Vector3d(Var(44, true), new CConstExeNode_Vector3d(v3)),
           new CSetPointerValueExeNode_Box(Var(68, true), new CConstExeNode_Box(box)),
           new CSetPointerValueExeNode_Coord3d(Var(116, true), new CConstExeNode_Coord3d(coord)),
           new CSetPointerValueExeNode_FileAddress(Var(212, true), new CConstExeNode_FileAddress(fa)),
           new CSetPointerValueExeNode_Pointer(Var(220, true), Var(4, true))));
  std::unique_ptr<CExeNode> b(new CGetPointerValueExeNode_Bool(Var(1, true)));
  EXPECT_TRUE(b->GetBool(&info));
  EXPECT_EQ(utilon::Load<uint8_t>(G(0)), 0);  // a bool takes one byte
  std::unique_ptr<CExeNode> i(ReadInt(4, true));
  // -7.9 was cut to -7 on storing, so reading as double cannot bring the fraction back.
  EXPECT_EQ(i->GetInt(&info), -7);
  EXPECT_DOUBLE_EQ(i->GetDouble(&info), -7.0);
  std::unique_ptr<CExeNode> l(ReadInt64(12, true));
  EXPECT_EQ(l->GetInt64(&info), int64_t{1} << 40);
  std::unique_ptr<CExeNode> d(ReadDouble(20, true));
  EXPECT_DOUBLE_EQ(d->GetDouble(&info), 3.0);
  std::unique_ptr<CExeNode> r2(new CGetPointerValueExeNode_Vector2d(Var(28, true)));
  EXPECT_DOUBLE_EQ(r2->GetVector2d(&info).y, -2);
  std::unique_ptr<CExeNode> r3(new CGetPointerValueExeNode_Vector3d(Var(44, true)));
  EXPECT_DOUBLE_EQ(r3->GetVector3d(&info).z, 3);
  std::unique_ptr<CExeNode> rb(new CGetPointerValueExeNode_Box(Var(68, true)));
  EXPECT_DOUBLE_EQ(rb->GetBox(&info).maxPt.y, 4);
  std::unique_ptr<CExeNode> rc(new CGetPointerValueExeNode_Coord3d(Var(116, true)));
  EXPECT_DOUBLE_EQ(rc->GetCoord3d(&info).origin.x, 9);
  std::unique_ptr<CExeNode> rf(new CGetPointerValueExeNode_FileAddress(Var(212, true)));
  EXPECT_EQ(rf->GetFileAddress(&info), fa);
  // Through a stored pointer: *p where p holds the address of the int at 4.
  std::unique_ptr<CExeNode> deref(new CGetPointerValueExeNode_Int(new CGetPointerValueExeNode_Pointer(Var(220, true))));
  EXPECT_EQ(deref->GetInt(&info), -7);
  // A structure read is its address.
  std::unique_ptr<CExeNode> st(new CGetPointerValueExeNode_Struct(Var(68, true)));
  EXPECT_EQ(st->GetPointer(&info), G(68));
}

// A read, store or increment resolves its slot once; a new address child is
// resolved again, and a slot of the frame follows the running frame.
TEST_F(PointerTest, SlotsFollowTheirAddressChild) {
  utilon::Store<int32_t>(G(0), 11);
  utilon::Store<int32_t>(G(4), 22);
  auto* read = new CGetPointerValueExeNode_Int(Var(0, true));
  std::unique_ptr<CExeNode> owned(read);
  EXPECT_EQ(read->GetInt(&info), 11);
  EXPECT_EQ(read->GetInt(&info), 11);
  // Replacing the child has to drop the address resolved before, or the node would go on reading
  // 11.
  read->SetChild(Var(4, true));
  EXPECT_EQ(read->GetInt(&info), 22);
  read->SetChild(new CAddExeNode_Pointer(Var(0, true), Int(4)));  // not a plain slot: read as it comes
  EXPECT_EQ(read->GetInt(&info), 22);
  // The same store node in two runs writes each run's area.
  std::unique_ptr<CExeNode> store(new CSetPointerValueExeNode_Int(Var(8, true), Int(5)));
  store->Execute(&info);
  EXPECT_EQ(utilon::Load<int32_t>(G(8)), 5);
  CExeNodeRuntimeInfo other;
  // The second run is alive beside the first, and 16 bytes are enough for the int at 8. An address
  // kept from info would send the store there instead of here.
  other.BeginRun(16);
  store->Execute(&other);
  EXPECT_EQ(utilon::Load<int32_t>(other.GetData() + 8), 5);
}

TEST_F(PointerTest, NullAddressesReadEmptyAndWriteNothing) {
  std::unique_ptr<CExeNode> d(new CGetPointerValueExeNode_Double(new CConstExeNode_Pointer(nullptr)));
  EXPECT_EQ(d->GetDouble(&info), 0.0);
  std::unique_ptr<CExeNode> box(new CGetPointerValueExeNode_Box(new CConstExeNode_Pointer(nullptr)));
  // An empty box has min above max; all zeros would be a point at the origin.
  EXPECT_GT(box->GetBox(&info).minPt.x, box->GetBox(&info).maxPt.x);
  std::unique_ptr<CExeNode> store(new CSetPointerValueExeNode_Int(new CConstExeNode_Pointer(nullptr), Int(1)));
  EXPECT_EQ(store->GetPointer(&info), nullptr);
  std::unique_ptr<CExeNode> inc(new CPostIncPointerValueExeNode_Int(new CConstExeNode_Pointer(nullptr), 1));
  EXPECT_EQ(inc->GetInt(&info), 0);
}

TEST_F(PointerTest, HandleStoresShareTheObject) {
  exevo::ObjRef a = CountedObject::Make(), b = CountedObject::Make();
  auto refs = [](const exevo::ObjRef& r) { return static_cast<CountedObject*>(r.Get())->Refs(); };
  // The place is set up as an empty handle first, because a store lets go of what the place held,
  // as the next one shows with a.
  Run(List(new CInitVORNObjPtrExeNode(8, true), new CSetPointerValueExeNode_Curve2d(Var(8, true), new CConstExeNode_Curve2d(a))));
  // One reference is a itself, the other the slot's; the constant's went with the tree in Run.
  EXPECT_EQ(refs(a), 2);
  Run(new CSetPointerValueExeNode_Curve2d(Var(8, true), new CConstExeNode_Curve2d(b)));
  EXPECT_EQ(refs(a), 1);
  EXPECT_EQ(refs(b), 2);
  std::unique_ptr<CExeNode> read(new CGetPointerValueExeNode_Curve2d(Var(8, true)));
  EXPECT_EQ(read->GetCurve2d(&info), b);
  info.EndRun();
  // EndRun releases the handle left in the area, so only b itself remains.
  EXPECT_EQ(refs(b), 1);
}

TEST_F(PointerTest, IncrementsPrefixPostfixAndSteps) {
  // result is what the node yields and after what the slot then holds: for postfix with step -2, 5
  // and then 3.
  struct Case {
    bool pre;
    int32_t step, start, result, after;
  } cases[] = {{true, 1, 5, 6, 6}, {false, 1, 5, 5, 6}, {true, -1, 5, 4, 4}, {false, -2, 5, 5, 3}, {true, 1, INT32_MAX, INT32_MIN, INT32_MIN}};
  for (const Case& c : cases) {
    utilon::Store(G(4), c.start);
    std::unique_ptr<CExeNode> n(c.pre ? static_cast<CExeNode*>(new CPreIncPointerValueExeNode_Int(Var(4, true), c.step))
                                      : new CPostIncPointerValueExeNode_Int(Var(4, true), c.step));
    EXPECT_EQ(n->GetInt(&info), c.result);
    EXPECT_EQ(utilon::Load<int32_t>(G(4)), c.after);
  }
  // ++(++x): one node with its step grown.
  auto* twice = new CPreIncPointerValueExeNode_Int64(Var(12, true), 1);
  // The two steps add up to one: 10 + 2 = 12.
  twice->AddStep(1);
  std::unique_ptr<CExeNode> owned(twice);
  utilon::Store<int64_t>(G(12), 10);
  EXPECT_EQ(owned->GetInt64(&info), 12);
  EXPECT_TRUE(twice->IsPrefix());
  // Pointers step by bytes (the compiler passes step times element size).
  utilon::Store<char*>(G(20), G(100));
  std::unique_ptr<CExeNode> p(new CPostIncPointerValueExeNode_Pointer(Var(20, true), 8));
  // Postfix yields the old address at 100, then the slot moves by 8 bytes to 108.
  EXPECT_EQ(p->GetPointer(&info), G(100));
  EXPECT_EQ(utilon::Load<char*>(G(20)), G(108));
}

TEST_F(PointerTest, CopyAndZeroMemory) {
  // Each of the 16 bytes holds its own position plus one, so a wrong offset shows in the value.
  for (int k = 0; k < 16; ++k) G(0)[k] = static_cast<char>(k + 1);
  Run(new CCopyMemoryExeNode(Var(40, true), Var(0, true), Int(12)));
  EXPECT_EQ(std::memcmp(G(40), G(0), 12), 0);
  // Byte 52 is the first one past the 12 copied to 40 and must be untouched.
  EXPECT_EQ(G(52)[0], 0);
  // Overlapping copies move the bytes as a whole.
  Run(new CCopyMemoryExeNode(Var(2, true), Var(0, true), Int(8)));
  EXPECT_EQ(G(2)[0], 1);
  EXPECT_EQ(G(9)[0], 8);
  Run(new CZeroMemoryExeNode(Var(40, true), Int(8)));
  EXPECT_EQ(G(47)[0], 0);
  // 48 is just past the 8 cleared bytes and still has the 9 copied from place 8.
  EXPECT_EQ(G(48)[0], 9);
  Run(new CZeroMemoryExeNode(Var(40, true), Int(-5)));  // negative sizes do nothing
  EXPECT_EQ(G(48)[0], 9);
}

TEST_F(PointerTest, MemberReads) {
  auto* box = new CConstExeNode_Box({{1, 2, 3}, {4, 5, 6}});
  // The numbers are byte offsets: 24 skips the three doubles of the minimum corner, 8 the x of the
  // maximum corner, which leads to 5.
  std::unique_ptr<CExeNode> maxY(new CGetVector3dMember_Double(8, new CGetBoxMember_Vector3d(24, box)));
  EXPECT_DOUBLE_EQ(maxY->GetDouble(nullptr), 5);
  std::unique_ptr<CExeNode> x(new CGetVector2dMember_Double(0, new CConstExeNode_Vector2d({7, 8})));
  EXPECT_DOUBLE_EQ(x->GetDouble(nullptr), 7);
  std::unique_ptr<CExeNode> off(new CGetFileAddressMember_Int(4, new CConstExeNode_FileAddress({3, 99})));
  EXPECT_EQ(off->GetInt(nullptr), 99);
  // The z axis follows three vectors of 24 bytes: 3 * 24 = 72.
  std::unique_ptr<CExeNode> zAxis(new CGetCoord3dMember_Vector3d(72, new CConstExeNode_Coord3d(exevo::EmptyCoord3d())));
  EXPECT_DOUBLE_EQ(zAxis->GetVector3d(nullptr).z, 1);
  // A double at 12 would end at 20, past the 16 bytes of the vector, so the read gives NaN instead
  // of foreign memory.
  std::unique_ptr<CExeNode> outside(new CGetVector2dMember_Double(12, new CConstExeNode_Vector2d({7, 8})));
  EXPECT_TRUE(std::isnan(outside->GetDouble(nullptr)));
}

}  // namespace
