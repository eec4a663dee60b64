// The factory that maps a stored field type to its class.
#include <new>

#include "field/field.h"
#include "fieldtypes/boxfield.h"
#include "fieldtypes/fixedfields.h"
#include "fieldtypes/integerfields.h"
#include "fieldtypes/layoutfields.h"
#include "fieldtypes/varlenfields.h"
#include "fieldtypes/poolfields.h"
#include "fieldtypes/variantfield.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/debugbreak.h"
#include "table/table.h"

namespace qor {

namespace {

template <typename T>
CDBField* Make(CDBTable* t, CDBField* f, const FileAddress& a, FieldStru* s) {
  return new T(t, f, a, s);
}

// The stored type alone picks the class, so a type missing here makes its field unbuildable. View
// data and procedures share one class, and memo and 3D coordinate fields get the Ref classes. An
// unknown type leaves by the throw, which BuildField catches to release the descriptor.
CDBField* MakeOfType(CDBTable* t, CDBField* f, const FileAddress& a, FieldStru* s) {
  switch (s->type) {
    case FIELDTYPE_ID: return Make<CDBIDField>(t, f, a, s);
    case FIELDTYPE_INT: return Make<CDBIntField>(t, f, a, s);
    case FIELDTYPE_DOUBLE: return Make<CDBDoubleField>(t, f, a, s);
    case FIELDTYPE_MEMO: return Make<CDBRefMemoField>(t, f, a, s);
    case FIELDTYPE_CURVE2D: return Make<CDBCurve2dField>(t, f, a, s);
    case FIELDTYPE_CURVE3D: return Make<CDBCurve3dField>(t, f, a, s);
    case FIELDTYPE_SURFACE: return Make<CDBSurfaceField>(t, f, a, s);
    case FIELDTYPE_COEDGELIST: return Make<CDBCoedgeListField>(t, f, a, s);
    case FIELDTYPE_POLYGON: return Make<CDBPolygonField>(t, f, a, s);
    case FIELDTYPE_BODY: return Make<CDBBodyField>(t, f, a, s);
    case FIELDTYPE_BOX: return Make<CDBBoxField>(t, f, a, s);
    case FIELDTYPE_VECTOR2D: return Make<CDBVector2dField>(t, f, a, s);
    case FIELDTYPE_VECTOR3D: return Make<CDBVector3dField>(t, f, a, s);
    case FIELDTYPE_STREAM: return Make<CDBStreamField>(t, f, a, s);
    case FIELDTYPE_INT64: return Make<CDBInt64Field>(t, f, a, s);
    case FIELDTYPE_BOOL: return Make<CDBBoolField>(t, f, a, s);
    case FIELDTYPE_FILEADDRESS: return Make<CDBFileAddressField>(t, f, a, s);
    case FIELDTYPE_VIEWDATA: return Make<CDBProcedureField>(t, f, a, s);
    case FIELDTYPE_VARIANT: return Make<CDBVariantField>(t, f, a, s);
    case FIELDTYPE_PROCEDURE: return Make<CDBProcedureField>(t, f, a, s);
    case FIELDTYPE_DISPLAY: return Make<CDBUnboundDisplayField>(t, f, a, s);
    case FIELDTYPE_COORD3D: return Make<CDBRefCoord3Field>(t, f, a, s);
    default: throw kDataTypeError;
  }
}

}  // namespace

CDBField* CDBField::BuildField(CDBTable* table, CDBField* field, const FileAddress& descriptorAddress,
                               int index) {
  CBlock* block = table->DatabaseBlock();
  // The field works on the descriptor inside the block's own memory, not on a copy made here.
  // After a successful build nothing is released, since the new field was given this pointer and
  // its address.
  auto* stru = reinterpret_cast<FieldStru*>(block->GetData(descriptorAddress));
  // Nothing was obtained, so there is nothing to release, and the caller gets null, not an
  // exception.
  if (stru == nullptr) return nullptr;
  try {
    CDBField* built = MakeOfType(table, field, descriptorAddress, stru);
    built->SetIndex(index);
    // Failures never arrive here as null: an allocation failure or an unknown type releases the
    // descriptor and is thrown on to the caller. Only the allocation failure passes through
    // BreakIfConfigured first.
    return built;
  } catch (const std::bad_alloc&) {
    block->ReleaseData(descriptorAddress, false);
    BreakIfConfigured();
    throw;
  } catch (...) {
    block->ReleaseData(descriptorAddress, false);
    throw;
  }
}

}  // namespace qor
