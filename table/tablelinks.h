// The in-memory relations between the tables of one database, rebuilt after
// tables are loaded, added or deleted: parents and derived-table lists (from
// each descriptor's parent index word), foreign keys and the tables they
// refer to, shared record blocks, and the derivation tree.
#pragma once

#include <vector>

class CBlock;

namespace qor {

class CDBTable;
class CTableSortTree;

// tables: the database's table array (positions are the stored index
// words); mainBlock holds the index words. Each derived table goes first in
// its parent's list; each foreign key goes first in its main table's list of
// referencing fields, once, in the table that defines it. sortTree may be
// null.
void BuildTableRelationships(const std::vector<CDBTable*>& tables, CBlock* mainBlock,
                             CTableSortTree* sortTree, int maxTableID);

}  // namespace qor
