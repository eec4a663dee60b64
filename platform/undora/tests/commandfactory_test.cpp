/*
 * Checks how commands come from registered prototypes and how Assign copies one command into
 * another. The first test follows a factory from empty to destroyed, using the Counted::live tally
 * to see which objects remain; the second needs no factory and compares fields after each copy.
 */
#include "platform/undora/commandfactory.h"

#include <gtest/gtest.h>

#include "platform/undora/tests/toycommands.h"

namespace {

using toy::Counted;
using toy::SetCommand;
using toy::TextCommand;

TEST(CommandFactoryTest, MakesCommandsFromPrototypesByType) {
  Counted::live = 0;
  toy::Model a, b;
  {
    CCommandFactory factory;
    EXPECT_FALSE(factory.Register(nullptr));
    EXPECT_EQ(factory.CreateCommand(toy::kSetType), nullptr);
    ASSERT_TRUE(factory.Register(new SetCommand(&a)));
    ASSERT_TRUE(factory.Register(new TextCommand(&a)));
    EXPECT_EQ(Counted::live, 2);

    CDbCommand* c = factory.CreateCommand(toy::kSetType);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Type(), toy::kSetType);
    EXPECT_EQ(c->m_assistPos, -1);
    EXPECT_EQ(c->m_assistSize, 0);
    EXPECT_FALSE(c->m_saved);
    static_cast<SetCommand*>(c)->Set(1, 5);
    EXPECT_EQ(a.values[1], 5);
    factory.FreeCommand(c);
    factory.FreeCommand(nullptr);
    EXPECT_EQ(factory.CreateCommand(99), nullptr);
    // No group prototype is registered, and the factory makes no plain group by itself;
    // CGroupCommand::CreateByType adds that.
    EXPECT_EQ(factory.CreateCommand(DBCOMMAND_TYPE_GROUP), nullptr);

    // A second prototype of a type replaces the first, which is deleted.
    ASSERT_TRUE(factory.Register(new SetCommand(&b)));
    // Still two: the new prototype came and the old one went.
    EXPECT_EQ(Counted::live, 2);
    c = factory.CreateCommand(toy::kSetType);
    static_cast<SetCommand*>(c)->Set(1, 7);
    EXPECT_EQ(b.values[1], 7);
    // The new command writes through b's prototype, so a keeps the 5 set earlier.
    EXPECT_EQ(a.values[1], 5);
    factory.FreeCommand(c);
    EXPECT_TRUE(factory.HasPrototype(toy::kTextType));
    EXPECT_FALSE(factory.HasPrototype(3));
  }
  // The factory's scope has ended, so this also counts its prototypes.
  EXPECT_EQ(Counted::live, 0);
}

TEST(CommandFactoryTest, BaseAssignCopiesThroughTheRecord) {
  toy::Model m;
  SetCommand from(&m), to(&m);
  from.Set(4, 44);
  from.m_assistPos = 1234;
  from.m_assistSize = 12;
  from.m_saved = true;
  to.Assign(&from);
  EXPECT_EQ(to.key, 4);
  EXPECT_EQ(to.oldValue, 0);
  EXPECT_EQ(to.newValue, 44);
  EXPECT_EQ(to.m_assistPos, 1234);
  EXPECT_EQ(to.m_assistSize, 12);
  EXPECT_TRUE(to.m_saved);

  // Another type, null and itself change nothing.
  TextCommand text(&m);
  // A position that would show in the target if another type were copied.
  text.m_assistPos = 9;
  to.Assign(&text);
  to.Assign(nullptr);
  to.Assign(&to);
  EXPECT_EQ(to.newValue, 44);
  EXPECT_EQ(to.m_assistPos, 1234);
}

}  // namespace
