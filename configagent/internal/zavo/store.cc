/*
 * Stores configurations as rows of an SQLite table and reads them back as ZavoConfig values. Open
 * prepares the file, opens the database and creates the table. After that insert and remove each
 * reuse one kept statement through Prepared and Run, while getAll prepares its own for each call.
 * SQLite's error text belongs to the connection and later calls can replace it, so each failure is
 * turned into an error at once.
 */
#include "configagent/internal/zavo/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fs.h"
#include "platform/base/json_text.h"
#include "platform/base/unique_fd.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {

// Runs at each Open, hence IF NOT EXISTS. Key and type form the primary key, so inserting a pair
// twice fails instead of replacing the row; the old row has to be removed first.
const char kCreateTable[] =
    "\n\t\tCREATE TABLE IF NOT EXISTS configuration (\n"
    "\t\t\tkey TEXT NOT NULL,\n"
    "\t\t\tvalue TEXT,\n"
    "\t\t\tpath TEXT,\n"
    "\t\t\ttype TEXT NOT NULL,\n"
    "\t\t\toptions TEXT,\n"
    "\t\t\tdescription TEXT,\n"
    "\t\t\tPRIMARY KEY (key, type)\n"
    "\t\t);\n\t";

namespace {

// The column order is the order of the bind numbers 1 to 6 in insert.
constexpr char kInsert[] =
    "INSERT INTO configuration(key, value, path, type, options, description) VALUES(?, ?, ?, ?, ?, ?)";
// getAll reads by position: a change of order here must also be made in its kNames and texts
// arrays.
constexpr char kSelect[] = "SELECT key, value, path, type, options, description FROM configuration";
constexpr char kDelete[] = "DELETE FROM configuration WHERE key = ? and type = ?";

// Owns one prepared statement and finalizes it on every way out of the scope; copying is off
// because two owners would finalize it twice. Check ok() before the first Step, as the constructor
// can only keep the result code.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[nodiscard]] Status ok() const {
    if (rc_ != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
    return kOk;
  }
  void Text(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
  }
  void Blob(int i, const std::string& s) {
    sqlite3_bind_blob(stmt_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }
  [[nodiscard]] std::unexpected<Error> Failure() const { return Fail(sqlite3_errmsg(db_)); }
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Status Exec(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  if (auto st = s.ok(); !st) return st;
  const int rc = s.Step();
  // A row is a success as well, since the "SELECT 1" of Open returns one.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return s.Failure();
  return kOk;
}

// Column i as text; NULL cannot become a text.
Result<std::string> TextColumn(sqlite3_stmt* stmt, int i, const char* name) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
    return Fail(fmt::format(
        "sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", i,
        name));
  }
  // The text is fetched before its length, because fetching can convert the value and change the
  // byte count. Using the count keeps any NUL bytes inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

Result<std::unique_ptr<ZavoDB>> ZavoDB::Open(const std::string& file, std::shared_ptr<log::Logger> logger) {
  // The directory and the file are made with their modes before SQLite sees them.
  const size_t slash = file.rfind('/');
  // A bare file name, or a file directly under "/", has no directory to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(file.substr(0, slash), 0755); !st)
      return std::unexpected(st.error().Wrap("init table error"));
  }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. An existing
  // file is opened with its content untouched.
  UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return std::unexpected(Error::FromErrno(errno, "open", file).Wrap("open database file error"));
  struct stat st{};
  const bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // The mode given to open applies only to a new file, so one that already exists is changed here.
  if (regular && (st.st_mode & 0777) != 0600) (void)fchmod(fd.get(), 0600);
  // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
  // the process holds on it, which would include SQLite's own.
  fd.Reset();
  if (!regular) return Fail(fmt::format("open database file error: {} is not a regular file", file));

  sqlite3* db = nullptr;
  // No create flag is needed, as the file exists by now.
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // db is null when SQLite could not allocate the connection, and then only the code gives a
    // text. Otherwise a failed open still leaves a handle to close, after its message is copied.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("open database file error: " + why);
  }
  // A locked database is tried again for up to 5000 ms before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // The store owns db from here on, so the error returns below close it through the destructor.
  std::unique_ptr<ZavoDB> store(new ZavoDB(db, std::move(logger)));
  if (auto st = Exec(db, kCreateTable); !st) return std::unexpected(st.error().Wrap("init table error"));
  store->logger_->Infof("database already init and create table");
  if (auto st = Exec(db, "SELECT 1"); !st) return std::unexpected(st.error().Wrap("db ping error"));
  return store;
}

ZavoDB::~ZavoDB() {
  // Statements go before the connection: sqlite3_close refuses to close while one is left.
  // Finalizing a null statement does nothing.
  sqlite3_finalize(insert_);
  sqlite3_finalize(delete_);
  sqlite3_close(db_);
}

// stmt refers to the member insert_ or delete_, so what is prepared here stays there. Callers must
// not finalize the result.
Result<sqlite3_stmt*> ZavoDB::Prepared(sqlite3_stmt*& stmt, const char* sql) {
  if (stmt == nullptr && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return Fail(sqlite3_errmsg(db_));
  }
  return stmt;
}

namespace {
// Runs a kept statement once with its bound values and makes it ready for the next run, also when it
// failed.
Status Run(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  Status st = kOk;
  if (rc != SQLITE_DONE) st = Fail(sqlite3_errmsg(db));
  // Without the reset the statement could not take new values on its next use.
  sqlite3_reset(stmt);
  // The bindings point into the caller's strings, so none may stay behind after the run.
  sqlite3_clear_bindings(stmt);
  return st;
}

void BindText(sqlite3_stmt* stmt, int i, const std::string& s) {
  // SQLITE_STATIC means no copy is made: s must live until Run has cleared the bindings.
  sqlite3_bind_text(stmt, i, s.data(), int(s.size()), SQLITE_STATIC);
}
}  // namespace

Status ZavoDB::insert(const ZavoConfig& c) {
  if (logger_->Enabled(log::Level::kDebug)) logger_->Debugf("Inserting config: {}", ToLogJson(c));
  // Absent options are written as "{}" and so load as an empty object, which mapEqual treats as
  // the same.
  std::string options = "{}";
  if (c.Options) {
    auto enc = ditto::EncodeJson(*c.Options);
    if (!enc) return std::unexpected(enc.error());
    options = std::move(*enc);
  }
  auto stmt = Prepared(insert_, kInsert);
  if (!stmt) return std::unexpected(stmt.error());
  // The texts outlive the run, which ends in Run.
  BindText(*stmt, 1, c.Key);
  BindText(*stmt, 2, c.Value);
  BindText(*stmt, 3, c.Path);
  BindText(*stmt, 4, c.Type);
  sqlite3_bind_blob(*stmt, 5, options.data(), int(options.size()), SQLITE_STATIC);
  BindText(*stmt, 6, c.Description);
  return Run(db_, *stmt);
}

Result<std::vector<ZavoConfig>> ZavoDB::getAll() {
  Statement s(db_, kSelect);
  if (auto st = s.ok(); !st) return std::unexpected(st.error());
  std::vector<ZavoConfig> out;
  static constexpr const char* kNames[] = {"key", "value", "path", "type", "options", "description"};
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return s.Failure();
    ZavoConfig c;
    // Index 4, the options, is null here to keep it out of the text loop, where a NULL column
    // would be an error.
    std::string* texts[] = {&c.Key, &c.Value, &c.Path, &c.Type, nullptr, &c.Description};
    for (int i = 0; i < 6; ++i) {
      if (texts[i] == nullptr) continue;
      auto t = TextColumn(s.get(), i, kNames[i]);
      if (!t) return std::unexpected(t.error());
      *texts[i] = std::move(*t);
    }
    if (sqlite3_column_type(s.get(), 4) != SQLITE_NULL) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s.get(), 4));
      // SQLite gives a null pointer for a blob of zero bytes, and a string must not be built from
      // one.
      const std::string raw(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(s.get(), 4)));
      // No deeper than a task's options could be (they are compared and logged level by level).
      Json o = ParseJsonTextOrDiscarded<Json>(raw, kMaxJsonTextDepth);
      // One unreadable row fails the whole load, and Init with it, rather than dropping a
      // configuration unnoticed.
      if (o.is_discarded() || !o.is_object()) {
        return Fail(
            fmt::format("failed to unmarshal options: cannot read {} bytes of options of {} as a JSON object",
                        raw.size(), c.Key));
      }
      c.Options = std::move(o);
    }
    out.push_back(std::move(c));
  }
  if (logger_->Enabled(log::Level::kDebug)) {
    std::string all = "[";
    // The closing bracket comes from the format below: two rows give "[a,b" and then "]".
    for (size_t i = 0; i < out.size(); ++i) all += (i ? "," : "") + ToLogJson(out[i]);
    logger_->Debugf("get all configs: {}]", all);
  }
  return out;
}

Status ZavoDB::remove(const std::string& key, const std::string& type) {
  auto stmt = Prepared(delete_, kDelete);
  // A failed prepare and a failed run both end up in st, so one line logs either. Deleting a row
  // that does not exist succeeds.
  Status st = stmt ? kOk : Status(std::unexpected(stmt.error()));
  if (st) {
    BindText(*stmt, 1, key);
    BindText(*stmt, 2, type);
    st = Run(db_, *stmt);
  }
  if (!st) logger_->Errorf("update config error: {}", st.error().message());
  return st;
}

}  // namespace zavo::configagent
