/*
 * Sets duplicate type 1 once the base tree is built, and finds the first entry's address by
 * copying child 1 of the first leaf before releasing that node.
 */
#include "platform/pagestor/idtree.h"

CIDTree::CIDTree(CFileManager* fileManager, const FileAddress& header, CBPTreeProp* prop)
    : CBPTree(fileManager, header, prop) {
  SetDuplicateType(1);
}

CIDTree::~CIDTree() = default;

FileAddress CIDTree::GetFirstAddr() {
  const int page = GetFirstLeafPage();
  if (page < 0) return kNullFileAddress;
  CBPTreeNode* leaf = GetNode(page);
  if (leaf == nullptr) return kNullFileAddress;
  const FileAddress first = leaf->KeyCount() > 0 ? leaf->GetChild(1) : kNullFileAddress;
  ReleaseNode(leaf);
  return first;
}
