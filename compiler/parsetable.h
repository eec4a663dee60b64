// The LALR(1) parse table: its in-memory rows, the builder that makes it from
// the grammar, and the cache file that keeps it between runs.
//
// A row holds one cell per terminal column (0..122) and one goto per
// nonterminal (123..195). The file is a 16-byte header (version, state
// count, 123, 73) followed by the rows exactly as in memory, little-endian.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compiler/tokens.h"

namespace qor {

enum CAysAction : int32_t {
  CAYS_ERROR = 0,
  CAYS_SHIFT = 1,
  CAYS_REDUCE = 2,
};

struct CAysTableCell {
  int32_t action;
  int32_t next;         // shift: the state entered
  int32_t nonterminal;  // reduce: the production's nonterminal
  int32_t production;   // reduce: its index within the nonterminal
};
static_assert(sizeof(CAysTableCell) == 16, "stored cell is 16 bytes");

struct CAysTableRow {
  CAysTableCell cells[kTerminalCount];
  int32_t gotos[kNonterminalCount];  // -1 when none
};
static_assert(sizeof(CAysTableRow) == 2260, "stored row is 2260 bytes");

struct CAysTableHeader {
  int32_t version;
  int32_t stateCount;
  int32_t terminalColumns;
  int32_t nonterminalColumns;
};
static_assert(sizeof(CAysTableHeader) == 16, "stored header is 16 bytes");

using CAysTable = std::vector<CAysTableRow>;

// What the builder saw, for tests and benchmarks.
struct CAysBuildStats {
  int canonicalStates = 0;  // LR(1) states before merging
  int states = 0;           // rows of the table
  int shiftReduceConflicts = 0;
  int reduceReduceConflicts = 0;
};

// Builds the table from the grammar: canonical LR(1) states, merged by core
// where their transitions agree. Deterministic.
CAysTable BuildCAysTableFromGrammar(CAysBuildStats* stats);

// True when every cell and goto of the table lies in range: actions known,
// shift targets and gotos inside the table, reduces naming a production
// of the grammar.
bool IsValidCAysTable(const CAysTable& table);

// True when both tables hold the same rows, value for value (cells without
// an action included, as the file stores them).
bool SameCAysTable(const CAysTable& a, const CAysTable& b);

// Reads the cache file; false (table untouched) when it is missing, cannot
// be opened for reading and writing, or fails any check of its header,
// length or cells.
bool LoadCAysTableFile(std::u16string_view path, int32_t version, CAysTable* table);
// Writes the cache file, replacing any; false when it could not be written.
bool SaveCAysTableFile(std::u16string_view path, int32_t version, const CAysTable& table);

// Nullable flags and FIRST sets of the nonterminals as the builder computes
// them (index nonterminal - 123; terminals as 128-bit sets), for tests.
struct CAysFirstSets {
  bool nullable[kNonterminalCount];
  uint64_t first[kNonterminalCount][2];
};
CAysFirstSets ComputeFirstSets();

}  // namespace qor
