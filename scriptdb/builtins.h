// The built-in script functions: the 63 functions that the header "vornsys"
// declares to every script (setters of the value being calculated, null
// tests and setters of any field, per-cell scripts, database and
// filter-manager services, text conversions, elementary mathematics).
//
// Their wrappers, which unpack a call's argument block, are written into
// g_Compiler's function map when the library loads. A wrapper trusts no
// pointer a script hands it: the hidden `void *` must be a live object of
// its kind belonging to the database the run works for (the run's owner;
// with none, to the database of the call's other objects; a filter manager
// needs the run's owner), and a pointer a
// function reads through must lie inside the calling run's global area or
// stack; otherwise the run ends with kBuiltinObjectError or
// kBuiltinPointerError (narrow texts, thrown).
//
// Each is also exported as a plain function of the same name for hosts,
// which pass real objects and are not checked. String results are new
// CString objects (reference count 0) that the caller owns.
//
// Thread use: the registry is written once while the library loads; the
// functions run on whichever thread runs the script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "field/cellvalues.h"
#include "vorn/vornexport.h"

class CString;
class CStream;

namespace qor {

class CCompiler;
class CDatabase;
class CDBField;
class CDBModel;
class CDBRecord;
class CFilterManager;
class CThisFieldRecord;

extern const char* const kBuiltinObjectError;
extern const char* const kBuiltinPointerError;

inline constexpr int kBuiltinCount = 63;

// The built-in names in header order.
const char16_t* const* BuiltinNames();
// Writes every built-in into the compiler's function map (the load does it
// for g_Compiler; a test's own compiler may take them too).
void RegisterBuiltins(CCompiler& compiler);

// The text forms of the conversion functions.
std::u16string DoubleText(double value);
std::u16string DoubleTextEx(double value, int precision);

}  // namespace qor

// The exported plain forms.
extern "C" {
VORN_API void ThisFieldRecord_SetNull(qor::CThisFieldRecord* handle);
VORN_API void ThisFieldRecord_SetBool(qor::CThisFieldRecord* handle, bool value);
VORN_API void ThisFieldRecord_SetInteger(qor::CThisFieldRecord* handle, int value);
VORN_API void ThisFieldRecord_SetInt64(qor::CThisFieldRecord* handle, int64_t value);
VORN_API void ThisFieldRecord_SetDouble(qor::CThisFieldRecord* handle, double value);
VORN_API void ThisFieldRecord_SetVector2d(qor::CThisFieldRecord* handle, const qor::CVec2<double>& value);
VORN_API void ThisFieldRecord_SetVector3d(qor::CThisFieldRecord* handle, const qor::CVec3<double>& value);
VORN_API void ThisFieldRecord_SetBox(qor::CThisFieldRecord* handle, const qor::CBox3<double>& value);
VORN_API void ThisFieldRecord_SetString(qor::CThisFieldRecord* handle, CString* value);
VORN_API void ThisFieldRecord_SetStream(qor::CThisFieldRecord* handle, CStream* value);
VORN_API void ThisFieldRecord_SetCoord3(qor::CThisFieldRecord* handle, const qor::CCoord3<double>& value);
VORN_API bool Field_IsNull(qor::CDBField* field, qor::CDBRecord* record);
VORN_API bool Field_IsDataNull(qor::CDBField* field, qor::CDBRecord* record);
VORN_API bool Field_SetNull(qor::CDBField* field, qor::CDBRecord* record);
VORN_API bool Field_SetBool(qor::CDBField* field, qor::CDBRecord* record, bool value);
VORN_API bool Field_SetInteger(qor::CDBField* field, qor::CDBRecord* record, int value);
VORN_API bool Field_SetInt64(qor::CDBField* field, qor::CDBRecord* record, int64_t value);
VORN_API bool Field_SetDouble(qor::CDBField* field, qor::CDBRecord* record, double value);
VORN_API bool Field_SetVector2d(qor::CDBField* field, qor::CDBRecord* record, const qor::CVec2<double>& value);
VORN_API bool Field_SetVector3d(qor::CDBField* field, qor::CDBRecord* record, const qor::CVec3<double>& value);
VORN_API bool Field_SetBox(qor::CDBField* field, qor::CDBRecord* record, const qor::CBox3<double>& value);
VORN_API bool Field_SetString(qor::CDBField* field, qor::CDBRecord* record, CString* value);
VORN_API bool Field_SetStream(qor::CDBField* field, qor::CDBRecord* record, CStream* value);
VORN_API bool Field_SetCoord3(qor::CDBField* field, qor::CDBRecord* record, const qor::CCoord3<double>& value);
VORN_API CString* Field_CreateScript(qor::CDBField* field, qor::CDBRecord* record);
VORN_API void Field_SetScript(qor::CDBField* field, qor::CDBRecord* record, CString* script);
VORN_API bool Database_IsUndoing(qor::CDatabase* database);
VORN_API bool Database_IsRedoing(qor::CDatabase* database);
VORN_API void Database_AddEditError(qor::CDatabase* database, CString* error);
VORN_API bool Database_GetViewState(qor::CDatabase* database, int id, void* viewState);
VORN_API int FilterManager_Add(qor::CFilterManager* manager, void* data, int refCount);
VORN_API void FilterManager_Delete(qor::CFilterManager* manager, int id, int refCount);
VORN_API void FilterManager_AddRefCount(qor::CFilterManager* manager, int id, int refCount);
VORN_API CString* DoubleToString(double d);
VORN_API CString* DoubleToStringEx(double value, int precision);
VORN_API CString* IntToString(int d);
VORN_API CString* Int64ToString(int64_t d);
VORN_API bool SameString(CString* a, CString* b);
VORN_API qor::CDBModel* TestModel(qor::CDBModel* model);
VORN_API bool ContainString(CString* a, CString* b);
VORN_API CString* VoidToString(void* data);
VORN_API double Sqrt(double d);
VORN_API double Sin(double d);
VORN_API double Cos(double d);
VORN_API double DegToRad(double d);
VORN_API double Tan(double d);
VORN_API double Cot(double d);
VORN_API double Pow(double x, double y);
}
