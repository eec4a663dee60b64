// A value of any cell type, tagged with its field-type code.
//
// The 16-byte view (GetVariantStru) is what readers switch on:
//   value  8 bytes: the number for int (1, low 32 bits), double (2),
//          int64 (14) and bool (15, low byte); for text (3), geometry
//          (4..9) and stream (13) the pointer to the counted object exactly
//          as it was handed to SetDBValueRefPtr (cast it back to that type);
//          for every value kept in the variant's own storage (box 10, file
//          address 16, coordinate system 21, and anything SetFixed stores)
//          a pointer to that storage;
//   type   int32 field-type code (0 for an empty variant);
//   isNull non-zero for an empty variant.
// A variant holds one reference to a counted object for as long as it
// carries it. Copies share the object and copy the own storage.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/refcounted.h"

struct VariantStru {
  union {
    int64_t i64;
    double d;
    void* ptr;
    int32_t i32;
    uint8_t b;
  } value;
  int32_t type;
  uint8_t isNull;
  uint8_t pad[3];
};
static_assert(sizeof(VariantStru) == 16, "VariantStru is 16 bytes");

class CVariant {
 public:
  // Field-type codes the variant knows.
  static constexpr int32_t kInt = 1, kDouble = 2, kMemo = 3, kCurve2d = 4, kCurve3d = 5,
                           kSurface = 6, kCoedgeList = 7, kPolygon = 8, kBody = 9, kBox = 10,
                           kVector2d = 11, kVector3d = 12, kStream = 13, kInt64 = 14, kBool = 15,
                           kFileAddress = 16, kCoord3d = 21;
  static constexpr size_t kStorageSize = 96;  // room for 12 doubles

  // Field-type code of a value class by its name: "int", "double", "int64",
  // "bool", "CString", "CCurve2d", "CCurve3d", "CSurface", "CCoedgeList",
  // "CPolygon", "CBody", "CStream", "LocalBox", "FileAddress",
  // "LocalCoord3d"; -1 for any other name or null.
  static int32_t GetDataTypeFromClassName(const char* className);

  CVariant();  // empty
  CVariant(const CVariant& other);
  CVariant(CVariant&& other) noexcept;
  CVariant& operator=(const CVariant& other);
  CVariant& operator=(CVariant&& other) noexcept;
  ~CVariant();

  void Clear();  // back to empty, dropping a held object
  bool IsNull() const { return stru_.isNull != 0; }
  int32_t GetType() const { return stru_.type; }
  const VariantStru& GetVariantStru() const { return stru_; }

  void SetInt(int32_t v);
  void SetDouble(double v);
  void SetInt64(int64_t v);
  void SetBool(bool v);
  void SetFileAddress(const FileAddress& v) { SetFixed(kFileAddress, v); }

  // A counted object (text, geometry, stream) with its type code; the
  // variant takes a reference of its own (the caller keeps its own). A null
  // object makes the variant empty.
  template <class T>
  void SetDBValueRefPtr(T* object, int32_t type) {
    static_assert(std::is_base_of_v<CRefCountedObject, T>, "a counted object");
    if (object == nullptr) {
      Clear();
      return;
    }
    SetObject(object, const_cast<void*>(static_cast<const void*>(object)), type);
  }

  // A trivially copyable value of at most 96 bytes kept in own storage
  // (boxes, coordinate systems, vectors), with its type code.
  template <class T>
  void SetFixed(int32_t type, const T& v) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kStorageSize, "fits the storage");
    SetStorage(type, &v, sizeof(T));
  }
  // Copies the own storage into *out when the variant carries type in it.
  template <class T>
  bool GetFixed(int32_t type, T* out) const {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kStorageSize, "fits the storage");
    if (IsNull() || stru_.type != type || !inStorage_) return false;
    *out = utilon::Load<T>(storage_);
    return true;
  }

  // Numbers: the value converted from int, int64, double or bool; 0 for
  // anything else.
  int32_t GetInt() const;
  int64_t GetInt64() const;
  double GetDouble() const;
  bool GetBool() const;
  // {-1, 0} unless the variant holds a file address.
  FileAddress GetFileAddress() const;
  // The held counted object, or null.
  const CRefCountedObject* GetRefObject() const { return object_; }
  // The object pointer as handed in (null when none): T must be the type
  // it was handed in as.
  template <class T>
  T* GetObjectPtr() const {
    return object_ == nullptr ? nullptr : static_cast<T*>(stru_.value.ptr);
  }

 private:
  void SetObject(const CRefCountedObject* holder, void* ptr, int32_t type);
  void SetStorage(int32_t type, const void* bytes, size_t size);
  void CopyFrom(const CVariant& other);
  void Release();

  VariantStru stru_;
  const CRefCountedObject* object_ = nullptr;
  bool inStorage_ = false;  // value.ptr points at storage_
  alignas(8) unsigned char storage_[kStorageSize];
};
