// The check and repair report: one process-wide text file into which the
// checker, the repairer and the exporter write their findings, one line a
// call. Whoever opens it owns the closing; everybody else only appends.
//
// The file is UTF-8 (the user's code page here), without a byte-order mark,
// with LF line ends. Line (bracketed parts only when their object is given):
//   [表为<table>,Index=<table index>,] [字段为<field>,Index=<field index>,]
//   [记录的ID值=<key>,] [记录Page=<page>,offset=<offset>,] <text>
// then "\n" unless the text ends with one. The key part needs a table with a
// primary-key field and a record; the key is its int32 or int64 value, read
// after any pending calculation, and empty for a key of another type.
//
// Thread use: any thread; each line is written whole under one lock, so two
// checks on two threads never interleave inside a line.
#pragma once

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

namespace qor {

class CDBTable;
class CDBField;
class CDBRecord;

class VORN_API CErrorLogFile {
 public:
  // Paths hold at most this many characters with the terminator; a longer
  // one opens nothing and leaves the log failed.
  static constexpr int kMaxPath = 260;

  // Creates (or empties) name in the host executable's folder; nothing when
  // a file is open already: the first opener decides the file.
  static void GenerateErrorLogFile(const WChar* name);
  // The same for a full path.
  static void GenerateLocalErrorLogFile(const WChar* path);
  // The full path of the file last opened through this class.
  static const WChar* GetErrorFileFullName();
  static bool IsOpen();
  // The last open or write failed; lines are lost until the next open.
  static bool IsFailed();

  // Writes one line and empties the caller's text. An empty text writes
  // nothing, whatever context is given; a closed or failed log loses the
  // line silently.
  static void WriteLog(CDBTable* table, CDBField* field, CDBRecord* record, WString& text);
  // The line WriteLog would write (empty for an empty text).
  static WString FormatLine(CDBTable* table, CDBField* field, CDBRecord* record,
                            const WString& text);
  // Closes the file whoever opened it.
  static void Close();
};

}  // namespace qor
