// ZavoDB: the store of applied configurations, one SQLite database file with the table
// "configuration" (key, value, path, type, options, description; primary key key and type).
//
// The file is created 0600 (its directory 0755) before SQLite opens it and uses SQLite's rollback
// journal, which SQLite creates with the database file's permissions. A file that is not a database
// fails at open with SQLite's own text ("file is not a database") and is never rewritten.
//
// The insert and the delete are prepared at their first use and kept for the life of the store.
//
// Not thread-safe: the Monitor runs every statement under its lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configagent/internal/zavo/configuration.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zavo::configagent {

// The statement that creates the table, as the store has always written it.
extern const char kCreateTable[];

class ZavoDB {
 public:
  // initDB: creates the directory (0755) and the file (0600) when missing, opens it, creates the table
  // and checks the connection. Errors: "open database file error: %v", "init table error: %v",
  // "db ping error: %v".
  [[nodiscard]] static Result<std::unique_ptr<ZavoDB>> Open(const std::string& file,
                                                            std::shared_ptr<log::Logger> logger);
  ~ZavoDB();
  ZavoDB(const ZavoDB&) = delete;
  ZavoDB& operator=(const ZavoDB&) = delete;

  [[nodiscard]] Status insert(const ZavoConfig& c);
  // Every row, in the order the database returns them. A NULL value, path or description fails the
  // load; a NULL options column loads as absent options.
  [[nodiscard]] Result<std::vector<ZavoConfig>> getAll();
  [[nodiscard]] Status remove(const std::string& key, const std::string& type);

 private:
  ZavoDB(sqlite3* db, std::shared_ptr<log::Logger> logger) : db_(db), logger_(std::move(logger)) {}
  // The kept statement, prepared when first needed (a failed prepare is tried again next time).
  [[nodiscard]] Result<sqlite3_stmt*> Prepared(sqlite3_stmt*& stmt, const char* sql);

  sqlite3* const db_;
  const std::shared_ptr<log::Logger> logger_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

}  // namespace zavo::configagent
