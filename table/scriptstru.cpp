/*
 * Keeps named script descriptors and their texts as linked items in a block. A descriptor holds a
 * bounded name, the address of a separate text item and the address of the next descriptor; the
 * head of a chain lies in a slot the caller owns. A new descriptor comes out unlinked, is then
 * appended, and has to be unlinked before it is freed, because freeing does not touch the chain.
 * Descriptors are reached through a scoped mapping that releases the item at the end of its scope
 * and reports whether it was written.
 */
#include "table/scriptstru.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"

namespace qor {

int WideLength(const WChar* text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void CopyBoundedName(WChar* destination, const WChar* source) {
  // Clearing the whole field first supplies the terminator and wipes what a longer earlier name
  // left behind; a 200-character name keeps its first 127 characters.
  std::memset(destination, 0, sizeof(WChar) * kNameUnits);
  const int n = std::min(WideLength(source), kMaxNameLength);
  if (n > 0) std::memcpy(destination, source, sizeof(WChar) * static_cast<size_t>(n));
}

FileAddress StoreNewText(CBlock* block, const WChar* text) {
  if (text == nullptr) return kNullFileAddress;
  // The terminator is stored too: "ab" takes (2 + 1) * 2 = 6 bytes.
  const int bytes = (WideLength(text) + 1) * 2;
  const FileAddress item = block->Alloc(bytes);
  if (item.IsNull()) return kNullFileAddress;
  char* data = block->GetData(item);
  if (data == nullptr) {
    block->Free(item);
    return kNullFileAddress;
  }
  std::memcpy(data, text, static_cast<size_t>(bytes));
  block->ReleaseData(item, true);
  return item;
}

WString ReadStoredText(CBlock* block, const FileAddress& textAddress) {
  if (textAddress.IsNull()) return {};
  const int size = block->Size(textAddress);
  const char* data = block->GetData(textAddress);
  if (data == nullptr) return {};
  // The text ends at its terminator or, in a damaged item, at the item's end.
  WString text;
  // Only whole two-byte units inside the item are read: with a size of 7 the loop stops after
  // offsets 0, 2 and 4.
  for (int i = 0; i + 1 < size; i += 2) {
    const auto c = utilon::Load<WChar>(data + i);
    if (c == 0) break;
    text.push_back(c);
  }
  block->ReleaseData(textAddress, false);
  return text;
}

FileAddress CopyStoredItem(CBlock* block, const FileAddress& address) {
  if (address.IsNull()) return kNullFileAddress;
  const int size = block->Size(address);
  if (size <= 0) return kNullFileAddress;
  const FileAddress copy = block->Alloc(size);
  if (copy.IsNull()) return kNullFileAddress;
  const char* from = block->GetData(address);
  char* to = block->GetData(copy);
  if (from != nullptr && to != nullptr) std::memcpy(to, from, static_cast<size_t>(size));
  if (to != nullptr) block->ReleaseData(copy, true);
  if (from != nullptr) block->ReleaseData(address, false);
  return copy;
}

namespace {

// Maps a 272-byte descriptor; both macros and triggers have this layout.
class MappedScriptStru {
 public:
  // A null address or a refused mapping leaves stru_ null, so ok() has to be asked before -> is
  // used.
  MappedScriptStru(CBlock* block, const FileAddress& address)
      : block_(block), address_(address),
        stru_(reinterpret_cast<MacroStru*>(address.IsNull() ? nullptr : block->GetData(address))) {}
  ~MappedScriptStru() {
    if (stru_ != nullptr) block_->ReleaseData(address_, changed_);
  }
  MappedScriptStru(const MappedScriptStru&) = delete;
  MappedScriptStru& operator=(const MappedScriptStru&) = delete;
  MacroStru* operator->() const { return stru_; }
  bool ok() const { return stru_ != nullptr; }
  // Without this call the destructor releases the item as unchanged, so a write through -> needs
  // it.
  void Changed() { changed_ = true; }

 private:
  CBlock* block_;
  FileAddress address_;
  MacroStru* stru_;
  bool changed_ = false;
};

}  // namespace

FileAddress NewScriptStru(CBlock* block, const WChar* name, const WChar* text) {
  // The descriptor is allocated first, then the text; a later failure frees what was already
  // allocated.
  const FileAddress address = block->Alloc(kMacroStruSize);
  if (address.IsNull()) return kNullFileAddress;
  FileAddress code = kNullFileAddress;
  if (WideLength(text) > 0) {
    code = StoreNewText(block, text);
    if (code.IsNull()) {
      block->Free(address);
      return kNullFileAddress;
    }
  }
  MappedScriptStru stru(block, address);
  if (!stru.ok()) {
    if (!code.IsNull()) block->Free(code);
    block->Free(address);
    return kNullFileAddress;
  }
  CopyBoundedName(stru->name, name);
  stru->code = code;
  stru->next = kNullFileAddress;
  stru.Changed();
  return address;
}

bool SetScriptStruText(CBlock* block, const FileAddress& address, const WChar* text) {
  MappedScriptStru stru(block, address);
  if (!stru.ok()) return false;
  const int length = WideLength(text);
  if (length == 0) {
    if (!stru->code.IsNull()) block->Free(stru->code);
    stru->code = kNullFileAddress;
    stru.Changed();
    return true;
  }
  const int bytes = (length + 1) * 2;
  // Realloc can hand back a different address, so the slot is rewritten below even when an item
  // existed.
  const FileAddress item = stru->code.IsNull() ? block->Alloc(bytes) : block->Realloc(stru->code, bytes);
  if (item.IsNull()) return false;
  char* data = block->GetData(item);
  if (data == nullptr) return false;
  std::memcpy(data, text, static_cast<size_t>(bytes));
  block->ReleaseData(item, true);
  stru->code = item;
  stru.Changed();
  return true;
}

bool SetScriptStruName(CBlock* block, const FileAddress& address, const WChar* name) {
  MappedScriptStru stru(block, address);
  if (!stru.ok()) return false;
  CopyBoundedName(stru->name, name);
  stru.Changed();
  return true;
}

std::vector<FileAddress> ScriptStruChain(CBlock* block, FileAddress first, int limit) {
  std::vector<FileAddress> chain;
  std::set<FileAddress> seen;
  for (FileAddress at = first; !at.IsNull() && static_cast<int>(chain.size()) < limit;) {
    // An address met twice ends the walk: a chain A, B, A yields A and B.
    if (!seen.insert(at).second) break;
    MappedScriptStru stru(block, at);
    if (!stru.ok()) break;
    chain.push_back(at);
    at = stru->next;
  }
  return chain;
}

bool AppendScriptStru(CBlock* block, FileAddress* head, const FileAddress& address) {
  if (head->IsNull()) {
    *head = address;
    return true;
  }
  const std::vector<FileAddress> chain = ScriptStruChain(block, *head, 1 << 20);
  // The head is not null here, so an empty chain means its first descriptor could not be mapped.
  if (chain.empty()) return false;
  MappedScriptStru last(block, chain.back());
  if (!last.ok()) return false;
  last->next = address;
  last.Changed();
  return true;
}

bool UnlinkScriptStru(CBlock* block, FileAddress* head, const FileAddress& address) {
  const std::vector<FileAddress> chain = ScriptStruChain(block, *head, 1 << 20);
  const auto it = std::find(chain.begin(), chain.end(), address);
  if (it == chain.end()) return false;
  FileAddress next;
  {
    // The inner scope ends this mapping before the predecessor is mapped. The unlinked descriptor
    // keeps its own next and is not freed here.
    MappedScriptStru target(block, address);
    next = target->next;
  }
  if (it == chain.begin()) {
    *head = next;
    return true;
  }
  MappedScriptStru previous(block, *(it - 1));
  previous->next = next;
  previous.Changed();
  return true;
}

void FreeScriptStru(CBlock* block, const FileAddress& address) {
  if (address.IsNull()) return;
  FileAddress code = kNullFileAddress;
  {
    // The text address is copied out and the mapping closed first; otherwise the release would
    // come after the descriptor had been freed.
    MappedScriptStru stru(block, address);
    if (stru.ok()) code = stru->code;
  }
  if (!code.IsNull()) block->Free(code);
  block->Free(address);
}

}  // namespace qor
