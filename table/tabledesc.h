// Writing the stored descriptor of a new table into the main block: the
// storage half of adding a table. The caller (the database) runs these in a
// file atom, chains the descriptor into its table list and builds the
// CDBTable over it.
#pragma once

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"

class CBlock;
class CFileManager;

namespace qor {

// A table that derives from no other: its own record block (a new block
// root page), the InnerID field, an index word holding tableIndex. Page -1
// when the file refuses a page or an item (what was made is freed).
FileAddress NewRootTableStru(CFileManager* fileManager, CBlock* block, const WChar* name,
                             TableType type, int tableIndex, int tableID);

// A derived table: a copy of source with the new name and ID, one new
// FieldStru per field of the parent (texts of the calculator and resolver
// scripts copied into new items, expressions shared with the parent), the
// combined-index descriptors copied with no tree root, no macros or
// triggers. blockRootPage -1 keeps the records in the root table's block.
// tableIndex -1 shares the source's index word.
FileAddress NewDerivedTableStru(CBlock* block, const WChar* name, int tableIndex,
                                int blockRootPage, const TableStru* source, int tableID);

// Frees a chain of count field descriptors with what each owns: nested
// chains, texts (inherited expressions stay with their owner) and update
// triggers. depth bounds nested chains of a damaged file.
void FreeFieldDescriptors(CBlock* block, FileAddress first, int count, int depth = 8);

}  // namespace qor
