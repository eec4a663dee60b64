// What the database asks of its relationship engine. The engine stands
// above the core, so the core sees it only through this interface and makes
// it through the factory the engine installs (a static registration of the
// engine's part, or InstallRelationshipEngine() for programs that link the
// archives). Without a factory a database has no engine, as without
// relationship support.
#pragma once

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabase;
class CDBField;
class CDBFieldCalculator;
class CDBRecord;
class CDBRelationship;
class CDBRelFieldHash;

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
};

using RelationshipEngineFactory = CRelationshipEngine* (*)(CDatabase* database);

// Installs the factory (null removes it) and returns the previous one.
VORN_API RelationshipEngineFactory SetRelationshipEngineFactory(RelationshipEngineFactory factory);
VORN_API RelationshipEngineFactory GetRelationshipEngineFactory();

}  // namespace qor
