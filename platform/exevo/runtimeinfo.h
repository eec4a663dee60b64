// State of one run of a compiled tree: the global area, the call stack of
// function frames, the argument cursor of the call being prepared, the return
// register and the pending jump of a statement list.
//
// Memory. BeginRun(size) sets up a zeroed global area of size bytes (record
// slots, filter slots and global variables at byte offsets). Function frames
// live in a stack of byte chunks that never move while a run is going on, so
// addresses into a frame stay valid for the whole call; a frame is only
// 4-byte aligned. A frame's parameters lie below its base, locals from 0 up.
//
// Handle slots. CInitVORNObjPtrExeNode and the parameter nodes register every
// slot that holds a counted object; when a call ends (normally, by a return
// that skips the frame's free nodes, or by an exception) the slots of its frame
// that still hold an object are released, and EndRun releases what is left.
//
// One run belongs to one thread. The object may be reused for many runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/exevo/values.h"
#include "vorn/vornexport.h"

class CExeNodeRuntimeInfo;

// Saved stack state of one call (see CExeCallScope).
struct ExeCallState {
  char* frame;
  char* top;
  char* limit;
  char* cursor;
  size_t chunk;
  size_t objMark;
};

enum class ExeValueKind : uint8_t { None, Bool, Int, Int64, Double, Pointer, Bytes, Object };

class VORN_API CExeNodeRuntimeInfo {
 public:
  // Deepest nesting of script and native calls; a deeper call throws
  // kExeCallDepthError instead of exhausting the thread's stack.
  static constexpr int32_t kMaxCallDepth = 1000;
  static constexpr size_t kFirstChunkBytes = 16 * 1024;

  CExeNodeRuntimeInfo();
  ~CExeNodeRuntimeInfo();
  CExeNodeRuntimeInfo(const CExeNodeRuntimeInfo&) = delete;
  CExeNodeRuntimeInfo& operator=(const CExeNodeRuntimeInfo&) = delete;

  // Starts a run with a zeroed global area of size bytes (negative counts as 0).
  // A run still going on is ended first.
  void BeginRun(int32_t size);
  // Releases the handles still held by registered slots and the return
  // register, and resets the call stack. The global area stays readable until
  // the next BeginRun.
  void EndRun();
  bool IsRunning() const { return m_bRunning; }

  // Start of the global area ("the frame start" of record and filter slots).
  char* GetData() const { return m_pGlobal; }
  int32_t GetDataSize() const { return m_nGlobalSize; }
  // Base of the running function's frame (the global area outside functions).
  char* GetFrameData() const { return m_pFrame; }
  char* SlotAddress(int32_t offset, bool global) const {
    return (global ? m_pGlobal : m_pFrame) + offset;
  }
  int32_t GetCallDepth() const { return m_nDepth; }

  // --- Argument cursor -----------------------------------------------------
  char* GetArgCursor() const { return m_pCursor; }
  void SetArgCursor(char* cursor) { m_pCursor = cursor; }
  // Next place of a native argument block (reserved by the call node).
  char* TakeBlockPlace(int32_t size) {
    char* p = m_pCursor;
    m_pCursor += size;
    return p;
  }
  // Next place of a script frame's parameter area; the stack top follows it,
  // so calls made while the next argument is computed lie above.
  char* TakeFramePlace(int32_t size) {
    char* p = m_pCursor;
    m_pCursor += size;
    m_pTop = m_pCursor;
    return p;
  }
  // Scratch memory that lives until the running call ends.
  char* AllocScratch(size_t size);

  // --- Calls (used by the call nodes) --------------------------------------
  // Makes sure size bytes are free above the stack top, moving to a fresh
  // chunk when the current one is short. Throws kExeStackError for sizes
  // beyond any sensible frame.
  void EnsureStack(size_t size);
  char* GetStackTop() const { return m_pTop; }
  void SetStackTop(char* top) { m_pTop = top; }
  // Enters a call: throws kExeCallDepthError when too deep.
  ExeCallState EnterCall() {
    if (m_nDepth >= kMaxCallDepth) ThrowCallDepth();
    if (m_Chunks.empty()) UseChunk(0, kFirstChunkBytes);
    ++m_nDepth;
    return {m_pFrame, m_pTop, m_pLimit, m_pCursor, m_nChunk, m_ObjSlots.size()};
  }
  // Leaves a call entered by EnterCall: releases the handle slots registered
  // since then and restores the stack.
  void LeaveCall(const ExeCallState& s) noexcept {
    ReleaseObjSlots(s.objMark);
    m_pFrame = s.frame;
    m_pTop = s.top;
    m_pLimit = s.limit;
    m_pCursor = s.cursor;
    m_nChunk = s.chunk;
    --m_nDepth;
  }
  // Makes base the running frame (its stack top is base).
  void SetFrame(char* base) {
    m_pFrame = base;
    m_pTop = base;
  }
  // Reserves and zeroes size bytes of locals above the running frame's base.
  void PushFrame(int32_t size);

  // A pointer stepped from `from` to `to`: when `from` lies in the global
  // area or in a stack chunk, `to` must lie in the same one (its end
  // included), else kExePointerError is thrown. Other pointers pass.
  void CheckStep(const void* from, const void* to) const;
  // Bytes from p to the end of the global area or of the stack chunk that
  // holds p; 0 when p lies in neither. Natives that read through a script's
  // pointer stay within this span.
  size_t BytesFrom(const void* p) const;

  // --- Native calls ----------------------------------------------------------
  // The run whose native call is in progress on this thread (the innermost
  // one), null outside native calls: natives see the memory and the owner of
  // the run that called them.
  static CExeNodeRuntimeInfo* NativeCaller();
  // The object the runs of this info work for (the database whose script
  // runs), null when none; whoever begins the runs sets it, BeginRun and
  // EndRun keep it.
  void SetOwner(void* owner) { m_pOwner = owner; }
  void* Owner() const { return m_pOwner; }

  // --- Handle slots --------------------------------------------------------
  void RegisterObjSlot(char* slot) { m_ObjSlots.push_back(slot); }
  size_t ObjSlotCount() const { return m_ObjSlots.size(); }

  // --- Jumps ---------------------------------------------------------------
  // A jump asks the statement list that runs it to continue at its position
  // + 1 + offset.
  void RequestJump(int32_t offset) {
    m_nJump = offset;
    m_bJump = true;
  }
  bool HasJump() const { return m_bJump; }
  int32_t TakeJump() {
    m_bJump = false;
    return m_nJump;
  }
  void ClearJump() { m_bJump = false; }

  // --- Return register -----------------------------------------------------
  // Set by the set-return nodes, read by the call nodes and by macro calls
  // after a run. Numeric kinds convert into each other on reading.
  // The numeric forms run on every script call's return, so they are inline.
  void ClearReturn() {
    m_RetKind = ExeValueKind::None;
    m_Ret.l = 0;
    m_nRetBytes = 0;
    if (m_pRetObj) ReleaseReturnObject();
  }
  void SetReturnBool(bool v) {
    ClearReturn();
    m_RetKind = ExeValueKind::Bool;
    m_Ret.b = v;
  }
  void SetReturnInt(int32_t v) {
    ClearReturn();
    m_RetKind = ExeValueKind::Int;
    m_Ret.i = v;
  }
  void SetReturnInt64(int64_t v) {
    ClearReturn();
    m_RetKind = ExeValueKind::Int64;
    m_Ret.l = v;
  }
  void SetReturnDouble(double v) {
    ClearReturn();
    m_RetKind = ExeValueKind::Double;
    m_Ret.d = v;
  }
  void SetReturnPointer(void* v);
  void SetReturnBytes(const void* data, size_t size);
  void SetReturnObject(exevo::ObjRef v);
  ExeValueKind GetReturnKind() const { return m_RetKind; }
  bool GetReturnBool() const;
  int32_t GetReturnInt() const;
  int64_t GetReturnInt64() const {
    return m_RetKind == ExeValueKind::Int64 ? m_Ret.l : GetReturnInt64Converted();
  }
  double GetReturnDouble() const;
  void* GetReturnPointer() const;
  // Copies the returned bytes when they have exactly size bytes; false otherwise.
  bool GetReturnBytes(void* data, size_t size) const;
  exevo::ObjRef GetReturnObject() const { return exevo::ObjRef::Share(m_pRetObj); }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  // Calls leave without handle slots most of the time.
  void ReleaseObjSlots(size_t from) noexcept {
    if (m_ObjSlots.size() > from) ReleaseObjSlotsFrom(from);
  }
  void ReleaseObjSlotsFrom(size_t from) noexcept;
  void ReleaseReturnObject() noexcept;
  int64_t GetReturnInt64Converted() const;
  [[noreturn]] static void ThrowCallDepth();
  void UseChunk(size_t index, size_t minSize);

  std::vector<char> m_Global;
  char* m_pGlobal = nullptr;
  int32_t m_nGlobalSize = 0;
  bool m_bRunning = false;

  std::vector<Chunk> m_Chunks;
  size_t m_nChunk = 0;
  char* m_pFrame = nullptr;
  char* m_pTop = nullptr;
  char* m_pLimit = nullptr;
  char* m_pCursor = nullptr;
  int32_t m_nDepth = 0;

  std::vector<char*> m_ObjSlots;

  bool m_bJump = false;
  int32_t m_nJump = 0;

  ExeValueKind m_RetKind = ExeValueKind::None;
  union {
    bool b;
    int32_t i;
    int64_t l;
    double d;
    void* p;
  } m_Ret{};
  alignas(8) unsigned char m_RetBytes[96]{};
  size_t m_nRetBytes = 0;
  exevo::IObject* m_pRetObj = nullptr;
  void* m_pOwner = nullptr;
};

// Texts thrown (as const char*) when a run exceeds its limits.
extern const char* const kExeCallDepthError;
extern const char* const kExeStackError;
extern const char* const kExeIndexError;
extern const char* const kExePointerError;

// Makes info the thread's native caller for the lifetime of the object.
class VORN_API CExeNativeCallScope {
 public:
  explicit CExeNativeCallScope(CExeNodeRuntimeInfo* info);
  ~CExeNativeCallScope();
  CExeNativeCallScope(const CExeNativeCallScope&) = delete;
  CExeNativeCallScope& operator=(const CExeNativeCallScope&) = delete;

 private:
  CExeNodeRuntimeInfo* m_pPrevious;
};

// Enters a call for the lifetime of the object and leaves it on every way out.
class CExeCallScope {
 public:
  explicit CExeCallScope(CExeNodeRuntimeInfo& info) : m_Info(info), m_State(info.EnterCall()) {}
  ~CExeCallScope() { m_Info.LeaveCall(m_State); }
  CExeCallScope(const CExeCallScope&) = delete;
  CExeCallScope& operator=(const CExeCallScope&) = delete;

 private:
  CExeNodeRuntimeInfo& m_Info;
  ExeCallState m_State;
};
