// What the database asks of its relationship engine. The engine stands
// above the core, so the core sees it only through this interface and makes
// it through the factory the engine installs (a static registration of the
// engine's part, or InstallRelationshipEngine() for programs that link the
// archives). Without a factory a database has no engine, as without
// relationship support.
#pragma once

#include <cstdint>
#include <functional>

#include "field/cellvalues.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CStream;
class CString;

namespace qor {

class CDatabase;
class CDBField;
class CDBFieldCalculator;
class CDBRecord;
class CDBRelationship;
class CDBRelFieldHash;

// The queue of values that calculation workers may not write at once (the
// fields relation filters read): each adder copies what it is given, so the
// caller keeps its own objects. The engine writes them after the wave.
class VORN_API CCalcValueQueue {
 public:
  virtual ~CCalcValueQueue() = default;
  virtual void AddNull(CDBField* field, CDBRecord* record) = 0;
  virtual void AddInteger(CDBField* field, CDBRecord* record, int32_t value) = 0;
  virtual void AddInt64(CDBField* field, CDBRecord* record, int64_t value) = 0;
  virtual void AddDouble(CDBField* field, CDBRecord* record, double value) = 0;
  virtual void AddBool(CDBField* field, CDBRecord* record, bool value) = 0;
  // A null text queues an empty one.
  virtual void AddString(CDBField* field, CDBRecord* record, const CString* text) = 0;
  virtual void AddString(CDBField* field, CDBRecord* record, const char16_t* text) = 0;
  virtual void AddBox(CDBField* field, CDBRecord* record, const CBox3<double>& value) = 0;
  virtual void AddVector2d(CDBField* field, CDBRecord* record, const CVec2<double>& value) = 0;
  virtual void AddVector3d(CDBField* field, CDBRecord* record, const CVec3<double>& value) = 0;
  virtual void AddFileAddress(CDBField* field, CDBRecord* record, const FileAddress& value) = 0;
  // A null stream queues null.
  virtual void AddStream(CDBField* field, CDBRecord* record, const CStream* stream) = 0;
  virtual void AddStream(CDBField* field, CDBRecord* record, const void* data, int length) = 0;
  virtual void AddCoord3(CDBField* field, CDBRecord* record, const CCoord3<double>& value) = 0;
};

// What a calculation worker leaves to the calling thread: the host's
// observer calls of its writes and the writes of cells other than the one
// it calculates. The engine runs them after the wave in calculate-list
// order, so what the host and the command log see does not depend on
// thread timing. An action maps its record again when it runs.
class VORN_API CWaveDeferral {
 public:
  virtual ~CWaveDeferral() = default;
  virtual void Defer(std::function<void()> action) = 0;
  // Whether the cell is the one the worker is calculating.
  virtual bool IsOwnCell(const FileAddress& address, int fieldIndex) const = 0;
};

// The running thread's deferral: set only on a worker during a wave.
VORN_API CWaveDeferral* CurrentWaveDeferral();
VORN_API void SetCurrentWaveDeferral(CWaveDeferral* deferral);

// A script's write of a cell other than the one its worker calculates
// waits for the end of the wave (the update road of such a cell reaches
// the changed set and the command log, which only the calling thread
// touches): write runs then with the record mapped again, and the answer is
// true. Elsewhere, or for the worker's own cell, the answer is false and
// the caller writes at once.
VORN_API bool DeferOtherCellWrite(CDBField* field, CDBRecord* record, std::function<void(CDBRecord*)> write);

class VORN_API CRelationshipEngine {
 public:
  virtual ~CRelationshipEngine() = default;
  virtual CDBRelationship* Self() = 0;
  // The relation-field hash the calculators register in; may be null.
  virtual CDBRelFieldHash* FieldHash() = 0;

  virtual bool IsCalculating() const = 0;
  // A whole calculation: drops the pending cells when stopOnError finds
  // edit errors, throws "计算存在循环引用" after a cycle, else calls the
  // after-calculation callback.
  virtual void Calculate(bool stopOnError) = 0;
  // The calculation after a failed edit's rollback, whose failure the host
  // hears of already: edit errors do not stop it, and a cycle met again is
  // neither reported nor thrown and ends it without the callback.
  virtual void CalculateAfterRollback() = 0;
  virtual bool IsCellCalculating(const FileAddress& address, int fieldIndex) const = 0;
  virtual void AddRebuildGraphVertex(const FileAddress& address, int tableIndex, int fieldIndex) = 0;
  virtual void AddChangedVertex(const FileAddress& address, int tableIndex, int fieldIndex,
                                bool calculateThis) = 0;
  // Forgets the record's vertices; throws "cant delete record in calc" while
  // a calculate list exists.
  virtual void DeleteRecord(const FileAddress& address, int fieldCount) = 0;
  virtual bool NeedCalculate() const = 0;
  virtual void AddPauseCalculateCount(int delta) = 0;
  virtual int GetRebuildOrChangedVertexCount() const = 0;

  // The cells that read the changed cell through relation fields become
  // changed cells (not those being calculated, nor per-cell ones the host's
  // rebuild-vertex callback declines).
  virtual void AddChangeVertexes(CDBField* field, CDBRecord* record) = 0;
  // The calculated cells whose relation filters read the changed field
  // become rebuild vertices.
  virtual void AddRebuildRelGraphVertexes(CDBField* field, CDBRecord* record) = 0;
  // A calculator that reads nothing through relations.
  virtual bool IfSourceNode(CDBFieldCalculator* calculator) = 0;
  // Puts a cell's inputs (or the cell itself when it is a source) into the
  // rebuild set, recursively for cells newly added, counting them.
  virtual void AddIntoGraph(const FileAddress& address, int tableIndex, int fieldIndex,
                            CDBFieldCalculator* calculator, int& count) = 0;
  // The value queue while a wave runs on worker threads, else null: the
  // this-field-record handle queues only then.
  virtual CCalcValueQueue* WaveValueQueue() = 0;
};

using RelationshipEngineFactory = CRelationshipEngine* (*)(CDatabase* database);

// Installs the factory (null removes it) and returns the previous one.
VORN_API RelationshipEngineFactory SetRelationshipEngineFactory(RelationshipEngineFactory factory);
VORN_API RelationshipEngineFactory GetRelationshipEngineFactory();

}  // namespace qor
