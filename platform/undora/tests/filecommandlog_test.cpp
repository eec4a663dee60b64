#include "platform/undora/filecommandlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/undora/cmdrecord.h"
#include "platform/undora/tests/toycommands.h"
#include "platform/utilon/bytes.h"
#include "tests/testutil/forwarding_fs.h"
#include "tests/testutil/tempdir.h"

namespace {

using toy::Counted;
using toy::SetCommand;
using toy::TextCommand;
using Values = std::map<int, int64_t>;

// Drops the zero values, which the model leaves behind after undos.
Values Live(const Values& v) {
  Values out;
  for (auto& [k, x] : v)
    if (x != 0) out[k] = x;
  return out;
}

std::map<int, std::string> LiveTexts(const std::map<int, std::string>& t) {
  std::map<int, std::string> out;
  for (auto& [k, x] : t)
    if (!x.empty()) out[k] = x;
  return out;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class FileCommandLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::live = 0;
    TextCommand::saves = 0;
    logPath_ = dir_.file("a.vrd.vornlog");
    log_ = std::make_unique<CFileCommandLog>(vorntest::Widen(logPath_).c_str());
    model_.log = log_.get();
    log_->GetCommandFactory()->Register(new SetCommand(&model_));
    log_->GetCommandFactory()->Register(new TextCommand(&model_));
    prototypes_ = Counted::live;
  }
  void TearDown() override {
    log_.reset();
    EXPECT_EQ(Counted::live, 0);
  }

  SetCommand* NewSet(int key, int64_t value) {
    auto* c = static_cast<SetCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kSetType));
    c->Set(key, value);
    return c;
  }
  TextCommand* NewText(int key, const std::string& text) {
    auto* c = static_cast<TextCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kTextType));
    c->Set(key, text);
    return c;
  }
  // One edit that sets the values, closed as one step.
  bool Step(const std::vector<std::pair<int, int64_t>>& sets) {
    log_->BeginLogCommand();
    for (auto& [k, v] : sets) EXPECT_TRUE(log_->AddCommand(NewSet(k, v)));
    return log_->EndLogCommand(u"撤销设置", u"重做设置");
  }
  uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

  vorntest::TempDir dir_;
  std::string logPath_;
  toy::Model model_;
  std::unique_ptr<CFileCommandLog> log_;
  int prototypes_ = 0;
};

TEST_F(FileCommandLogTest, NamesItsFiles) {
  EXPECT_EQ(log_->GetPath(), vorntest::Widen(logPath_));
  EXPECT_EQ(log_->GetAssistPath(), vorntest::Widen(logPath_ + ".assist"));
  ASSERT_TRUE(Step({{1, 1}}));
  EXPECT_TRUE(std::filesystem::exists(logPath_));
  EXPECT_TRUE(std::filesystem::exists(logPath_ + ".assist"));
  // The captions are kept with the step, in UTF-16.
  std::u16string caption = u"撤销设置";
  std::string bytes = ReadFileBytes(logPath_);
  std::string wide(reinterpret_cast<const char*>(caption.data()), caption.size() * 2);
  EXPECT_NE(bytes.find(wide), std::string::npos);
}

TEST_F(FileCommandLogTest, ManyStepsUndoAndRedoInOrderAgainstTheModel) {
  std::mt19937 rng(7);
  std::vector<Values> after;  // model after each step
  after.push_back(Live(model_.values));
  const int steps = 300;
  for (int s = 0; s < steps; ++s) {
    std::vector<std::pair<int, int64_t>> sets;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i)
      sets.push_back({static_cast<int>(rng() % 40), static_cast<int64_t>(rng() % 1000) + 1});
    ASSERT_TRUE(Step(sets));
    after.push_back(Live(model_.values));
    ASSERT_EQ(Counted::live, prototypes_) << "a closed step keeps no command in memory";
  }
  EXPECT_EQ(log_->GetUndoCount(), steps);
  EXPECT_EQ(log_->GetRedoCount(), 0);
  EXPECT_FALSE(log_->Redo());

  for (int s = steps; s > 0; --s) {
    ASSERT_TRUE(log_->Undo()) << s;
    ASSERT_EQ(Live(model_.values), after[s - 1]) << s;
  }
  EXPECT_FALSE(log_->Undo());
  EXPECT_EQ(log_->GetRedoCount(), steps);
  for (int s = 1; s <= steps; ++s) {
    ASSERT_TRUE(log_->Redo()) << s;
    ASSERT_EQ(Live(model_.values), after[s]) << s;
  }
  EXPECT_FALSE(log_->Redo());
  // Replays made one command at a time.
  EXPECT_LE(model_.maxLiveInReplay, prototypes_ + 1);
}

TEST_F(FileCommandLogTest, UndoReplaysTheStepNewestFirstRedoOldestFirst) {
  ASSERT_TRUE(Step({{1, 10}, {2, 20}, {1, 11}}));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u1", "u2", "u1"}));
  EXPECT_EQ(model_.values[1], 0);
  model_.replayed.clear();
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"r1", "r2", "r1"}));
  EXPECT_EQ(model_.values[1], 11);
}

TEST_F(FileCommandLogTest, NewStepAfterUndoDiscardsTheRedoSteps) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}}));
  ASSERT_TRUE(Step({{3, 3}}));
  uint64_t fullSize = FileSize(logPath_);
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(log_->GetRedoCount(), 2);

  ASSERT_TRUE(Step({{4, 4}}));
  EXPECT_EQ(log_->GetUndoCount(), 2);
  EXPECT_EQ(log_->GetRedoCount(), 0);
  EXPECT_FALSE(log_->Redo());
  EXPECT_LT(FileSize(logPath_), fullSize) << "the dropped steps are cut off";
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}, {4, 4}}));

  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}}));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), Values{});
  EXPECT_FALSE(log_->Undo());
  ASSERT_TRUE(log_->Redo());
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}, {4, 4}}));
}

TEST_F(FileCommandLogTest, AnEmptyStepStoresNothingAndKeepsTheRedoSteps) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}}));
  ASSERT_TRUE(log_->Undo());

  // An edit that recorded nothing.
  ASSERT_TRUE(Step({}));
  // An edit rolled back to empty.
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(5, 5));
  ASSERT_TRUE(log_->RollbackTo(0));
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(model_.values[5], 0);
  // The way the database undoes: inside an edit of its own.
  log_->BeginLogCommand();
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));

  EXPECT_EQ(log_->GetUndoCount(), 0);
  EXPECT_EQ(log_->GetRedoCount(), 2);
  log_->BeginLogCommand();
  ASSERT_TRUE(log_->Redo());
  ASSERT_TRUE(log_->Redo());
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}, {2, 2}}));
}

TEST_F(FileCommandLogTest, StepsNestAndCloseOnlyAtTheOuterLevel) {
  EXPECT_FALSE(log_->EndLogCommand(u"", u""));
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(1, 1));
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(2, 2));
  EXPECT_TRUE(log_->EndLogCommand(u"inner", u"inner"));
  EXPECT_EQ(log_->GetUndoCount(), 0);
  EXPECT_TRUE(log_->IsLogging());
  EXPECT_TRUE(log_->EndLogCommand(u"outer", nullptr));
  EXPECT_FALSE(log_->IsLogging());
  EXPECT_EQ(log_->GetUndoCount(), 1);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), Values{});
}

TEST_F(FileCommandLogTest, CommandsOutsideAStepAreFreed) {
  EXPECT_FALSE(log_->AddCommand(NewSet(1, 1)));
  EXPECT_FALSE(log_->AddCommand(nullptr));
  EXPECT_EQ(Counted::live, prototypes_);
  EXPECT_EQ(log_->GetUndoCount(), 0);
}

TEST_F(FileCommandLogTest, RollbackToUndoesTheCommandsAfterThePoint) {
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(1, 10));
  int point = log_->GetGroupCommand()->SetRollbackFlag();
  EXPECT_EQ(point, 1);
  log_->AddCommand(NewSet(2, 20));
  log_->AddCommand(NewSet(1, 11));
  EXPECT_FALSE(log_->RollbackTo(5));
  EXPECT_FALSE(log_->RollbackTo(-1));
  ASSERT_TRUE(log_->RollbackTo(point));
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(Live(model_.values), (Values{{1, 10}}));
  EXPECT_EQ(Counted::live, prototypes_ + 1);
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_FALSE(log_->RollbackTo(0)) << "no open step";

  model_.replayed.clear();
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u1"}));
  EXPECT_EQ(Live(model_.values), Values{});
}

TEST_F(FileCommandLogTest, NothingIsRecordedWhileReplaying) {
  ASSERT_TRUE(Step({{1, 1}, {2, 2}}));
  model_.recordDuringReplay = true;
  log_->BeginLogCommand();
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Redo());
  log_->AddCommand(NewSet(3, 3));
  int before = model_.recordRefused;
  ASSERT_TRUE(log_->RollbackTo(0));
  EXPECT_EQ(model_.recordRefused, before + 1);
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(model_.recordRefused, 5);
  EXPECT_EQ(log_->GetUndoCount(), 1);
  EXPECT_EQ(log_->GetRedoCount(), 0);
  EXPECT_EQ(Counted::live, prototypes_);
}

TEST_F(FileCommandLogTest, UndoIsRefusedWhileTheOpenStepHoldsCommands) {
  ASSERT_TRUE(Step({{1, 1}}));
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(2, 2));
  EXPECT_FALSE(log_->Undo());
  EXPECT_FALSE(log_->Redo());
  EXPECT_EQ(model_.values[1], 1);
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(log_->GetUndoCount(), 2);
}

TEST_F(FileCommandLogTest, AssistDataIsWrittenAndReadBackAtItsPositions) {
  int64_t p0 = log_->GetCurAssistFilePos();
  EXPECT_EQ(p0, 0);
  ASSERT_TRUE(log_->WriteAssistData("hello", 5));
  int64_t p1 = log_->GetCurAssistFilePos();
  EXPECT_EQ(p1, 5);
  ASSERT_TRUE(log_->WriteAssistData("world!", 6));
  char buf[8] = {};
  ASSERT_TRUE(log_->ReadAssistData(buf, 6, p1));
  EXPECT_EQ(std::string(buf, 6), "world!");
  ASSERT_TRUE(log_->ReadAssistData(buf, 5, p0));
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(log_->WriteAssistData(nullptr, 0));
  EXPECT_FALSE(log_->WriteAssistData(nullptr, 3));
  EXPECT_FALSE(log_->WriteAssistData("x", -1));
  EXPECT_FALSE(log_->ReadAssistData(buf, 2, 10)) << "past the end";
  EXPECT_FALSE(log_->ReadAssistData(buf, 1, -1));
  EXPECT_FALSE(log_->ReadAssistData(buf, -1, 0));
}

TEST_F(FileCommandLogTest, BulkyDataGoesToTheAssistFileAndComesBackForReplays) {
  std::vector<std::map<int, std::string>> after;
  after.push_back(LiveTexts(model_.texts));
  for (int s = 0; s < 20; ++s) {
    log_->BeginLogCommand();
    log_->AddCommand(NewText(s % 3, std::string(100 + s * 50, static_cast<char>('a' + s))));
    log_->AddCommand(NewSet(s, s + 1));
    ASSERT_TRUE(log_->EndLogCommand(u"", u""));
    after.push_back(LiveTexts(model_.texts));
    ASSERT_EQ(Counted::live, prototypes_);
  }
  EXPECT_EQ(TextCommand::saves, 20);
  EXPECT_GT(FileSize(logPath_ + ".assist"), 20u * 100u);
  // The log file holds only the fixed records.
  EXPECT_LT(FileSize(logPath_), 20u * 200u);
  for (int s = 20; s > 0; --s) {
    ASSERT_TRUE(log_->Undo());
    ASSERT_EQ(LiveTexts(model_.texts), after[s - 1]) << s;
  }
  for (int s = 1; s <= 20; ++s) {
    ASSERT_TRUE(log_->Redo());
    ASSERT_EQ(LiveTexts(model_.texts), after[s]) << s;
  }
}

// The seam the database's group uses: Add overridden with a memory limit
// beyond which the children's data moves to the assist file.
class SpillingGroup : public CGroupCommand {
 public:
  SpillingGroup(CCommandFactory* factory, int limit) : CGroupCommand(factory), limit_(limit) {}
  bool Add(CDbCommand* command) override {
    if (!InnerAdd(command)) return false;
    sum_ += command->MemorySize();
    if (sum_ >= limit_) {
      for (CDbCommand* c = GetFirstCommand(); c; c = c->m_next) c->SaveAssistData();
      sum_ = 0;
      ++spills;
    }
    return true;
  }
  void Clear() override {
    sum_ = 0;
    CGroupCommand::Clear();
  }
  int spills = 0;

 private:
  int limit_;
  int sum_ = 0;
};

TEST_F(FileCommandLogTest, AGroupThatSpillsIsStoredWithoutSavingTwice) {
  auto* group = new SpillingGroup(log_->GetCommandFactory(), 1000);
  log_->SetGroupCommand(group);
  EXPECT_EQ(log_->GetGroupCommand(), group);
  log_->BeginLogCommand();
  std::vector<TextCommand*> made;
  for (int i = 0; i < 10; ++i) {
    made.push_back(NewText(i, std::string(300, static_cast<char>('A' + i))));
    log_->AddCommand(made.back());
  }
  EXPECT_GE(group->spills, 2);
  EXPECT_TRUE(made[0]->saved());
  int savedBefore = TextCommand::saves;
  EXPECT_LT(savedBefore, 10);
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(TextCommand::saves, 10) << "each command saved exactly once";
  EXPECT_EQ(Counted::live, prototypes_);
  auto texts = model_.texts;
  ASSERT_TRUE(log_->Undo());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(model_.texts[i], "");
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(model_.texts, texts);
}

// The runs a large edit paged out into the assist file are not copied into
// the log file: the step names them. Undo and redo replay them in order
// (keys repeat, so only the right order restores the values), a walk loads
// them as children, and a damaged byte in any run refuses the step whole.
TEST_F(FileCommandLogTest, APagedStepNamesItsRunsInsteadOfCopyingThem) {
  auto* group = new CGroupCommand(log_->GetCommandFactory());
  log_->SetGroupCommand(group);
  ASSERT_TRUE(Step({{0, 7}}));
  const Values before = Live(model_.values);
  const uint64_t logBefore = FileSize(logPath_);
  constexpr int kRun = 20000, kRuns = 3, kLive = 500;
  log_->BeginLogCommand();
  int next = 0;
  for (int r = 0; r < kRuns; ++r) {
    for (int i = 0; i < kRun; ++i, ++next) ASSERT_TRUE(log_->AddCommand(NewSet(next % 1000, next + 1)));
    ASSERT_TRUE(group->PageOut(kRun));
  }
  for (int i = 0; i < kLive; ++i, ++next) ASSERT_TRUE(log_->AddCommand(NewSet(next % 1000, next + 1)));
  ASSERT_TRUE(log_->EndLogCommand(u"撤销设置", u"重做设置"));
  const Values after = Live(model_.values);
  constexpr uint64_t kEntry = 8 + 20;
  EXPECT_GE(FileSize(logPath_ + ".assist"), kRuns * kRun * kEntry);
  EXPECT_LT(FileSize(logPath_) - logBefore, kLive * kEntry + 256) << "only the in-memory children and the run names";

  int64_t pos = log_->GetCurSavePos();
  std::vector<int> counts;
  while (CDbCommand* c = log_->LoadCommand(pos)) {
    auto* g = static_cast<CGroupCommand*>(c);
    counts.push_back(g->GetCommandCount());
    if (counts.size() == 2) {
      int64_t v = 1;
      for (CDbCommand* child = g->GetFirstCommand(); child; child = child->m_next, ++v) {
        ASSERT_EQ(static_cast<SetCommand*>(child)->newValue, v);
      }
    }
    log_->GetCommandFactory()->FreeCommand(c);
  }
  EXPECT_EQ(counts, (std::vector<int>{1, kRuns * kRun + kLive}));

  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), before);
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(Live(model_.values), after);

  const std::string assist = ReadFileBytes(logPath_ + ".assist");
  for (size_t at : {size_t{40}, assist.size() / 2, assist.size() - 3}) {
    std::string damaged = assist;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    WriteFileBytes(logPath_ + ".assist", damaged);
    ASSERT_FALSE(log_->Undo()) << at;
    ASSERT_EQ(Live(model_.values), after) << at << " nothing of a refused step is replayed";
    int64_t walk = log_->GetCurSavePos();
    CDbCommand* first = log_->LoadCommand(walk);
    ASSERT_NE(first, nullptr);
    log_->GetCommandFactory()->FreeCommand(first);
    EXPECT_EQ(log_->LoadCommand(walk), nullptr) << at;
  }
  WriteFileBytes(logPath_ + ".assist", assist);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), before);
  EXPECT_LE(model_.maxLiveInReplay, prototypes_ + 1);
}

TEST_F(FileCommandLogTest, DataOfTheOpenStepSurvivesTheDiscardOfRedoSteps) {
  log_->BeginLogCommand();
  log_->AddCommand(NewText(1, std::string(500, 'x')));
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Undo());

  // The new step writes into both files before it closes.
  log_->BeginLogCommand();
  const std::string blob = "filter head and data";
  int64_t at = log_->WriteCmdLogFileData(blob.data(), static_cast<int>(blob.size()));
  ASSERT_GE(at, 0);
  TextCommand* text = NewText(2, std::string(700, 'y'));
  text->SaveAssistData();
  log_->AddCommand(text);
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(log_->GetRedoCount(), 0);

  os::File* file = log_->GetCmdLogFileHandle();
  ASSERT_NE(file, nullptr);
  std::string back(blob.size(), '\0');
  ASSERT_EQ(file->ReadExact(static_cast<uint64_t>(at), back.data(), back.size()), os::Status::Ok);
  EXPECT_EQ(back, blob);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.texts[2], "");
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(model_.texts[2], std::string(700, 'y'));
  ASSERT_EQ(file->ReadExact(static_cast<uint64_t>(at), back.data(), back.size()), os::Status::Ok);
  EXPECT_EQ(back, blob);
}

TEST_F(FileCommandLogTest, ALongSessionKeepsNoCommandsInMemory) {
  const int steps = 100000;
  for (int s = 0; s < steps; ++s) {
    log_->BeginLogCommand();
    log_->AddCommand(NewSet(s % 1000, s + 1));
    if (s % 1000 == 0) log_->AddCommand(NewText(s % 7, std::to_string(s)));
    ASSERT_TRUE(log_->EndLogCommand(u"", u""));
    ASSERT_EQ(Counted::live, prototypes_);
  }
  EXPECT_EQ(log_->GetUndoCount(), steps);
  Values final = Live(model_.values);
  auto texts = model_.texts;
  for (int s = 0; s < steps; ++s) ASSERT_TRUE(log_->Undo()) << s;
  EXPECT_EQ(Live(model_.values), Values{});
  for (auto& [k, t] : model_.texts) EXPECT_EQ(t, "") << k;
  for (int s = 0; s < steps; ++s) ASSERT_TRUE(log_->Redo()) << s;
  EXPECT_EQ(Live(model_.values), final);
  EXPECT_EQ(model_.texts, texts);
  EXPECT_LE(model_.maxLiveInReplay, prototypes_ + 1);
  EXPECT_EQ(Counted::live, prototypes_);
}

TEST_F(FileCommandLogTest, ATornTailFailsClearly) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}, {3, 3}}));
  uint64_t size = FileSize(logPath_);
  std::filesystem::resize_file(logPath_, size - 10);
  EXPECT_FALSE(log_->Undo());
  EXPECT_FALSE(log_->Undo());
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(log_->GetUndoCount(), 2);
  std::filesystem::resize_file(logPath_, 5);
  EXPECT_FALSE(log_->Undo());
  int64_t pos = log_->GetCurSavePos();
  EXPECT_EQ(log_->LoadCommand(pos), nullptr);
  // Emptying the log makes it usable again.
  log_->Close();
  ASSERT_TRUE(Step({{4, 4}}));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.values[4], 0);
}

// A step larger than the replay buffer is replayed block by block: undo goes
// newest first and redo oldest first across the blocks, one command alive at
// a time, and a damaged byte anywhere in it refuses the step whole.
TEST_F(FileCommandLogTest, ALargeStepIsReplayedInBlocksAndRefusedWholeWhenDamaged) {
  ASSERT_TRUE(Step({{0, 7}}));
  const Values before = Live(model_.values);
  log_->BeginLogCommand();
  constexpr int kCommands = 200000;  // 28 bytes each, past the large-step size
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(log_->AddCommand(NewSet(i % 1000, i + 1)));
  ASSERT_TRUE(log_->EndLogCommand(u"撤销设置", u"重做设置"));
  const Values after = Live(model_.values);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), before) << "keys repeat: only newest first restores them";
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(Live(model_.values), after);
  EXPECT_LE(model_.maxLiveInReplay, prototypes_ + 1);

  const std::string bytes = ReadFileBytes(logPath_);
  ASSERT_GT(bytes.size(), 5u << 20);
  for (size_t at : {bytes.size() - 10, bytes.size() / 2, bytes.size() - (3u << 20)}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    WriteFileBytes(logPath_, damaged);
    ASSERT_FALSE(log_->Undo()) << at;
    ASSERT_EQ(Live(model_.values), after) << at << " nothing of a refused step is replayed";
  }
  WriteFileBytes(logPath_, bytes);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), before);
}

TEST_F(FileCommandLogTest, GarbageInAStepFailsClearly) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}}));
  std::string bytes = ReadFileBytes(logPath_);
  // Flip a byte in every position of the newest step, one at a time.
  size_t newest = bytes.size() - (32 + 2 * 8 + 28);
  for (size_t i = newest; i < bytes.size(); i += 3) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    WriteFileBytes(logPath_, damaged);
    ASSERT_FALSE(log_->Undo()) << i;
    ASSERT_EQ(model_.values[2], 2) << i;
  }
  WriteFileBytes(logPath_, bytes);
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), Values{});
}

TEST_F(FileCommandLogTest, AStepThatCannotBeRebuiltWholeIsNotReplayedAtAll) {
  ASSERT_TRUE(Step({{1, 1}, {2, 2}, {3, 3}}));
  std::string bytes = ReadFileBytes(logPath_);
  // The step record starts after the 16-byte file head; its body holds the
  // two captions (4 units each) and then three entries of 28 bytes. Give
  // the middle entry a type without a prototype and make the checks agree.
  auto* step = reinterpret_cast<unsigned char*>(bytes.data() + 16);
  unsigned char* body = step + 32;
  utilon::Store<uint32_t>(body + 16 + 28, 99);
  uint64_t bodySize = utilon::Load<uint64_t>(step + 16);
  utilon::Store<uint32_t>(step + 24, undora_detail::Crc32(body, bodySize));
  utilon::Store<uint32_t>(step + 28, undora_detail::Crc32(step, 28));
  WriteFileBytes(logPath_, bytes);
  EXPECT_FALSE(log_->Undo());
  EXPECT_TRUE(model_.replayed.empty());
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(Counted::live, prototypes_);
}

TEST(FileCommandLogFileTest, AFileLeftAtThePathIsReplaced) {
  Counted::live = 0;
  vorntest::TempDir dir;
  std::string path = dir.file("old.vornlog");
  WriteFileBytes(path, std::string(1000, '\x7F'));
  WriteFileBytes(path + ".assist", "junk");
  toy::Model model;
  CFileCommandLog log(vorntest::Widen(path).c_str());
  model.log = &log;
  log.GetCommandFactory()->Register(new SetCommand(&model));
  log.BeginLogCommand();
  auto* c = static_cast<SetCommand*>(log.GetCommandFactory()->CreateCommand(toy::kSetType));
  c->Set(1, 9);
  log.AddCommand(c);
  ASSERT_TRUE(log.EndLogCommand(u"", u""));
  EXPECT_LT(std::filesystem::file_size(path), 1000u);
  EXPECT_EQ(log.GetCurAssistFilePos(), 0);
  ASSERT_TRUE(log.Undo());
  EXPECT_EQ(model.values[1], 0);
}

TEST(FileCommandLogFileTest, ALogThatCannotCreateItsFilesFailsClearly) {
  vorntest::TempDir dir;
  std::string path = dir.file("missing/folder/a.vornlog");
  toy::Model model;
  CFileCommandLog log(vorntest::Widen(path).c_str());
  model.log = &log;
  log.GetCommandFactory()->Register(new SetCommand(&model));
  log.BeginLogCommand();
  auto* c = static_cast<SetCommand*>(log.GetCommandFactory()->CreateCommand(toy::kSetType));
  c->Set(1, 9);
  log.AddCommand(c);
  EXPECT_FALSE(log.EndLogCommand(u"", u""));
  EXPECT_EQ(log.GetUndoCount(), 0);
  EXPECT_FALSE(log.Undo());
  EXPECT_EQ(log.GetCurAssistFilePos(), -1);
  EXPECT_FALSE(log.WriteAssistData("a", 1));
  EXPECT_EQ(log.GetCmdLogFileHandle(), nullptr);
  EXPECT_EQ(log.WriteCmdLogFileData("a", 1), -1);

  CFileCommandLog nameless(nullptr);
  EXPECT_EQ(nameless.GetCurAssistFilePos(), -1);
}

TEST_F(FileCommandLogTest, CloseEmptiesTheHistoryAndTheOpenStep) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}}));
  ASSERT_TRUE(log_->Undo());
  log_->WriteAssistData("abc", 3);
  log_->BeginLogCommand();
  log_->AddCommand(NewSet(3, 3));
  log_->Close();
  EXPECT_FALSE(log_->IsLogging());
  EXPECT_EQ(Counted::live, prototypes_);
  EXPECT_EQ(log_->GetUndoCount(), 0);
  EXPECT_EQ(log_->GetRedoCount(), 0);
  EXPECT_FALSE(log_->Undo());
  EXPECT_FALSE(log_->Redo());
  EXPECT_EQ(log_->GetCurAssistFilePos(), 0);
  EXPECT_EQ(FileSize(logPath_), 16u);
  EXPECT_FALSE(log_->EndLogCommand(u"", u"")) << "the open step was closed";

  // The active byte is the database's; Close leaves it alone.
  EXPECT_FALSE(log_->Actived());
  log_->SetActived(true);
  log_->Close();
  EXPECT_TRUE(log_->Actived());

  ASSERT_TRUE(Step({{4, 4}}));
  ASSERT_TRUE(log_->Undo());
  EXPECT_FALSE(log_->Undo());
  EXPECT_EQ(model_.values[4], 0);
}

TEST_F(FileCommandLogTest, WalkingTheUndoStepsLoadsEachAsAGroup) {
  ASSERT_TRUE(Step({{1, 1}}));
  ASSERT_TRUE(Step({{2, 2}, {3, 3}}));
  ASSERT_TRUE(Step({{4, 4}}));
  ASSERT_TRUE(log_->Undo());  // the redo step is not walked

  int64_t pos = log_->GetCurSavePos();
  const int64_t start = pos;
  std::vector<std::vector<int>> keys;
  CCommandFactory* factory = log_->GetCommandFactory();
  while (CDbCommand* c = log_->LoadCommand(pos)) {
    ASSERT_EQ(c->Type(), DBCOMMAND_TYPE_GROUP);
    auto* g = static_cast<CGroupCommand*>(c);
    std::vector<int> k;
    for (CDbCommand* child = g->GetFirstCommand(); child; child = child->m_next)
      k.push_back(static_cast<SetCommand*>(child)->key);
    keys.push_back(k);
    factory->FreeCommand(c);
  }
  EXPECT_EQ(keys, (std::vector<std::vector<int>>{{1}, {2, 3}}));
  EXPECT_EQ(log_->GetCurSavePos(), start) << "walking does not move it";
  EXPECT_EQ(Counted::live, prototypes_);
  EXPECT_EQ(model_.values[2], 2) << "walking replays nothing";

  int64_t bogus = start + 1;
  EXPECT_EQ(log_->LoadCommand(bogus), nullptr);
  bogus = -5;
  EXPECT_EQ(log_->LoadCommand(bogus), nullptr);
}

TEST_F(FileCommandLogTest, WalkedCommandsCopiedIntoAnotherLogReplayThere) {
  // The walk a condensation makes: load each undo step of this log, copy its
  // commands into a target log through the target's factory, store them
  // there as one step.
  ASSERT_TRUE(Step({{1, 1}, {2, 2}}));
  ASSERT_TRUE(Step({{3, 3}}));
  CFileCommandLog target(vorntest::Widen(dir_.file("target.vornlog")).c_str());
  target.GetCommandFactory()->Register(new SetCommand(&model_));
  target.BeginLogCommand();
  int64_t pos = log_->GetCurSavePos();
  while (CDbCommand* c = log_->LoadCommand(pos)) {
    auto* g = static_cast<CGroupCommand*>(c);
    for (CDbCommand* child = g->GetFirstCommand(); child; child = child->m_next) {
      CDbCommand* copy = target.GetCommandFactory()->CreateCommand(child->Type());
      ASSERT_NE(copy, nullptr);
      copy->Assign(child);
      ASSERT_TRUE(target.AddCommand(copy));
    }
    log_->GetCommandFactory()->FreeCommand(c);
  }
  ASSERT_TRUE(target.EndLogCommand(u"", u""));
  EXPECT_EQ(target.GetUndoCount(), 1);
  ASSERT_TRUE(target.Undo());
  EXPECT_EQ(Live(model_.values), Values{});
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u3", "u2", "u1"}));
}

// A log at /db/a.vrd.vornlog on the current file system, over a toy model.
class ToyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::live = 0;
    log_ = std::make_unique<CFileCommandLog>(u"/db/a.vrd.vornlog");
    model_.log = log_.get();
    log_->GetCommandFactory()->Register(new SetCommand(&model_));
    log_->GetCommandFactory()->Register(new TextCommand(&model_));
  }
  void TearDown() override {
    log_.reset();
    EXPECT_EQ(Counted::live, 0);
  }

  toy::Model model_;
  std::unique_ptr<CFileCommandLog> log_;
};

// On a disk that fills up or fails, a step that cannot be stored is lost
// alone: the history before it stays usable and nothing stays in memory.
class FaultyDiskTest : public ToyLogTest {
 protected:
  bool Step(int key, int64_t value, const std::string& text) {
    log_->BeginLogCommand();
    auto* c = static_cast<SetCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kSetType));
    c->Set(key, value);
    log_->AddCommand(c);
    if (!text.empty()) {
      auto* t = static_cast<TextCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kTextType));
      t->Set(key, text);
      log_->AddCommand(t);
    }
    return log_->EndLogCommand(u"", u"");
  }

  os::MemFileSystem mem_;
  os::FaultFileSystem faulty_{&mem_};
  os::ScopedFileSystem scope_{&faulty_};
};

TEST_F(FaultyDiskTest, AStepThatDoesNotFitIsLostAloneOnAFullDisk) {
  ASSERT_TRUE(Step(1, 1, "one"));
  ASSERT_TRUE(Step(2, 2, "two"));
  uint64_t logSize = 0, assistSize = 0;
  ASSERT_EQ(mem_.FileSize(u"/db/a.vrd.vornlog", &logSize), os::Status::Ok);
  ASSERT_EQ(mem_.FileSize(u"/db/a.vrd.vornlog.assist", &assistSize), os::Status::Ok);
  faulty_.SetDiskLimit(logSize + assistSize + 10);
  EXPECT_FALSE(Step(3, 3, std::string(100, 'z')));
  EXPECT_FALSE(Step(4, 4, ""));
  EXPECT_EQ(log_->GetUndoCount(), 2);
  EXPECT_EQ(Counted::live, 2);

  faulty_.SetDiskLimit(0);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.values[2], 0);
  EXPECT_EQ(model_.texts[2], "");
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.texts[1], "");
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(model_.texts[1], "one");
  ASSERT_TRUE(Step(5, 5, "five"));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.texts[5], "");
}

TEST_F(FaultyDiskTest, WriteErrorsAtEveryPointLeaveAUsableLog) {
  // Fail the n-th write from the third step on, for every n that the step
  // reaches; the two earlier steps must always undo.
  for (uint64_t n = 1; n <= 4; ++n) {
    for (auto kind : {os::FaultKind::IOError, os::FaultKind::DiskFull, os::FaultKind::ShortWrite}) {
      log_->Close();
      model_ = toy::Model{};
      model_.log = log_.get();
      ASSERT_TRUE(Step(1, 1, "a"));
      ASSERT_TRUE(Step(2, 2, "b"));
      faulty_.InjectAt(n, kind);
      bool stored = Step(3, 3, "c");
      faulty_.InjectAt(0, kind);
      EXPECT_EQ(log_->GetUndoCount(), stored ? 3 : 2) << n;
      if (stored) {
        ASSERT_TRUE(log_->Undo()) << n;
      }
      ASSERT_TRUE(log_->Undo()) << n;
      ASSERT_TRUE(log_->Undo()) << n;
      // A step that was not stored leaves its change unrecorded.
      EXPECT_EQ(Live(model_.values), stored ? Values{} : (Values{{3, 3}})) << n;
      EXPECT_EQ(stored, n > 2) << n << " the step's data or record did not reach the disk";
      EXPECT_EQ(Counted::live, 2);
    }
  }
}

// A run is written in pieces: a write that fails part way leaves every
// child in memory, so the group can still be undone, and the step is not
// stored.
TEST_F(FaultyDiskTest, ARunThatCannotBeWrittenWholeStaysInMemory) {
  auto* group = new CGroupCommand(log_->GetCommandFactory());
  log_->SetGroupCommand(group);
  ASSERT_TRUE(Step(1, 1, ""));
  log_->BeginLogCommand();
  constexpr int kCommands = 30000;  // 28 bytes each: several pieces
  for (int i = 0; i < kCommands; ++i) {
    auto* c = static_cast<SetCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kSetType));
    c->Set(100 + i, i + 1);
    ASSERT_TRUE(log_->AddCommand(c));
  }
  faulty_.InjectAt(2, os::FaultKind::IOError);
  EXPECT_FALSE(group->PageOut(kCommands));
  faulty_.InjectAt(0, os::FaultKind::IOError);
  EXPECT_EQ(group->PagedCount(), 0);
  EXPECT_EQ(group->InMemoryCount(), kCommands);
  group->Undo();
  EXPECT_EQ(Live(model_.values), (Values{{1, 1}})) << "every child could be undone";
  EXPECT_FALSE(log_->EndLogCommand(u"", u""));
  EXPECT_EQ(log_->GetUndoCount(), 1);
  ASSERT_TRUE(Step(2, 2, "b")) << "the next step starts clean";
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(Live(model_.values), Values{});
}

// Small assist writes of an open step wait in memory. When the file later
// refuses them they stay readable, so the caller can still roll the step
// back from them; the step itself cannot be stored.
TEST_F(FaultyDiskTest, BufferedAssistBytesStayReadableWhenTheirWriteFails) {
  ASSERT_TRUE(Step(1, 1, "a"));
  log_->BeginLogCommand();
  const int64_t first = log_->GetCurAssistFilePos();
  ASSERT_TRUE(log_->WriteAssistData("small", 5));
  ASSERT_TRUE(log_->WriteAssistData("bytes", 5));
  const uint64_t events = faulty_.EventCount();
  char back[10];
  ASSERT_TRUE(log_->ReadAssistData(back, 10, first));
  EXPECT_EQ(std::string(back, 10), "smallbytes");
  EXPECT_EQ(faulty_.EventCount(), events) << "buffered: nothing reached the file yet";

  faulty_.InjectAt(1, os::FaultKind::IOError);
  EXPECT_FALSE(log_->FlushAssistData());
  ASSERT_TRUE(log_->ReadAssistData(back, 10, first));
  EXPECT_EQ(std::string(back, 10), "smallbytes") << "kept in memory after the failed write";
  EXPECT_FALSE(log_->WriteAssistData("more", 4)) << "nothing is written past a gap";
  auto* c = static_cast<SetCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kSetType));
  c->Set(2, 2);
  log_->AddCommand(c);
  EXPECT_FALSE(log_->EndLogCommand(u"", u"")) << "the step's data is not on disk";
  faulty_.InjectAt(0, os::FaultKind::IOError);

  EXPECT_EQ(log_->GetUndoCount(), 1);
  ASSERT_TRUE(Step(3, 3, "c")) << "the next step starts clean";
  ASSERT_TRUE(log_->Undo());
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(model_.texts[1], "");
}

// A replay reads its commands' assist data a block at a time: the reads of
// the assist file are counted, and failed on request.
class ReadAheadTest : public ToyLogTest {
 protected:
  void Restart() {
    log_->Close();
    model_.texts.clear();
  }

  // The text of a key after `edit` edits; sizes vary around `bytes`.
  static std::string Text(int key, int edit, size_t bytes) {
    if (edit == 0) return "";
    return std::to_string(edit) + ":" + std::to_string(key) +
           std::string(bytes + static_cast<size_t>(key % 7), static_cast<char>('a' + key % 26));
  }
  std::map<int, std::string> Texts(int keys, int edit, size_t bytes, int from = 0) {
    std::map<int, std::string> out;
    for (int k = from; k < keys; ++k) out[k] = Text(k, edit, bytes);
    return LiveTexts(out);
  }
  TextCommand* NewText(int key, const std::string& text) {
    auto* c = static_cast<TextCommand*>(log_->GetCommandFactory()->CreateCommand(toy::kTextType));
    c->Set(key, text);
    return c;
  }
  // Sets keys 0..keys-1 to the texts of edit `edit`, without closing the step.
  void Sets(int keys, int edit, size_t bytes, int from = 0) {
    for (int k = from; k < keys; ++k) ASSERT_TRUE(log_->AddCommand(NewText(k, Text(k, edit, bytes))));
  }
  bool Edit(int keys, int edit, size_t bytes) {
    log_->BeginLogCommand();
    Sets(keys, edit, bytes);
    return log_->EndLogCommand(u"", u"");
  }
  // Assist file reads made by f.
  template <class F>
  uint64_t ReadsOf(F f) {
    const uint64_t before = watch_.Reads();
    f();
    return watch_.Reads() - before;
  }

  os::MemFileSystem mem_;
  vorntest::ReadWatchingFileSystem watch_{&mem_, u".assist"};
  os::ScopedFileSystem scope_{&watch_};
};

// Steps held whole and steps replayed block by block (past 4 MiB of
// records), blocks ended by their command count and by their bytes: undo and
// redo restore every text across the block ends, with far fewer assist
// reads than commands.
TEST_F(ReadAheadTest, UndoAndRedoReadAStepsAssistDataInBlocks) {
  struct Case {
    int commands;
    size_t bytes;
  };
  for (const Case& c : {Case{20000, 8}, Case{150000, 4}, Case{3000, 3000}}) {
    SCOPED_TRACE(c.commands);
    Restart();
    ASSERT_TRUE(Edit(c.commands, 1, c.bytes));
    ASSERT_TRUE(Edit(c.commands, 2, c.bytes));
    const uint64_t bound = static_cast<uint64_t>(c.commands) / 100;
    EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->Undo()); }), bound);
    EXPECT_EQ(LiveTexts(model_.texts), Texts(c.commands, 1, c.bytes));
    EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->Undo()); }), bound);
    EXPECT_EQ(LiveTexts(model_.texts), Texts(c.commands, 0, c.bytes));
    EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->Redo()); }), bound);
    EXPECT_EQ(LiveTexts(model_.texts), Texts(c.commands, 1, c.bytes));
    EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->Redo()); }), bound);
    EXPECT_EQ(LiveTexts(model_.texts), Texts(c.commands, 2, c.bytes));
  }
}

// A group that paged out runs of its children and holds saved ones in
// memory: rolling back part of it, and undoing it whole as a failed edit
// does, read the data in blocks too.
TEST_F(ReadAheadTest, RollbackAndGroupUndoReadPagedAndSavedChildrenInBlocks) {
  auto* group = new CGroupCommand(log_->GetCommandFactory());
  log_->SetGroupCommand(group);
  constexpr int kKeys = 40000;
  auto fill = [&] {
    log_->BeginLogCommand();
    for (int run = 0; run < 3; ++run) {
      Sets((run + 1) * 10000, 1, 6, run * 10000);
      ASSERT_TRUE(group->PageOut(10000));
    }
    Sets(kKeys, 1, 6, 30000);
    for (CDbCommand* c = group->GetFirstCommand(); c != nullptr; c = c->m_next) {
      ASSERT_GE(c->SaveAssistData(), 0);
    }
    ASSERT_TRUE(log_->FlushAssistData());
    ASSERT_EQ(group->PagedCount(), 30000);
  };
  fill();
  // Newest first: the saved children, runs 3 and 2, half of run 1.
  EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->RollbackTo(5000)); }), kKeys / 100);
  EXPECT_EQ(group->GetCommandCount(), 5000);
  EXPECT_EQ(LiveTexts(model_.texts), Texts(5000, 1, 6));
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  EXPECT_LT(ReadsOf([&] { ASSERT_TRUE(log_->Undo()); }), kKeys / 100);
  EXPECT_EQ(LiveTexts(model_.texts), Texts(0, 0, 6)) << "nothing left";
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(5000, 1, 6));

  Restart();
  fill();
  EXPECT_LT(ReadsOf([&] { group->Undo(); }), kKeys / 100);
  EXPECT_EQ(LiveTexts(model_.texts), Texts(0, 0, 6)) << "nothing left";
  group->Clear();
  EXPECT_TRUE(log_->EndLogCommand(u"", u""));
}

// A failed read fails the commands whose data it held and no others; bytes
// from a failed read are never used, then or later.
TEST_F(ReadAheadTest, AReadFaultInTheMiddleOfAReplayFailsOnlyWhatItCouldNotRead) {
  constexpr int kKeys = 20000;
  ASSERT_TRUE(Edit(kKeys, 1, 8));
  ASSERT_TRUE(Edit(kKeys, 2, 8));

  // One failed read ahead: its commands read their data on their own.
  watch_.FailReads(3);
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(kKeys, 1, 8));
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(kKeys, 2, 8));

  // Every read from the third on fails: the newest two blocks are undone,
  // the older commands keep their text.
  watch_.FailReads(3, 0);
  ASSERT_TRUE(log_->Undo());
  watch_.FailReads(0);
  constexpr int kUndone = 2 * 4096;
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(model_.texts[k], Text(k, k >= kKeys - kUndone ? 1 : 2, 8)) << k;
  }
  ASSERT_TRUE(log_->Redo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(kKeys, 2, 8));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(kKeys, 1, 8));
}

// A run of paged children that cannot be read back stays whole with all
// before it, so that the group still records every change left in place.
TEST_F(ReadAheadTest, ARollbackStopsAtAPagedRunItCannotRead) {
  auto* group = new CGroupCommand(log_->GetCommandFactory());
  log_->SetGroupCommand(group);
  log_->BeginLogCommand();
  for (int run = 0; run < 3; ++run) {
    Sets((run + 1) * 1000, 1, 6, run * 1000);
    ASSERT_TRUE(group->PageOut(1000));
  }
  ASSERT_TRUE(log_->FlushAssistData());
  for (int index : {2500, 500}) {  // part of the newest run; two runs and a half
    watch_.FailReads(1);
    ASSERT_TRUE(log_->RollbackTo(index));
    EXPECT_EQ(group->GetCommandCount(), 3000) << index;
    EXPECT_EQ(LiveTexts(model_.texts), Texts(3000, 1, 6)) << index;
  }
  ASSERT_TRUE(log_->RollbackTo(1500));
  EXPECT_EQ(group->GetCommandCount(), 1500);
  EXPECT_EQ(LiveTexts(model_.texts), Texts(1500, 1, 6));
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  ASSERT_TRUE(log_->Undo());
  EXPECT_EQ(LiveTexts(model_.texts), Texts(0, 0, 6)) << "nothing left";
}

// Bytes read ahead are forgotten when the file changes under them: here the
// redo step's data is cut off and new data written at the same place.
TEST_F(ReadAheadTest, BytesReadAheadAreNeverServedAfterAWriteOverThem) {
  ASSERT_TRUE(Edit(1, 1, 100));
  ASSERT_TRUE(log_->Undo());
  std::vector<CCommandLog::AssistSpan> spans{{0, 50}};
  log_->ReadAssistAhead(&spans);
  log_->BeginLogCommand();
  ASSERT_TRUE(log_->AddCommand(NewText(0, std::string(50, 'n'))));
  ASSERT_TRUE(log_->EndLogCommand(u"", u""));
  char back[50];
  ASSERT_TRUE(log_->ReadAssistData(back, 50, 0));
  EXPECT_EQ(std::string(back, 50), std::string(50, 'n'));
  log_->DropAssistAhead();
}

}  // namespace
