// B+ tree of a table family's InnerID index: unique keys, one entry per record.
#pragma once

#include "platform/pagestor/bptree.h"

// A CBPTree that refuses duplicate keys from the start (duplicate type 1).
class CIDTree : public CBPTree {
 public:
  CIDTree(CFileManager* fileManager, const FileAddress& header, CBPTreeProp* prop);
  ~CIDTree() override;

  // Data of the first key in key order; page -1 for an empty tree.
  FileAddress GetFirstAddr();
};
