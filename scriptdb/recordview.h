// Read-only windows on related records that compiled scripts hand to native
// functions: a field view (one column: a field path followed from each
// listed record), a view (columns over one record list, with a lookup from a
// record address to its row) and a model (named views).
//
// None of them holds record data: every read maps the records of its path,
// reads through the last field and releases them, so a view always shows
// the current cells. The record list lives in a run frame and the paths
// belong to the node that made the object, so an object is valid only during
// the native call it was made for.
//
// Thread use: one run at a time; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "field/cellvalues.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CString;
class CStream;

namespace qor {

class CDBField;
class CDBRecord;

// One listed record: the position of the relation view that listed it in the
// running calculator's list of views, and its address.
struct DBRelGraphRecordFromItem {
  int32_t viewIndex;
  FileAddress record;
};
static_assert(sizeof(DBRelGraphRecordFromItem) == 12, "a listed record takes 12 bytes");
static_assert(offsetof(DBRelGraphRecordFromItem, record) == 4);

// The 24-byte filter slot of a frame. Frames are only 4-byte aligned, so the
// slot is read through the accessors below, never through its members.
struct DBRelGraphRecordFromList {
  FileAddress address;  // where a stored list lives; unused in a frame
  int32_t count;
  int32_t reserved;
  DBRelGraphRecordFromItem* items;  // count entries when count is positive
};
static_assert(sizeof(DBRelGraphRecordFromList) == 24, "a filter slot takes 24 bytes");
static_assert(offsetof(DBRelGraphRecordFromList, count) == 8);
static_assert(offsetof(DBRelGraphRecordFromList, items) == 16);

// Entries listed in a slot (0 for a null slot or a count below 0).
VORN_API int32_t FromListCount(const DBRelGraphRecordFromList* list);
// The record of entry row, page -1 when row is outside 0..count-1.
VORN_API FileAddress FromListRecord(const DBRelGraphRecordFromList* list, int32_t row);

// The record reached from start through every foreign key of the path but
// the last field, or null (a null start, a null key on the way, a record that
// does not map). Every handle made on the way is freed; a result other than
// start is the caller's to free. start is freed too when ownsStart is set
// and the walk moves past it.
VORN_API CDBRecord* FollowFieldPath(CDBRecord* start, bool ownsStart, CDBField* const* fields, int32_t count);

class VORN_API CDBFieldView {
 public:
  CDBFieldView(const WChar* name, CDBField** fields, int32_t fieldCount, DBRelGraphRecordFromList* list)
      : m_Name(name), m_Fields(fields), m_FieldCount(fieldCount), m_FromList(list) {}

  const WChar* Name() const { return m_Name; }
  int32_t Count() const { return FromListCount(m_FromList); }
  CDBField* const* Fields() const { return m_Fields; }
  int32_t FieldCount() const { return m_FieldCount; }

  // A row that cannot be reached (outside the list, a null key on the way)
  // is null; every other read of it throws "GetValue Failed".
  bool GetNull(int32_t row);
  int32_t GetInteger(int32_t row);
  int64_t GetInt64(int32_t row);
  double GetDouble(int32_t row);
  bool GetBool(int32_t row);
  // The cell's text form with one reference for the caller.
  CString* CreateStringMap(int32_t row);
  CBox3<double> GetBox(int32_t row);
  CVec2<double> GetVector2d(int32_t row);
  CVec3<double> GetVector3d(int32_t row);
  FileAddress GetFileAddress(int32_t row);
  // One reference for the caller.
  CStream* CreateStreamMap(int32_t row);
  // The stored value, without running a pending calculation first.
  CCoord3<double> GetCoord3(int32_t row);

 private:
  CDBRecord* CreateRecordMap(int32_t row);

  const WChar* m_Name;
  CDBField** m_Fields;
  int32_t m_FieldCount;
  DBRelGraphRecordFromList* m_FromList;
};

class VORN_API CDBView {
 public:
  CDBView() = default;
  virtual ~CDBView();
  // The row hash is owned; a copy would free it twice.
  CDBView(const CDBView&) = delete;
  CDBView& operator=(const CDBView&) = delete;

  void SetName(const WChar* name) { m_Name = name; }
  const WChar* Name() const { return m_Name; }
  // The arrays stay the caller's; a null name is known by its path's last
  // field.
  void SetFields(WChar** names, CDBField*** paths, int32_t* pathLengths, int32_t count);
  int32_t FieldViewCount() const { return m_FieldViewCount; }
  void SetFromList(DBRelGraphRecordFromList* list) { m_FromList = list; }
  DBRelGraphRecordFromList* FromList() const { return m_FromList; }
  int32_t RecordCount() const { return FromListCount(m_FromList); }

  // The row of the record at address (the highest one when it is listed
  // more than once), -1 when none. The hash is built on the first call for
  // the list set at that time.
  int32_t Find(const FileAddress& address);
  // The field view of that exact name, -1 when none.
  int32_t FindFieldView(const WChar* name) const;

  // As CDBFieldView's reads, of the given field view; an index outside the
  // field views is an unreachable row.
  bool GetNull(int32_t row, int32_t fieldView);
  int32_t GetInteger(int32_t row, int32_t fieldView);
  int64_t GetInt64(int32_t row, int32_t fieldView);
  double GetDouble(int32_t row, int32_t fieldView);
  bool GetBool(int32_t row, int32_t fieldView);
  CString* CreateStringMap(int32_t row, int32_t fieldView);
  CBox3<double> GetBox(int32_t row, int32_t fieldView);
  CVec2<double> GetVector2d(int32_t row, int32_t fieldView);
  CVec3<double> GetVector3d(int32_t row, int32_t fieldView);
  FileAddress GetFileAddress(int32_t row, int32_t fieldView);
  CStream* CreateStreamMap(int32_t row, int32_t fieldView);
  CCoord3<double> GetCoord3(int32_t row, int32_t fieldView);

 private:
  CDBFieldView Column(int32_t fieldView) const;
  int32_t BucketIndex(const FileAddress& address) const;
  void BuildBuckets();

  const WChar* m_Name = nullptr;
  WChar** m_FieldViewNames = nullptr;
  CDBField*** m_FieldViewFields = nullptr;
  int32_t* m_FieldViewFieldCounts = nullptr;
  int32_t m_FieldViewCount = 0;
  // Row hash: the first row of each bucket and the next row of each row
  // (-1 ends a list), linked in front in row order.
  bool m_BucketsBuilt = false;
  std::vector<int32_t> m_BucketHeads;
  std::vector<int32_t> m_BucketNext;
  DBRelGraphRecordFromList* m_FromList = nullptr;
};

class VORN_API CDBModel {
 public:
  explicit CDBModel(int32_t capacity);
  virtual ~CDBModel();
  // A model owns its views; a copy would delete them twice.
  CDBModel(const CDBModel&) = delete;
  CDBModel& operator=(const CDBModel&) = delete;

  // Takes ownership; returns the index given to the view.
  int32_t AddView(CDBView* view);
  int32_t ViewCount() const { return static_cast<int32_t>(m_Views.size()); }
  int32_t Capacity() const { return m_Capacity; }
  // Null for an index outside 0..ViewCount()-1.
  CDBView* GetView(int32_t index) const;
  // The first view of that exact name; a view without a name has none.
  int32_t FindView(const WChar* name) const;
  CDBView* GetView(const WChar* name) const { return GetView(FindView(name)); }

 private:
  std::vector<std::unique_ptr<CDBView>> m_Views;
  int32_t m_Capacity;
};

}  // namespace qor
