// LALR(1) table construction: canonical LR(1) states explored depth first,
// then states of one core merged where their transitions already agree.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "compiler/grammar.h"
#include "compiler/parsetable.h"

namespace qor {
namespace {

// A set of terminals 0..122.
struct TermSet {
  // Terminals 0..63 sit in w[0], the rest in w[1]; terminal 70 is bit 6 of w[1].
  uint64_t w[2] = {0, 0};
  void Add(int t) { w[t >> 6] |= uint64_t{1} << (t & 63); }
  bool Has(int t) const { return (w[t >> 6] >> (t & 63)) & 1; }
  // Adds other; true when something was missing.
  bool Merge(const TermSet& o) {
    uint64_t a = w[0] | o.w[0], b = w[1] | o.w[1];
    // Close relies on this result to decide whether an item must be processed again.
    bool grew = a != w[0] || b != w[1];
    w[0] = a;
    w[1] = b;
    return grew;
  }
  bool operator==(const TermSet& o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
  template <class F>
  void ForEach(F f) const {
    for (int t = 0; t < kTerminalCount; ++t) {
      if (Has(t)) f(t);
    }
  }
};

// Turns a nonterminal symbol into an index from 0 for the per-nonterminal arrays.
int Nt(int symbol) { return symbol - kFirstNonterminal; }

// The grammar flattened: productions in table order, items numbered so that
// item order is (nonterminal, production, dot) order.
struct Flat {
  int productionCount = 0;
  // Productions of lengths 2 and 0 get itemBase 0 and 3 and four items in all: 0, 1, 2 for the
  // first, 3 for the second. Moving the dot one symbol on is therefore id + 1.
  std::vector<int> lhs, length, itemBase;
  std::vector<const int32_t*> rhs;
  // A nonterminal's productions are reached as first + j, so they must stand next to each other in
  // the grammar table.
  std::vector<int> ntFirstProduction, ntProductionCount;
  int itemCount = 0;
  std::vector<int> itemProduction, itemDot;
  // Per item: symbol after the dot (0 at the end), FIRST of what follows it,
  // and whether that rest is nullable.
  std::vector<int> itemNext;
  std::vector<TermSet> restFirst;
  std::vector<uint8_t> restNullable;
};

// visited counts the productions of a nonterminal already started. It is both the loop cursor and
// the guard that ends recursion, and each of the two passes needs it to start at 0.
struct FirstPass {
  int visited[kNonterminalCount];
  bool nullable[kNonterminalCount];
  TermSet first[kNonterminalCount];
};

bool NullableOf(FirstPass& fp, int nt) {
  int n = Nt(nt);
  int count = grammar::ProductionCount(nt);
  while (fp.visited[n] < count) {
    // The cursor moves before the production is examined, so a recursive call for the same
    // nonterminal goes on with the next production instead of repeating this one forever.
    int p = fp.visited[n]++;
    const int32_t* rhs = grammar::Production(nt, p);
    int len = grammar::ProductionLength(nt, p);
    // An empty production skips the loop below and leaves this true, which is how nullability
    // starts; a terminal makes it false.
    bool all = true;
    for (int i = 0; i < len && all; ++i) {
      all = IsNonterminal(rhs[i]) && NullableOf(fp, rhs[i]);
    }
    if (all) {
      fp.nullable[n] = true;
      fp.visited[n] = count;
    }
  }
  return fp.nullable[n];
}

void FirstOf(FirstPass& fp, int nt) {
  int n = Nt(nt);
  int count = grammar::ProductionCount(nt);
  while (fp.visited[n] < count) {
    int p = fp.visited[n]++;
    const int32_t* rhs = grammar::Production(nt, p);
    int len = grammar::ProductionLength(nt, p);
    for (int i = 0; i < len; ++i) {
      int s = rhs[i];
      if (IsTerminal(s)) {
        fp.first[n].Add(s);
        break;
      }
      // A left-recursive symbol would only merge the set into itself. Its nullable flag still
      // decides below whether the symbol after it can come first.
      if (s != nt) {
        FirstOf(fp, s);
        fp.first[n].Merge(fp.first[Nt(s)]);
      }
      if (!fp.nullable[Nt(s)]) break;
    }
  }
}

FirstPass RunFirstPass() {
  FirstPass fp{};
  for (int nt = kLastNonterminal; nt >= kFirstNonterminal; --nt) NullableOf(fp, nt);
  // NullableOf leaves each cursor at its production count, so without this reset FirstOf would
  // skip its loop. The nullable pass has to run first because FirstOf reads the flags.
  std::fill(std::begin(fp.visited), std::end(fp.visited), 0);
  for (int nt = kLastNonterminal; nt >= kFirstNonterminal; --nt) FirstOf(fp, nt);
  return fp;
}

Flat Flatten(const FirstPass& fp) {
  Flat g;
  g.productionCount = grammar::ProductionTotal();
  const GrammarProduction* prods = grammar::Productions();
  g.ntFirstProduction.assign(kNonterminalCount, -1);
  g.ntProductionCount.assign(kNonterminalCount, 0);
  for (int p = 0; p < g.productionCount; ++p) {
    int n = Nt(prods[p].lhs);
    if (g.ntFirstProduction[n] < 0) g.ntFirstProduction[n] = p;
    int idx = g.ntProductionCount[n]++;
    g.lhs.push_back(prods[p].lhs);
    g.length.push_back(grammar::ProductionLength(prods[p].lhs, idx));
    g.rhs.push_back(prods[p].rhs);
    g.itemBase.push_back(g.itemCount);
    // One item for the dot before each symbol and one for the dot at the end, so an empty
    // production still has one item.
    for (int d = 0; d <= g.length.back(); ++d) {
      g.itemProduction.push_back(p);
      g.itemDot.push_back(d);
    }
    g.itemCount += g.length.back() + 1;
  }
  g.itemNext.resize(g.itemCount);
  g.restFirst.resize(g.itemCount);
  g.restNullable.resize(g.itemCount);
  for (int it = 0; it < g.itemCount; ++it) {
    int p = g.itemProduction[it], d = g.itemDot[it];
    // 0 is the end mark, so no production may contain symbol 0.
    g.itemNext[it] = d < g.length[p] ? g.rhs[p][d] : 0;
    TermSet set;
    bool nullable = true;
    // Starts one past the symbol after the dot. For B C d with the dot before B, the set gets
    // FIRST of C, plus d if C is nullable. With nothing left after that symbol, the set stays
    // empty and the rest counts as nullable, so Close passes the item's own lookaheads on.
    for (int i = d + 1; i < g.length[p] && nullable; ++i) {
      int s = g.rhs[p][i];
      if (IsTerminal(s)) {
        set.Add(s);
        nullable = false;
      } else {
        set.Merge(fp.first[Nt(s)]);
        nullable = fp.nullable[Nt(s)];
      }
    }
    g.restFirst[it] = set;
    g.restNullable[it] = nullable ? 1 : 0;
  }
  return g;
}

// An LR(1) item with its lookaheads gathered in one set, so an id occurs once per state.
struct Item {
  int id;
  TermSet la;
};

struct State {
  std::vector<Item> items;                         // sorted by id
  std::vector<std::pair<int, int>> transitions;    // (symbol, target), ascending symbol
  // -1 while the state is live, else the index of the lower-numbered state that absorbed it.
  int mergedInto = -1;
};

// The hash depends on the order of the items, so equal sets hash alike only when sorted by id.
// Without lookaheads it covers just the core, which is what Merge groups by.
size_t HashItems(const std::vector<Item>& items, bool withLookaheads) {
  size_t h = items.size() * 0x9E3779B97F4A7C15ull;
  for (const Item& it : items) {
    h = (h ^ static_cast<size_t>(it.id)) * 0x100000001B3ull;
    if (withLookaheads) h = (h ^ (it.la.w[0] * 31 + it.la.w[1])) * 0x100000001B3ull;
  }
  return h;
}

bool SameItems(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || !(a[i].la == b[i].la)) return false;
  }
  return true;
}

bool SameCore(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id) return false;
  }
  return true;
}

// Builds the states in Run and turns them into rows in Fill, which needs state 0 to exist, so Run
// comes first. slot_ gives the position of an item id in the set being closed and is -1 throughout
// between calls of Close.
class Builder {
 public:
  explicit Builder(const Flat& g) : g_(g), slot_(static_cast<size_t>(g.itemCount), -1) {}

  void Run() {
    std::vector<Item> start;
    int program = Nt(NT_Program);
    for (int j = 0; j < g_.ntProductionCount[program]; ++j) {
      TermSet la;
      // No extra start production is added: the end of a program shows up in the table as a reduce
      // of NT_Program on END_OF_TEXT.
      la.Add(END_OF_TEXT);
      start.push_back({g_.itemBase[g_.ntFirstProduction[program] + j], la});
    }
    Close(start);
    // This first call makes state 0, where Explore begins and which Fill numbers 0.
    AddState(std::move(start));
    Explore();
    Merge();
  }

  CAysTable Fill(CAysBuildStats* stats) {
    std::vector<int> number(states_.size(), -1);
    int next = 1;
    number[0] = 0;
    // Only live states get a row, numbered in creation order; absorbed ones keep -1.
    for (size_t s = 1; s < states_.size(); ++s) {
      if (states_[s].mergedInto < 0) number[s] = next++;
    }
    // An absorbing state may later be absorbed itself, so the links are followed to the end: with
    // 9 merged into 5 and 5 into 2, a transition to 9 gets the row number of 2.
    auto target = [&](int s) {
      while (states_[static_cast<size_t>(s)].mergedInto >= 0) s = states_[static_cast<size_t>(s)].mergedInto;
      return number[static_cast<size_t>(s)];
    };
    CAysTable table(static_cast<size_t>(next));
    int sr = 0, rr = 0;
    for (size_t s = 0; s < states_.size(); ++s) {
      if (number[s] < 0) continue;
      CAysTableRow& row = table[static_cast<size_t>(number[s])];
      for (CAysTableCell& c : row.cells) c = {CAYS_ERROR, 0, 0, 0};
      for (int32_t& gt : row.gotos) gt = -1;
      // The live state's own transitions are enough, since CanMerge required those of the absorbed
      // states to agree with them.
      for (auto [sym, to] : states_[s].transitions) {
        if (IsTerminal(sym)) {
          row.cells[sym] = {CAYS_SHIFT, target(to), 0, 0};
        } else {
          row.gotos[Nt(sym)] = target(to);
        }
      }
      for (const Item& it : states_[s].items) {
        if (g_.itemNext[static_cast<size_t>(it.id)] != 0) continue;
        int p = g_.itemProduction[static_cast<size_t>(it.id)];
        int nt = g_.lhs[static_cast<size_t>(p)];
        // Productions are numbered across the whole grammar, cells within the nonterminal:
        // production 7 of a nonterminal starting at 5 is stored as 2.
        int index = p - g_.ntFirstProduction[static_cast<size_t>(Nt(nt))];
        it.la.ForEach([&](int t) {
          CAysTableCell& c = row.cells[t];
          if (c.action == CAYS_SHIFT) ++sr;
          if (c.action == CAYS_REDUCE && (c.nonterminal != nt || c.production != index)) ++rr;
          // Reduces are entered after the shifts and overwrite what is there. A reduce thus wins
          // over a shift, and of two reduces the one with the higher item id wins, as items are
          // sorted by id.
          c = {CAYS_REDUCE, 0, nt, index};
        });
      }
    }
    if (stats) {
      stats->canonicalStates = static_cast<int>(states_.size());
      stats->states = next;
      stats->shiftReduceConflicts = sr;
      stats->reduceReduceConflicts = rr;
    }
    return table;
  }

 private:
  // Closure of a set of items; leaves them sorted by id.
  void Close(std::vector<Item>& items) {
    touched_.clear();
    work_.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      slot_[static_cast<size_t>(items[i].id)] = static_cast<int>(i);
      touched_.push_back(items[i].id);
      work_.push_back(static_cast<int>(i));
    }
    while (!work_.empty()) {
      int idx = work_.back();
      work_.pop_back();
      int id = items[static_cast<size_t>(idx)].id;
      int b = g_.itemNext[static_cast<size_t>(id)];
      if (!IsNonterminal(b)) continue;
      // Held as a copy, with items reached by index, because the push_back below may move the
      // vector.
      TermSet la = g_.restFirst[static_cast<size_t>(id)];
      // For an item with the dot before B, rest C and lookahead {x}, where C is nullable with
      // FIRST {c}, the productions of B get {c, x}.
      if (g_.restNullable[static_cast<size_t>(id)]) la.Merge(items[static_cast<size_t>(idx)].la);
      int first = g_.ntFirstProduction[static_cast<size_t>(Nt(b))];
      int count = g_.ntProductionCount[static_cast<size_t>(Nt(b))];
      for (int j = 0; j < count; ++j) {
        int nid = g_.itemBase[static_cast<size_t>(first + j)];
        int& at = slot_[static_cast<size_t>(nid)];
        if (at < 0) {
          at = static_cast<int>(items.size());
          items.push_back({nid, la});
          touched_.push_back(nid);
          work_.push_back(at);
        } else if (items[static_cast<size_t>(at)].la.Merge(la)) {
          // The item gained lookaheads, so the items derived from it may gain them too and it is
          // queued again. Sets only grow, which makes the loop end.
          work_.push_back(at);
        }
      }
    }
    // Only the entries used are reset; a leftover position would make the next call take an absent
    // item for a present one.
    for (int id : touched_) slot_[static_cast<size_t>(id)] = -1;
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  }

  // Index of an existing equal state, or of the new one; *added tells.
  int AddState(std::vector<Item> items, bool* added = nullptr) {
    // Expects items closed and sorted. Lookaheads take part in the comparison, so states differing
    // only in them stay apart until Merge.
    size_t h = HashItems(items, true);
    auto range = byItems_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
      if (SameItems(states_[static_cast<size_t>(it->second)].items, items)) {
        if (added) *added = false;
        return it->second;
      }
    }
    int index = static_cast<int>(states_.size());
    states_.push_back(State{std::move(items), {}, -1});
    byItems_.emplace(h, index);
    if (added) *added = true;
    return index;
  }

  // Kernels of the transitions of a state, by ascending symbol.
  std::vector<std::pair<int, std::vector<Item>>> Kernels(int s) {
    std::vector<std::pair<int, std::vector<Item>>> out;
    std::vector<int> at(kSymbolCount, -1);
    for (const Item& it : states_[static_cast<size_t>(s)].items) {
      int x = g_.itemNext[static_cast<size_t>(it.id)];
      if (x == 0) continue;
      if (at[static_cast<size_t>(x)] < 0) {
        at[static_cast<size_t>(x)] = static_cast<int>(out.size());
        out.push_back({x, {}});
      }
      // The dot moves over x and the lookaheads stay. Ids within a kernel remain distinct, which
      // Close needs.
      out[static_cast<size_t>(at[static_cast<size_t>(x)])].second.push_back({it.id + 1, it.la});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // Depth first: a new state's transitions are explored before its
  // siblings'. An explicit stack keeps deep grammars off the call stack.
  void Explore() {
    struct Frame {
      int state;
      std::vector<std::pair<int, std::vector<Item>>> kernels;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({0, Kernels(0)});
    while (!stack.empty()) {
      // f and symbol refer into the stack, so nothing may use them after the push_back that ends
      // the loop body.
      Frame& f = stack.back();
      if (f.next == f.kernels.size()) {
        stack.pop_back();
        continue;
      }
      auto& [symbol, kernel] = f.kernels[f.next++];
      int from = f.state;
      std::vector<Item> items = std::move(kernel);
      Close(items);
      bool added = false;
      int to = AddState(std::move(items), &added);
      // Kernels come in ascending symbol order, so transitions do too; CanMerge pairs them by
      // index.
      states_[static_cast<size_t>(from)].transitions.push_back({symbol, to});
      // A known state is not entered again, so cycles end and each state records its transitions
      // once.
      if (added) stack.push_back({to, Kernels(to)});
    }
  }

  // True means that both targets end in the same row. Links are compared one step deep, so states
  // joined only through a longer chain count as different.
  bool TargetsAgree(int a, int b) const {
    if (a == b) return true;
    int ma = states_[static_cast<size_t>(a)].mergedInto, mb = states_[static_cast<size_t>(b)].mergedInto;
    return ma == b || mb == a || (ma >= 0 && ma == mb);
  }

  bool CanMerge(const State& a, const State& b) const {
    // Both have the same core, hence the same transition symbols.
    for (size_t i = 0; i < a.transitions.size(); ++i) {
      // If state 4 goes to itself on a symbol and state 9 of the same core goes to itself on it,
      // the targets 4 and 9 disagree and the pair stays apart.
      if (!TargetsAgree(a.transitions[i].second, b.transitions[i].second)) return false;
    }
    auto shifts = [&](int t) {
      for (auto [sym, to] : a.transitions) {
        if (sym == t) return true;
      }
      return false;
    };
    // Refuses the pair when either state could both shift and reduce on one terminal. Looking at
    // the transitions of a covers both, as the symbols are the same. Overlapping reduces are not
    // checked here; Fill counts them.
    for (const State* s : {&a, &b}) {
      for (const Item& it : s->items) {
        if (g_.itemNext[static_cast<size_t>(it.id)] != 0) continue;
        bool clash = false;
        it.la.ForEach([&](int t) { clash = clash || shifts(t); });
        if (clash) return false;
      }
    }
    return true;
  }

  void Merge() {
    // States of one core, in creation order.
    std::unordered_multimap<size_t, int> byCore;
    std::vector<std::vector<int>> groups;
    std::vector<int> groupOf(states_.size(), -1);
    for (size_t s = 0; s < states_.size(); ++s) {
      size_t h = HashItems(states_[s].items, false);
      auto range = byCore.equal_range(h);
      int group = -1;
      for (auto it = range.first; it != range.second; ++it) {
        // The first member of a group stands for its core; the comparison is needed because
        // different cores can share a hash.
        if (SameCore(states_[static_cast<size_t>(groups[static_cast<size_t>(it->second)][0])].items, states_[s].items)) {
          group = it->second;
          break;
        }
      }
      if (group < 0) {
        group = static_cast<int>(groups.size());
        groups.emplace_back();
        byCore.emplace(h, group);
      }
      groups[static_cast<size_t>(group)].push_back(static_cast<int>(s));
      groupOf[s] = group;
    }
    // Merging 7 and 9 can make 3 and 4 mergeable when they go to 7 and 9 on the same symbol, so
    // passes repeat until one changes nothing. Each merge uses up a live state, so this ends.
    bool merged = true;
    while (merged) {
      merged = false;
      for (size_t a = 0; a < states_.size(); ++a) {
        if (states_[a].mergedInto >= 0) continue;
        for (int b : groups[static_cast<size_t>(groupOf[a])]) {
          // The lower index survives, so state 0 is never absorbed and keeps row 0.
          if (b <= static_cast<int>(a) || states_[static_cast<size_t>(b)].mergedInto >= 0) continue;
          State& sa = states_[a];
          State& sb = states_[static_cast<size_t>(b)];
          if (!CanMerge(sa, sb)) continue;
          // Equal cores sorted by id let the items pair by index. The union of two closed sets
          // with one core is itself closed, so Close need not run again.
          for (size_t i = 0; i < sa.items.size(); ++i) sa.items[i].la.Merge(sb.items[i].la);
          sb.mergedInto = static_cast<int>(a);
          merged = true;
        }
      }
    }
  }

  // Held by reference, so the Flat must outlive the builder.
  const Flat& g_;
  std::vector<State> states_;
  std::unordered_multimap<size_t, int> byItems_;
  std::vector<int> slot_, touched_, work_;
};

}  // namespace

CAysFirstSets ComputeFirstSets() {
  FirstPass fp = RunFirstPass();
  CAysFirstSets out{};
  for (int n = 0; n < kNonterminalCount; ++n) {
    out.nullable[n] = fp.nullable[n];
    out.first[n][0] = fp.first[n].w[0];
    out.first[n][1] = fp.first[n].w[1];
  }
  return out;
}

CAysTable BuildCAysTableFromGrammar(CAysBuildStats* stats) {
  FirstPass fp = RunFirstPass();
  Flat g = Flatten(fp);
  Builder b(g);
  b.Run();
  return b.Fill(stats);
}

}  // namespace qor
