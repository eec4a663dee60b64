// The database's debug logger, made by the constructor with logging off.
// This least form only keeps the switch; the logger's reports come with
// the diagnostics tools.
#pragma once

namespace qor {

class CDatabase;

class CDBDebugLogger {
 public:
  CDBDebugLogger(bool logging, CDatabase* database) : logging_(logging), database_(database) {}
  virtual ~CDBDebugLogger() = default;
  CDBDebugLogger(const CDBDebugLogger&) = delete;
  CDBDebugLogger& operator=(const CDBDebugLogger&) = delete;

  bool IsLogging() const { return logging_; }
  CDatabase* Database() const { return database_; }

 private:
  bool logging_;
  CDatabase* database_;
};

}  // namespace qor
