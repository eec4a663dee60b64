/*
 * Checks the grammar, the parse table built from it and the file that caches this table between
 * runs. The table is built in memory once and serves as the reference for what a compiler holds
 * after loading, rebuilding or failing to save. The grammar tests recount productions and compute
 * the first sets a second way. The cache tests damage or alter the file, construct a compiler on
 * it, and expect the reference table in memory and the original bytes back on disk. Byte offsets
 * in these tests follow from a 16-byte header and rows of 2260 bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/grammar.h"
#include "compiler/parsetable.h"
#include "compiler/vorncompiler.h"
#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "tests/testutil/tempdir.h"

namespace qor {
namespace {

// The statics are filled on the first call, so later tests reuse one table. Callers must copy it
// before changing anything, as the planted tables below do.
const CAysTable& Built() {
  static CAysBuildStats stats;
  static CAysTable table = BuildCAysTableFromGrammar(&stats);
  return table;
}

// Runs a complete build of its own, because Built() does not hand out its statistics.
CAysBuildStats BuiltStats() {
  CAysBuildStats stats;
  BuildCAysTableFromGrammar(&stats);
  return stats;
}

// Binary mode keeps the bytes exact for comparison and for the offsets used below. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters for the shortened files, which would otherwise keep the tail of the longer
// one. The stream closes on return, so the data can be read back at once.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. Four bytes
// must exist from the offset on, and they are read in the machine's own byte order.
int32_t IntAt(const std::string& data, size_t offset) {
  int32_t v;
  std::memcpy(&v, data.data() + offset, 4);
  return v;
}

void SetIntAt(std::string& data, size_t offset, int32_t v) { std::memcpy(&data[offset], &v, 4); }

// Compares only what steers the parser: the target of a shift, the nonterminal and production of a
// reduce, and all gotos. Leftover values in fields that an action does not use are ignored here,
// so tests that care about those use SameCAysTable or compare the file's bytes.
bool SameActingCells(const CAysTable& a, const CAysTable& b) {
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); ++s) {
    for (int t = 0; t < kTerminalCount; ++t) {
      const CAysTableCell &x = a[s].cells[t], &y = b[s].cells[t];
      if (x.action != y.action) return false;
      if (x.action == CAYS_SHIFT && x.next != y.next) return false;
      if (x.action == CAYS_REDUCE && (x.nonterminal != y.nonterminal || x.production != y.production)) return false;
    }
    if (std::memcmp(a[s].gotos, b[s].gotos, sizeof a[s].gotos) != 0) return false;
  }
  return true;
}

TEST(Grammar, ProductionCountsPerNonterminal) {
  // Indexed by nonterminal minus kFirstNonterminal, so the order must follow the numbering of the
  // nonterminals. Adding or removing a production means changing its entry here and the total of
  // 268 below.
  const int counts[kNonterminalCount] = {15, 3, 3, 1, 2, 6, 10, 4, 2, 2, 2, 1, 3, 2, 2, 4, 1, 2, 2, 6, 34, 2, 3, 2, 2,
                                         2, 2, 3, 2, 2, 2, 2, 3, 5, 3, 4, 6, 3, 11, 5, 8, 4, 5, 1, 1, 14, 4, 2, 2, 2,
                                         4, 1, 1, 1, 2, 1, 1, 4, 1, 5, 4, 1, 4, 2, 4, 1, 8, 1, 1, 1, 4, 1, 1};
  int total = 0;
  for (int nt = kFirstNonterminal; nt <= kLastNonterminal; ++nt) {
    EXPECT_EQ(grammar::ProductionCount(nt), counts[nt - kFirstNonterminal]) << grammar::NonterminalName(nt);
    total += grammar::ProductionCount(nt);
  }
  EXPECT_EQ(total, 268);
  EXPECT_EQ(grammar::ProductionLength(NT_MatchedSentence, 2), 9);
  EXPECT_EQ(grammar::ProductionLength(NT_Includes, 0), 0);
}

// Computes the first sets again in the simplest way and compares them with the result of
// ComputeFirstSets. The nullable flags are checked against a fixed list first, because the loop
// below relies on them.
TEST(Grammar, NullableAndFirstSetsMatchFixpoint) {
  CAysFirstSets sets = ComputeFirstSets();
  const int nullable[] = {NT_Includes, NT_Const, NT_Dynamic, NT_ForFirst, NT_ForThird, NT_Sentences};
  for (int nt = kFirstNonterminal; nt <= kLastNonterminal; ++nt) {
    bool expected = std::find(std::begin(nullable), std::end(nullable), nt) != std::end(nullable);
    EXPECT_EQ(sets.nullable[nt - kFirstNonterminal], expected) << grammar::NonterminalName(nt);
  }
  // Plain fixpoint over all productions.
  uint64_t first[kNonterminalCount][2] = {};
  bool grew = true;
  // Passes repeat until one adds nothing. Bits are only ever added to sets of fixed size, so this
  // must end.
  while (grew) {
    grew = false;
    for (int p = 0; p < grammar::ProductionTotal(); ++p) {
      const GrammarProduction& g = grammar::Productions()[p];
      int n = g.lhs - kFirstNonterminal;
      // A right-hand side ends at the first 0, or at the full length when no room is left for one.
      for (int i = 0; i < kMaxProductionLength && g.rhs[i]; ++i) {
        int s = g.rhs[i];
        uint64_t add[2] = {0, 0};
        if (IsTerminal(s)) {
          // Each set is a bit mask over two 64-bit words, enough for the 123 terminals. Terminal
          // 70, for example, is bit 6 of word 1.
          add[s >> 6] = uint64_t{1} << (s & 63);
        } else {
          add[0] = first[s - kFirstNonterminal][0];
          add[1] = first[s - kFirstNonterminal][1];
        }
        for (int w = 0; w < 2; ++w) {
          if ((first[n][w] | add[w]) != first[n][w]) {
            first[n][w] |= add[w];
            grew = true;
          }
        }
        // A later symbol can begin the production only if everything before it can be empty, so
        // the scan stops at the first symbol that cannot.
        if (IsTerminal(s) || !sets.nullable[s - kFirstNonterminal]) break;
      }
    }
  }
  for (int n = 0; n < kNonterminalCount; ++n) {
    EXPECT_EQ(sets.first[n][0], first[n][0]) << grammar::NonterminalName(n + kFirstNonterminal);
    EXPECT_EQ(sets.first[n][1], first[n][1]) << grammar::NonterminalName(n + kFirstNonterminal);
  }
}

TEST(ParseTable, HasNoConflictsAndStaysInRange) {
  CAysBuildStats stats = BuiltStats();
  EXPECT_EQ(stats.shiftReduceConflicts, 0);
  EXPECT_EQ(stats.reduceReduceConflicts, 0);
  // The canonical automaton has more states than the finished table, which shows that states were
  // merged. Merging can bring in reduce/reduce conflicts, so the zero counts above matter for the
  // merged result.
  EXPECT_GT(stats.canonicalStates, stats.states);
  EXPECT_EQ(static_cast<size_t>(stats.states), Built().size());
  EXPECT_TRUE(IsValidCAysTable(Built()));
  // The build is deterministic.
  EXPECT_TRUE(SameActingCells(Built(), BuildCAysTableFromGrammar(nullptr)));
}

TEST(ParseTable, ColumnRules) {
  const CAysTable& t = Built();
  for (int term = 0; term < kTerminalCount; ++term) {
    bool start = term >= START_QUERY && term <= START_FUNCTITLE;
    // Row 0 shifts on the start tokens and on nothing else, so a parse has to begin with one of
    // them, and that token selects which part of the grammar applies.
    EXPECT_EQ(t[0].cells[term].action == CAYS_SHIFT, start) << term;
  }
  for (size_t s = 0; s < t.size(); ++s) {
    // The end of the text is never consumed; it serves only as lookahead for reductions or leads
    // to an error.
    EXPECT_NE(t[s].cells[END_OF_TEXT].action, CAYS_SHIFT);
    for (int never : {0, 14, 32, 57, 109, 122}) EXPECT_EQ(t[s].cells[never].action, CAYS_ERROR) << never;
    // No state continues after a whole program, so this column holds -1, the mark for no
    // transition, in every row.
    EXPECT_EQ(t[s].gotos[NT_Program - kFirstNonterminal], -1);
  }
}

class CacheFile : public ::testing::Test {
 protected:
  // Names the same file as path(), as UTF-16 for the compiler's interface; path() is for the
  // stream helpers above.
  std::u16string wpath() const { return dir_.wfile("DBCAysTable.wat"); }
  std::string path() const { return dir_.file("DBCAysTable.wat"); }
  vorntest::TempDir dir_;
};

TEST_F(CacheFile, WrittenReloadedAndEqual) {
  const CAysTable& t = Built();
  {
    // The folder is still empty, so this compiler builds the table and writes the file that the
    // second one loads.
    CCompiler first(wpath());
    EXPECT_FALSE(first.TableLoadedFromFile());
    EXPECT_TRUE(SameActingCells(first.Table(), t));
  }
  std::string data = ReadFile(path());
  // The header is four 32-bit integers, 16 bytes. A row has 123 cells of 16 bytes and 73 gotos of
  // 4 bytes: 1968 + 292 = 2260.
  ASSERT_EQ(data.size(), 16 + t.size() * 2260);
  // The header fields in order are the version, the number of states, the terminal columns and the
  // nonterminal columns.
  EXPECT_EQ(IntAt(data, 0), 1);
  EXPECT_EQ(IntAt(data, 4), static_cast<int32_t>(t.size()));
  EXPECT_EQ(IntAt(data, 8), 123);
  EXPECT_EQ(IntAt(data, 12), 73);
  CCompiler second(wpath());
  EXPECT_TRUE(second.TableLoadedFromFile());
  EXPECT_EQ(second.StateCount(), static_cast<int32_t>(t.size()));
  EXPECT_TRUE(SameActingCells(second.Table(), t));
  // Loading leaves the file as it was.
  EXPECT_EQ(ReadFile(path()), data);
}

TEST_F(CacheFile, DamagedFilesAreRebuiltSilently) {
  ASSERT_TRUE(SaveCAysTableFile(wpath(), 1, Built()));
  const std::string good = ReadFile(path());
  const size_t row0 = 16, cell = 16;
  // The gotos of row 0 follow its 123 cells, at 16 + 123 * 16 = 1984.
  const size_t gotos = row0 + 123 * cell;
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const int32_t n = static_cast<int32_t>(Built().size());
  // Find a shift and a reduce cell in row 0 / row 1 to corrupt.
  size_t shiftCell = row0 + START_CALC * cell;
  // Zero can mean "not found" because real cells begin after the 16-byte header.
  size_t reduceCell = 0;
  for (size_t s = 0; s < Built().size() && !reduceCell; ++s) {
    for (int t = 0; t < kTerminalCount; ++t) {
      if (Built()[s].cells[t].action == CAYS_REDUCE) {
        reduceCell = 16 + s * 2260 + static_cast<size_t>(t) * cell;
        break;
      }
    }
  }
  ASSERT_NE(reduceCell, 0u);
  // Each entry breaks one rule of the format. States run from 0 to n - 1, so n is the first bad
  // target for a shift or goto, and -1 is allowed in a goto but not in a shift. Production 40 is
  // out of range for every nonterminal, as the largest has 34.
  const Damage damages[] = {
      {"empty", [](std::string& d) { d.clear(); }},
      {"header only", [](std::string& d) { d.resize(16); }},
      {"truncated by one byte", [](std::string& d) { d.pop_back(); }},
      {"one byte too long", [](std::string& d) { d.push_back('\0'); }},
      {"version 0", [](std::string& d) { SetIntAt(d, 0, 0); }},
      {"version 2", [](std::string& d) { SetIntAt(d, 0, 2); }},
      {"state count 0", [](std::string& d) { SetIntAt(d, 4, 0); }},
      {"state count negative", [](std::string& d) { SetIntAt(d, 4, -5); }},
      {"state count huge", [](std::string& d) { SetIntAt(d, 4, 0x7fffffff); }},
      {"state count one more", [n](std::string& d) { SetIntAt(d, 4, n + 1); }},
      {"122 terminal columns", [](std::string& d) { SetIntAt(d, 8, 122); }},
      {"74 nonterminal columns", [](std::string& d) { SetIntAt(d, 12, 74); }},
      {"unknown action", [=](std::string& d) { SetIntAt(d, shiftCell, 3); }},
      {"shift past the table", [=](std::string& d) { SetIntAt(d, shiftCell + 4, n); }},
      {"negative shift", [=](std::string& d) { SetIntAt(d, shiftCell + 4, -1); }},
      {"reduce of a terminal", [=](std::string& d) { SetIntAt(d, reduceCell + 8, 100); }},
      {"reduce past the grammar", [=](std::string& d) { SetIntAt(d, reduceCell + 8, 196); }},
      {"production out of range", [=](std::string& d) { SetIntAt(d, reduceCell + 12, 40); }},
      {"goto past the table", [=](std::string& d) { SetIntAt(d, gotos + 4 * 4, n); }},
      {"goto below -1", [=](std::string& d) { SetIntAt(d, gotos, -2); }},
      {"bit flip in an action", [=](std::string& d) { d[shiftCell + 3] = static_cast<char>(d[shiftCell + 3] ^ 0x40); }},
  };
  for (const Damage& damage : damages) {
    // Every case starts from the good bytes, so damage does not add up from one case to the next.
    std::string bad = good;
    damage.apply(bad);
    WriteFile(path(), bad);
    CAysTable loaded;
    // The loader is called directly before a compiler is constructed, because the constructor
    // replaces the damaged file.
    EXPECT_FALSE(LoadCAysTableFile(wpath(), 1, &loaded)) << damage.what;
    CCompiler compiler(wpath());
    EXPECT_FALSE(compiler.TableLoadedFromFile()) << damage.what;
    EXPECT_TRUE(SameActingCells(compiler.Table(), Built())) << damage.what;
    // The rebuilt table was written back.
    EXPECT_EQ(ReadFile(path()), good) << damage.what;
  }
}

// A failed save must not cost the compiler its table: it is built and used in memory, and only the
// missing file shows the failure.
TEST_F(CacheFile, UnwritableFolderKeepsTableInMemory) {
  std::u16string missing = dir_.wfile("no/such/folder/DBCAysTable.wat");
  CCompiler compiler(missing);
  EXPECT_FALSE(compiler.TableLoadedFromFile());
  EXPECT_TRUE(SameActingCells(compiler.Table(), Built()));
  EXPECT_FALSE(SaveCAysTableFile(missing, 1, Built()));
}

TEST_F(CacheFile, DefaultConstructorUsesExecutableFolder) {
  // Must be set before the first default construction, which takes its cache path from this
  // folder.
  os::SetExecutableDirectoryOverride(dir_.wpath());
  {
    CCompiler first;
    EXPECT_EQ(first.TablePath(), wpath());
    EXPECT_FALSE(first.TableLoadedFromFile());
  }
  CCompiler second;
  EXPECT_TRUE(second.TableLoadedFromFile());
  // The override holds for the whole process, so it is cleared for the tests that follow.
  os::SetExecutableDirectoryOverride(std::u16string());
}

TEST_F(CacheFile, DefaultConstructorInUnwritableFolder) {
  os::SetExecutableDirectoryOverride(dir_.wfile("missing/folder"));
  {
    CCompiler compiler;
    EXPECT_FALSE(compiler.TableLoadedFromFile());
    EXPECT_TRUE(SameActingCells(compiler.Table(), Built()));
  }
  os::SetExecutableDirectoryOverride(std::u16string());
  // The constructor must not create the missing folders in order to save its cache.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(CacheFile, InRangeButDifferentTablesAreReplacedAndRewritten) {
  ASSERT_TRUE(SaveCAysTableFile(wpath(), 1, Built()));
  const std::string good = ReadFile(path());
  const size_t calcCell = 16 + START_CALC * 16;
  // Exactly one of the two functions is set in each entry. The nullptr makes an empty
  // std::function, which the loop tests to choose between them.
  struct Planted {
    const char* what;
    std::function<void(CAysTable&)> change;  // on the table, stored through the writer
    std::function<void(std::string&)> patch;  // or on the file's bytes
  };
  const Planted planted[] = {
      // Row 0 reduces an empty production forever.
      {"looping reduce",
       [](CAysTable& t) {
         // This production has no symbols, so reducing it pops nothing, and the goto leads back to
         // row 0 with the same lookahead. A parser using this table would repeat the step without
         // end, though each value is in range.
         t[0].cells[START_CALC] = {CAYS_REDUCE, 0, NT_Includes, 0};
         t[0].gotos[NT_Includes - kFirstNonterminal] = 0;
       },
       nullptr},
      {"one action changed", [](CAysTable& t) { t[0].cells[START_CALC] = {CAYS_ERROR, 0, 0, 0}; }, nullptr},
      {"shift into another state", [](CAysTable& t) { t[0].cells[START_CALC].next = 0; }, nullptr},
      {"goto changed",
       [](CAysTable& t) {
         // Turns every missing transition in the last row into a jump to state 0, which is a valid
         // index but the wrong answer.
         for (int32_t& g : t.back().gotos) g = g == -1 ? 0 : g;
       },
       nullptr},
      {"a cell without action carries a value", nullptr,
       [](std::string& d) { SetIntAt(d, 16 + 0 * 16 + 4, 1); }},
      {"a shift carries a production", nullptr, [=](std::string& d) { SetIntAt(d, calcCell + 12, 1); }},
  };
  for (const Planted& p : planted) {
    if (p.change) {
      CAysTable table = Built();
      p.change(table);
      // Confirms that the altered table passes the range checks, so a rejection further down must
      // come from comparing its contents.
      ASSERT_TRUE(IsValidCAysTable(table)) << p.what;
      ASSERT_TRUE(SaveCAysTableFile(wpath(), 1, table)) << p.what;
    } else {
      std::string bytes = good;
      p.patch(bytes);
      WriteFile(path(), bytes);
    }
    // Guards against a change that leaves the bytes as they were, which would make the rest of the
    // case prove nothing.
    ASSERT_NE(ReadFile(path()), good) << p.what;
    CAysTable loaded;
    ASSERT_TRUE(LoadCAysTableFile(wpath(), 1, &loaded)) << p.what << ": passes the range checks";
    {
      CCompiler compiler(wpath());
      EXPECT_FALSE(compiler.TableLoadedFromFile()) << p.what;
      EXPECT_TRUE(SameCAysTable(compiler.Table(), Built())) << p.what;
      // Compiling a short text shows that the replacement table is the one in use; with the
      // looping table this call would not return.
      std::unique_ptr<CCompilerInfo> unit(compiler.Compile(u"1 + 2", nullptr, nullptr, nullptr, START_CALC));
      EXPECT_EQ(dynamic_cast<CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false)), nullptr) << p.what;
    }
    EXPECT_EQ(ReadFile(path()), good) << p.what << ": rewritten";
    // A fresh compiler accepts the rewritten file, so the repair lasts and the table is not
    // replaced on each start.
    CCompiler next(wpath());
    EXPECT_TRUE(next.TableLoadedFromFile()) << p.what;
  }
}

// The library's compiler comes up before any test runs. Under CTest its
// cache goes to the test scratch folder, so no test binary's folder gets one.
TEST(GlobalCompilerCache, TestProgramsKeepItInTheirScratchFolder) {
  // Without the variable, or with an empty one, there is no scratch path to compare with, so the
  // test is skipped rather than failed. It has to be in the environment before the process starts,
  // since setting it here would come after the global compiler chose its path.
  const char* scratch = std::getenv("VORN_TEST_TMP");
  if (scratch == nullptr || *scratch == '\0') GTEST_SKIP() << "VORN_TEST_TMP is set by CTest";
  EXPECT_EQ(g_Compiler.TablePath(), os::PathJoin(os::Utf8ToUtf16Lossy(scratch), u"DBCAysTable.wat"));
  EXPECT_NE(g_Compiler.TablePath(), os::PathJoin(os::ExecutableDirectory(), u"DBCAysTable.wat"));
}

}  // namespace
}  // namespace qor
