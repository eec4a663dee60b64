/*
 * Holds the memory and the result of a running script. BeginRun zeroes the global area and rewinds
 * the stack. Each call then saves the stack position, gets room through EnsureStack, has its
 * locals zeroed by PushFrame, and on leaving releases the object slots registered since it began.
 * The stack grows by switching to a further chunk, so addresses into earlier frames stay valid.
 * Results travel from callee to caller in one typed return register, converted when read.
 */
#include "platform/exevo/runtimeinfo.h"

#include <algorithm>
#include <cstring>

const char* const kExeCallDepthError = "script call depth exceeded";
const char* const kExeStackError = "script frame too large";
const char* const kExeIndexError = "script array index out of range";
const char* const kExePointerError = "script pointer stepped out of its memory";

namespace {
constexpr size_t kFirstChunk = CExeNodeRuntimeInfo::kFirstChunkBytes;
constexpr size_t kLaterChunk = 64 * 1024;
constexpr size_t kMaxFrameBytes = size_t{64} * 1024 * 1024;
constexpr size_t kMinGlobal = 16;
// Zeroed bytes past the global area and every stack chunk: a pointer may be
// stepped to an area's end, and a value read or written there stays within
// memory of the run.
constexpr size_t kAreaSlack = 128;
thread_local CExeNodeRuntimeInfo* t_NativeCaller = nullptr;
}  // namespace

// Scopes nest: each remembers the caller it replaced, so when a native starts another run that
// calls a native itself, the outer run is the caller again once the inner scope ends.
CExeNativeCallScope::CExeNativeCallScope(CExeNodeRuntimeInfo* info) : m_pPrevious(t_NativeCaller) {
  t_NativeCaller = info;
}

CExeNativeCallScope::~CExeNativeCallScope() { t_NativeCaller = m_pPrevious; }

CExeNodeRuntimeInfo* CExeNodeRuntimeInfo::NativeCaller() { return t_NativeCaller; }

// The small initial area gives the global and frame pointers a real target before the first
// BeginRun, while the recorded global size is still 0.
CExeNodeRuntimeInfo::CExeNodeRuntimeInfo() {
  m_Global.assign(kMinGlobal, 0);
  m_pGlobal = m_Global.data();
  m_pFrame = m_pGlobal;
}

CExeNodeRuntimeInfo::~CExeNodeRuntimeInfo() { EndRun(); }

void CExeNodeRuntimeInfo::BeginRun(int32_t size) {
  // Must precede the memset below: the handle slots may lie in the global area, and zeroing them
  // first would lose the references they hold.
  if (m_bRunning) EndRun();
  m_nGlobalSize = std::max(size, 0);
  // An info reused for many runs keeps its area and first chunk: only the
  // bytes of this run (and the slack after them) are zeroed.
  const size_t bytes = std::max(static_cast<size_t>(m_nGlobalSize), kMinGlobal) + kAreaSlack;
  // Grows only, and may move the area, so m_pGlobal is taken again afterwards. A size of 100 needs
  // 228 bytes, a size of 0 needs 144.
  if (m_Global.size() < bytes) m_Global.resize(bytes);
  std::memset(m_Global.data(), 0, bytes);
  m_pGlobal = m_Global.data();
  m_pFrame = m_pGlobal;
  if (m_Chunks.empty() || m_nChunk != 0 || m_Chunks[0].size < kFirstChunk) {
    UseChunk(0, kFirstChunk);
  } else {
    m_pTop = m_Chunks[0].data.get();
    m_pLimit = m_pTop + m_Chunks[0].size;
  }
  m_pCursor = m_pTop;
  m_nDepth = 0;
  m_bJump = false;
  ClearReturn();
  m_bRunning = true;
}

void CExeNodeRuntimeInfo::EndRun() {
  // Slots are read through their addresses, so they are released while the stack chunks are still
  // untouched. Released slots in the global area read null afterwards.
  ReleaseObjSlots(0);
  ClearReturn();
  m_bJump = false;
  m_nDepth = 0;
  m_pFrame = m_pGlobal;
  if (!m_Chunks.empty()) UseChunk(0, kFirstChunk);
  m_pCursor = m_pTop;
  m_bRunning = false;
}

void CExeNodeRuntimeInfo::UseChunk(size_t index, size_t minSize) {
  // Resizing moves the Chunk records but not the byte arrays they own, so live frame addresses
  // survive it.
  if (m_Chunks.size() <= index) m_Chunks.resize(index + 1);
  Chunk& c = m_Chunks[index];
  if (c.size < minSize) {
    // Chunks above the current one hold no live frame, so a short one is replaced.
    c.data.reset(new char[minSize + kAreaSlack]());
    c.size = minSize;
  }
  m_nChunk = index;
  m_pTop = c.data.get();
  m_pLimit = c.data.get() + c.size;
}

void CExeNodeRuntimeInfo::EnsureStack(size_t size) {
  if (m_Chunks.empty()) UseChunk(0, kFirstChunk);
  if (static_cast<size_t>(m_pLimit - m_pTop) >= size) return;
  if (size > kMaxFrameBytes) throw kExeStackError;
  // The rest of the current chunk is left unused, because a frame must be contiguous. LeaveCall
  // goes back to the old chunk.
  UseChunk(m_nChunk + 1, std::max(size, kLaterChunk));
}

char* CExeNodeRuntimeInfo::AllocScratch(size_t size) {
  // Rounds the size up to a multiple of 8, so 13 becomes 16. The start address is not aligned by
  // this, and the memory is not zeroed.
  size = (size + 7) & ~size_t{7};
  EnsureStack(size);
  // Read only after EnsureStack, which may have moved the top to another chunk.
  char* p = m_pTop;
  m_pTop += size;
  return p;
}

void CExeNodeRuntimeInfo::ThrowCallDepth() { throw kExeCallDepthError; }

void CExeNodeRuntimeInfo::PushFrame(int32_t size) {
  if (m_nDepth == 0 || size <= 0) return;  // outside functions the frame is the global area
  if (static_cast<size_t>(m_pLimit - m_pFrame) < static_cast<size_t>(size)) throw kExeStackError;
  // Stack bytes are reused by later calls, so without this, locals would start with the values of
  // an earlier frame.
  std::memset(m_pFrame, 0, static_cast<size_t>(size));
  m_pTop = m_pFrame + size;
}

void CExeNodeRuntimeInfo::ReleaseObjSlotsFrom(size_t from) noexcept {
  // Newest first, so a frame's slots go before those of its callers.
  while (m_ObjSlots.size() > from) {
    char* slot = m_ObjSlots.back();
    m_ObjSlots.pop_back();
    auto* obj = utilon::Load<exevo::IObject*>(slot);
    if (!obj) continue;
    // Slot and list entry are cleared before Release, so a slot registered twice gives up its
    // reference only once.
    utilon::Store<exevo::IObject*>(slot, nullptr);
    obj->Release();
  }
}

void CExeNodeRuntimeInfo::ReleaseReturnObject() noexcept {
  exevo::IObject* obj = m_pRetObj;
  m_pRetObj = nullptr;
  if (obj) obj->Release();
}

void CExeNodeRuntimeInfo::SetReturnPointer(void* v) {
  ClearReturn();
  m_RetKind = ExeValueKind::Pointer;
  m_Ret.p = v;
}
void CExeNodeRuntimeInfo::SetReturnBytes(const void* data, size_t size) {
  ClearReturn();
  // Longer data is cut to the register's 96 bytes. As GetReturnBytes wants an exact size, asking
  // for 120 bytes after storing 120 returns false.
  size = std::min(size, sizeof(m_RetBytes));
  std::memcpy(m_RetBytes, data, size);
  m_nRetBytes = size;
  m_RetKind = ExeValueKind::Bytes;
}
void CExeNodeRuntimeInfo::SetReturnObject(exevo::ObjRef v) {
  ClearReturn();
  // The register takes over v's reference and gives it back in ReleaseReturnObject.
  m_pRetObj = v.Detach();
  m_RetKind = ExeValueKind::Object;
}

int64_t CExeNodeRuntimeInfo::GetReturnInt64Converted() const {
  switch (m_RetKind) {
    case ExeValueKind::Bool: return m_Ret.b ? 1 : 0;
    case ExeValueKind::Int: return m_Ret.i;
    case ExeValueKind::Int64: return m_Ret.l;
    case ExeValueKind::Double: return exevo::DoubleToInt64(m_Ret.d);
    default: return 0;
  }
}

int32_t CExeNodeRuntimeInfo::GetReturnInt() const {
  switch (m_RetKind) {
    // Keeps the low 32 bits: 4294967301 (2^32 + 5) reads as 5.
    case ExeValueKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(m_Ret.l));
    case ExeValueKind::Double: return exevo::DoubleToInt32(m_Ret.d);
    default: return static_cast<int32_t>(GetReturnInt64());
  }
}

bool CExeNodeRuntimeInfo::GetReturnBool() const {
  // Tested as a double, without going through an integer, so 0.5 counts as true.
  if (m_RetKind == ExeValueKind::Double) return m_Ret.d != 0.0;
  if (m_RetKind == ExeValueKind::Pointer) return m_Ret.p != nullptr;
  return GetReturnInt64() != 0;
}

double CExeNodeRuntimeInfo::GetReturnDouble() const {
  switch (m_RetKind) {
    case ExeValueKind::Double: return m_Ret.d;
    case ExeValueKind::Bool:
    case ExeValueKind::Int:
    case ExeValueKind::Int64: return static_cast<double>(GetReturnInt64());
    // Kinds without a numeric value read as NaN here, whereas the integer getters give 0 for them.
    default: return exevo::QuietNaN();
  }
}

void* CExeNodeRuntimeInfo::GetReturnPointer() const {
  return m_RetKind == ExeValueKind::Pointer ? m_Ret.p : nullptr;
}

bool CExeNodeRuntimeInfo::GetReturnBytes(void* data, size_t size) const {
  if (m_RetKind != ExeValueKind::Bytes || m_nRetBytes != size) return false;
  std::memcpy(data, m_RetBytes, size);
  return true;
}

// The end is exclusive and the slack is not counted: 4 bytes before the end of a chunk gives 4,
// the end itself gives 0. All chunks are searched, since a pointer may refer to a caller's frame
// in an earlier one.
size_t CExeNodeRuntimeInfo::BytesFrom(const void* p) const {
  const char* q = static_cast<const char*>(p);
  auto left = [q](const char* begin, size_t size) -> size_t {
    return begin && q >= begin && q < begin + size ? static_cast<size_t>(begin + size - q) : 0;
  };
  if (m_pGlobal) {
    if (size_t n = left(m_pGlobal, static_cast<size_t>(m_nGlobalSize))) return n;
  }
  for (const Chunk& c : m_Chunks) {
    if (size_t n = left(c.data.get(), c.size)) return n;
  }
  return 0;
}

// Unlike in BytesFrom, the end counts as inside, so a loop may step just past the last element and
// back. In a global area of 100 bytes, stepping from offset 96 to 100 passes and to 101 throws.
void CExeNodeRuntimeInfo::CheckStep(const void* from, const void* to) const {
  auto inside = [](const char* p, const char* begin, const char* end) { return p >= begin && p <= end; };
  const char* f = static_cast<const char*>(from);
  const char* t = static_cast<const char*>(to);
  if (m_pGlobal && inside(f, m_pGlobal, m_pGlobal + m_nGlobalSize)) {
    if (!inside(t, m_pGlobal, m_pGlobal + m_nGlobalSize)) throw kExePointerError;
    return;
  }
  for (const Chunk& c : m_Chunks) {
    const char* begin = c.data.get();
    if (begin && inside(f, begin, begin + c.size)) {
      if (!inside(t, begin, begin + c.size)) throw kExePointerError;
      return;
    }
  }
}
