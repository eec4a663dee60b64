/*
 * Gives the tree base's virtual destructor its one out-of-line definition.
 */
#include "platform/pagestor/dbtree.h"

CDBTree::~CDBTree() = default;
