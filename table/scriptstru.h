// Stored macros and triggers: creating, renaming, re-texting, chaining and
// freeing MacroStru / TriggerStru items in the main block. The callers run
// these inside a file atom.
#pragma once

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"

#include <vector>

class CBlock;

namespace qor {

// A new 272-byte descriptor with the name (cut at 127 characters), the text
// in an item of its own (none for a null or empty text) and no next.
// Page -1 when the block refuses an allocation (nothing is left allocated).
FileAddress NewScriptStru(CBlock* block, const WChar* name, const WChar* text);
// Replaces the text of the descriptor at address: the item is allocated,
// reallocated to (length + 1) * 2 bytes, or freed for a null or empty text.
bool SetScriptStruText(CBlock* block, const FileAddress& address, const WChar* text);
bool SetScriptStruName(CBlock* block, const FileAddress& address, const WChar* name);
// Appends the descriptor at the end of the chain whose first address is
// *head (the slot lies in a mapped descriptor the caller marks changed).
bool AppendScriptStru(CBlock* block, FileAddress* head, const FileAddress& address);
// Unlinks the descriptor from the chain; false when it is not in it.
bool UnlinkScriptStru(CBlock* block, FileAddress* head, const FileAddress& address);
// Frees the text item and the descriptor.
void FreeScriptStru(CBlock* block, const FileAddress& address);
// The chain's addresses in order; a chain that loops or is longer than
// limit is cut there.
std::vector<FileAddress> ScriptStruChain(CBlock* block, FileAddress first, int limit);

// The stored text of a descriptor's code slot (empty when none).
WString ReadStoredText(CBlock* block, const FileAddress& textAddress);
// A new item holding the text with its terminator; page -1 for a null
// text or a refused allocation.
FileAddress StoreNewText(CBlock* block, const WChar* text);
// A byte-for-byte copy of an item into a new one of the same size; page -1
// for page -1.
FileAddress CopyStoredItem(CBlock* block, const FileAddress& address);

}  // namespace qor
