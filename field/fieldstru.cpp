/*
 * Supplies cell value widths by field type and the starting contents of stored field descriptors.
 * The InnerID descriptor is first filled as an ordinary new field and then overridden, so its
 * special settings must come after the general ones.
 */
#include "field/fieldstru.h"

#include <cstring>

namespace qor {

// Covers the value part only: an int cell with both optional slots takes 4 + 8 + 4 = 16 bytes, yet
// the result is 4. Zero means a known type without value bytes, unlike -1 for an unknown one.
int FieldValueWidth(int type) {
  switch (type) {
    case FIELDTYPE_ID: return 8;
    case FIELDTYPE_INT: return 4;
    case FIELDTYPE_DOUBLE: return 8;
    case FIELDTYPE_MEMO: return 4;  // string-pool ID
    case FIELDTYPE_CURVE2D:
    case FIELDTYPE_CURVE3D:
    case FIELDTYPE_SURFACE:
    case FIELDTYPE_COEDGELIST:
    case FIELDTYPE_POLYGON:
    case FIELDTYPE_BODY: return 8;  // address of the stored item
    case FIELDTYPE_BOX: return 48;
    case FIELDTYPE_VECTOR2D: return 16;
    case FIELDTYPE_VECTOR3D: return 24;
    case FIELDTYPE_STREAM: return 8;
    case FIELDTYPE_INT64: return 8;
    case FIELDTYPE_BOOL: return 4;
    case FIELDTYPE_FILEADDRESS: return 8;
    case FIELDTYPE_VIEWDATA: return 0;
    case FIELDTYPE_VARIANT: return 104;
    case FIELDTYPE_PROCEDURE: return 0;
    case FIELDTYPE_DISPLAY: return 16;
    case FIELDTYPE_COORD3D: return 4;  // coordinate-pool ID
    default: return -1;
  }
}

namespace {

// Assigns the null address explicitly, so nothing depends on it being all zero bits. An address
// member added to FieldStru has to be listed here as well.
void ClearAddresses(FieldStru* s) {
  for (FileAddress* a : {&s->indexRoot, &s->mainTable, &s->next, &s->firstSubField,
                         &s->calculatorScript, &s->calculatorScript2, &s->firstScriptAddr,
                         &s->scriptAddr2, &s->resolverScript, &s->resolverScript2,
                         &s->firstBeforeUpdateTrigger, &s->firstAfterUpdateTrigger,
                         &s->defaultExpr, &s->nullExpr, &s->description, &s->indexRoot2}) {
    *a = kNullFileAddress;
  }
}

}  // namespace

void InitNewFieldStru(FieldStru* s, const WChar* name, FieldType type, int32_t offset,
                      int32_t nullFlagIndex) {
  // Must come first, since it wipes the whole descriptor. It also clears the padding, which is
  // stored along with the members.
  std::memset(static_cast<void*>(s), 0, sizeof(FieldStru));
  CopyBoundedName(s->name, name);
  s->type = type;
  s->kind = FIELDKIND_NORMAL;
  s->offset = offset;
  // An unknown type is not rejected here: its width is stored as -1.
  s->width = FieldValueWidth(type);
  s->isIndex = 0;
  s->isDuplicate = 1;
  ClearAddresses(s);
  s->transparentCalculatorScript = 1;
  s->maxID = -1;
  s->aggregationForeignKey = 1;
  s->defaultExprInherited = 1;
  s->nullExprInherited = 1;
  s->indexExtend = FIELDINDEX_PLAIN;
  s->nullFlagIndex = nullFlagIndex;
}

void InitInnerIDFieldStru(FieldStru* s) {
  InitNewFieldStru(s, kInnerIDFieldName, FIELDTYPE_ID, kInnerIDOffset, -1);
  s->width = kInnerIDWidth;
  // Turns the general defaults into a unique index, replacing the isDuplicate of 1 set by the call
  // above.
  s->isIndex = 1;
  s->isDuplicate = 0;
  s->autoIncrement = 1;
}

}  // namespace qor
