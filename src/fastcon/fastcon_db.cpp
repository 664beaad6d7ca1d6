// SQLite operations of the four fastcon tables. See fastcon_db.h.
//
// One generic engine does the work: a table description (its columns, which of
// them are text, its lock and its message variants), statements with bound
// parameters, and a row reader that converts each row in column order. The
// per-table functions only name the statement and convert their records.
#include "fastcon/fastcon_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <variant>

#include "fastcon/link/fastcon_debug.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_raii.h"

namespace {

// Describes one column. text decides how values are bound and type-checked, and bits decides how
// numbers are narrowed.
struct column_t {
  const char* name;
  bool text;
  int bits;  // numbers: stored width (8, 16 or 32)
};

// The order of cols matters. It is the INSERT column order and the position each row reader
// indexes, and cols[0] is the key column that update and delete match.
struct table_def_t {
  const char* table;
  std::vector<column_t> cols;
  const char* create_sql;  // "%s" places: table, then the columns in order
  std::mutex* lock;
  bool deleted;  // the deleted-device table has its own message texts
};

// The device table has its own lock. The scene, limit and deleted-device tables all share
// g_scene_info_lock even though they are separate files, so their operations are serialised with
// one another.
std::mutex g_info_lock;
std::mutex g_scene_info_lock;

// Row readers depend on this column order; for example, ROWID is read from r[6] in info_from.
const table_def_t kInfo{FA_TABLE,
                        {{"ADDR", false, 16}, {"MAC", true, 0}, {"GID", false, 8}, {"MID", true, 0},
                         {"ONLINE", false, 8}, {"STATUS", true, 0}, {"ROWID", false, 32}},
                        "CREATE TABLE  %s (        %s  INT                  NOT NULL,        %s  CHAR(20)             "
                        "NOT NULL,        %s  INT                  NOT NULL,        %s  CHAR(9)              NOT "
                        "NULL,        %s  INT                  NOT NULL,        %s  CHAR(1024)           NOT NULL,"
                        "        %s  INT                  NOT NULL);",
                        &g_info_lock, false};
const table_def_t kScene{FA_SCENE_TABLE,
                         {{"ADDRKEYNUM", false, 16}, {"SCENEADDR", false, 16}, {"SCENEID", false, 32},
                          {"KEYNUM", false, 8}, {"SCENEMID", true, 0}},
                         "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  INT                  "
                         "NOT NULL,        %s  INT                  NOT NULL,        %s  INT                  NOT "
                         "NULL,        %s  CHAR(9)              NOT NULL);",
                         &g_scene_info_lock, false};
const table_def_t kLimit{FA_LIMIT_TABLE,
                         {{"LIMITADDR", false, 16}, {"UPLIMITSET", false, 8}, {"LOWLIMITSET", false, 8}},
                         "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  INT                  "
                         "NOT NULL,        %s  INT                  NOT NULL);",
                         &g_scene_info_lock, false};
const table_def_t kDelete{FA_DELETE_TABLE,
                          {{"DELETEADDR", false, 16}, {"DELETEMAC", true, 0}, {"DELETEMID", true, 0}},
                          "CREATE TABLE  %s (        %s  INT      PRIMARY KEY NOT NULL,        %s  CHAR(20)             "
                          "NOT NULL,        %s  CHAR(9)              NOT NULL);",
                          &g_scene_info_lock, true};

using value_t = std::variant<int64_t, std::string>;
using row_t = std::vector<std::string>;

// Lets unique_ptr close the connection on every return path.
struct sqlite_db_deleter {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using sqlite_db_ptr = std::unique_ptr<sqlite3, sqlite_db_deleter>;
// Finalizes the statement when run returns, whether it succeeded or failed.
struct sqlite_stmt_deleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using sqlite_stmt_ptr = std::unique_ptr<sqlite3_stmt, sqlite_stmt_deleter>;

// A null or unknown name gives null, which every caller treats as a parameter error.
const column_t* find_col(const table_def_t& t, const char* name) {
  if (name == nullptr) return nullptr;
  for (const column_t& c : t.cols)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// Stores a number at the column's width, as the record fields hold it.
int64_t narrow(const column_t& c, int64_t v) {
  // For example, 300 in an 8-bit column becomes 44 and -1 in a 16-bit column becomes 65535. A
  // 32-bit column keeps the signed value.
  if (c.bits == 8) return static_cast<uint8_t>(v);
  if (c.bits == 16) return static_cast<uint16_t>(v);
  return static_cast<int32_t>(v);
}

// sqlite3_open can return a handle even when it fails, so the handle is owned before rc is checked
// and is closed either way. Every operation opens a fresh connection.
sqlite_db_ptr open_db(const char* path, const char* op, bool deleted) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path, &raw);
  sqlite_db_ptr db(raw);
  if (rc != SQLITE_OK) {
    FASTCON_LOG(FA_DBG_ERROR, deleted ? "[%s]open delete data base error!\n\r" : "[%s]open data base error!\n\r", op);
    return nullptr;
  }
  // Waits up to 2 s for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

// Runs one statement with `binds`; rows (when `rows` is given) are read as text.
// On failure logs `err_fmt` with the operation name and the engine's message.
bool run(sqlite3* db, const std::string& sql, const std::vector<value_t>& binds, std::vector<row_t>* rows,
         int* ncols, const char* op, const char* err_fmt) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    FASTCON_LOG(FA_DBG_ERROR, err_fmt, op, sqlite3_errmsg(db));
    return false;
  }
  sqlite_stmt_ptr st(raw);
  for (size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int idx = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<int64_t>(&binds[i])) sqlite3_bind_int64(st.get(), idx, *n);
    else {
      const std::string& s = std::get<std::string>(binds[i]);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the bound strings may be temporaries.
      sqlite3_bind_text(st.get(), idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  // The column count is known right after prepare, even for a statement that returns no rows.
  if (ncols != nullptr) *ncols = sqlite3_column_count(st.get());
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      FASTCON_LOG(FA_DBG_ERROR, err_fmt, op, sqlite3_errmsg(db));
      return false;
    }
    // Without a row sink, statements still step to SQLITE_DONE, so every row is consumed and a
    // late error is still caught.
    if (rows == nullptr) continue;
    row_t row;
    const int n = sqlite3_column_count(st.get());
    for (int c = 0; c < n; ++c) {
      const auto* txt = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), c));
      // A NULL column reads as empty text, which to_int then turns into 0.
      row.emplace_back(txt != nullptr ? std::string(txt, sqlite3_column_bytes(st.get(), c)) : std::string());
    }
    rows->push_back(std::move(row));
  }
}

// Fills each "%s" in order with the next argument. Once the arguments run out, later "%s" are
// copied unchanged, which lets op_create fill one placeholder per call. Any other characters,
// including a lone '%', are copied as they are.
std::string fmt_sql(const char* f, std::initializer_list<const char*> args) {
  std::string out;
  auto it = args.begin();
  for (const char* p = f; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && it != args.end()) {
      out += *it++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Picks the deleted-device table's message text when t.deleted is set, and the plain text
// otherwise.
const char* msg(const table_def_t& t, const char* plain, const char* del) { return t.deleted ? del : plain; }

int op_create(const table_def_t& t, const char* path) {
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, __func__, t.deleted);
  if (!db) return 0;
  std::string sql = t.create_sql;
  // For the device table, this call puts FA_TABLE into the first placeholder. Seven more calls
  // then fill ADDR, MAC, GID and the rest in turn.
  sql = fmt_sql(sql.c_str(), {t.table});
  for (const column_t& c : t.cols) sql = fmt_sql(sql.c_str(), {c.name});
  // Creation fails when the table already exists, which is why fastcon_db_create_all checks first.
  // Returns 1 on success and 0 on any failure.
  return run(db.get(), sql, {}, nullptr, nullptr, "fastcon_sql_table_create",
             msg(t, "[%s]create table error%s\n\r", "[%s]create delete table error%s\n\r"))
             ? 1
             : 0;
}

// vals must match t.cols in count and order. Numbers are stored as given; unlike op_update, this
// function does not narrow them.
int op_insert(const table_def_t& t, const char* path, const std::vector<value_t>& vals) {
  std::string sql = std::string("INSERT INTO ") + t.table + " (";
  std::string qs;
  for (size_t i = 0; i < t.cols.size(); ++i) {
    sql += (i ? "," : "");
    sql += t.cols[i].name;
    qs += (i ? ",?" : "?");
  }
  sql += ") VALUES (" + qs + ");";
  // The lock is taken only after the SQL is built, and it is held until the connection closes at
  // return.
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, "fastcon_sql_table_insert", t.deleted);
  if (!db) return 0;
  return run(db.get(), sql, vals, nullptr, nullptr, "fastcon_sql_table_insert",
             msg(t, "[%s]insert table error%s\n\r", "[%s]insert delete table error%s\n\r"))
             ? 1
             : 0;
}

// UPDATE t SET param = ? WHERE key = ?; a number for a number column, text for
// a text column, anything else is a parameter error.
int op_update(const table_def_t& t, const char* path, int key, const char* param, const value_t& v) {
  // The WHERE clause matches key against cols[0]. The type check rejects, for example, a number
  // for MAC. Numbers are narrowed first, so setting ONLINE to 257 stores 1.
  const column_t* c = find_col(t, param);
  if (c == nullptr || c->text != std::holds_alternative<std::string>(v)) {
    FASTCON_LOG(FA_DBG_ERROR, msg(t, "[%s]update table param error\n\r", "[%s]update delete table param error\n\r"),
                "fastcon_sql_table_update");
    return 0;
  }
  value_t bound = v;
  if (!c->text) bound = narrow(*c, std::get<int64_t>(v));
  const std::string sql =
      std::string("UPDATE ") + t.table + " SET " + c->name + " = ? WHERE " + t.cols[0].name + " = ?;";
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, "fastcon_sql_table_update", t.deleted);
  if (!db) return 0;
  return run(db.get(), sql, {bound, static_cast<int64_t>(key)}, nullptr, nullptr, "fastcon_sql_table_update",
             msg(t, "[%s]update table error%s\n\r", "[%s]update delete table error%s\n\r"))
             ? 1
             : 0;
}

// SELECT * [WHERE param = ?]; rows only when the column count is the table's.
int op_select(const table_def_t& t, const char* path, const char* param, const value_t* v, std::vector<row_t>* rows) {
  // Returns the row count, which is 0 both on an error and on an empty result. rows is written
  // only when the statement succeeds and returns the table's column count.
  std::string sql = std::string("SELECT * FROM ") + t.table;
  std::vector<value_t> binds;
  if (param != nullptr) {
    const column_t* c = find_col(t, param);
    if (c == nullptr || v == nullptr || c->text != std::holds_alternative<std::string>(*v)) {
      FASTCON_LOG(FA_DBG_ERROR, msg(t, "[%s]update table param error\n\r", "[%s]update delete table param error\n\r"),
                  "fastcon_sql_table_select");
      return 0;
    }
    sql += std::string(" WHERE ") + c->name + "=?";
    binds.push_back(*v);
  }
  sql += ";";
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, "fastcon_sql_table_select", t.deleted);
  if (!db) return 0;
  int ncols = 0;
  std::vector<row_t> got;
  if (!run(db.get(), sql, binds, &got, &ncols, "fastcon_sql_table_select",
           msg(t, "[%s]select table error%s\n\r", "[%s]select cube table error%s\n\r")))
    return 0;
  // SELECT * yields the file's actual columns, and the readers index by position. A file whose
  // table has a different shape therefore gives 0 rows instead of misread ones.
  if (ncols != static_cast<int>(t.cols.size())) return 0;
  *rows = std::move(got);
  return static_cast<int>(rows->size());
}

// With param null, the statement has no WHERE clause and every row of the table is removed.
int op_delete(const table_def_t& t, const char* path, const char* param, const value_t* v) {
  std::string sql = std::string("DELETE FROM ") + t.table;
  std::vector<value_t> binds;
  if (param != nullptr) {
    const column_t* c = find_col(t, param);
    // Rows are deleted by the key column, or by MAC in the device table.
    const bool allowed = c != nullptr && (c == &t.cols[0] || (&t == &kInfo && strcmp(param, "MAC") == 0) ||
                                          (&t == &kScene && strcmp(param, "SCENEADDR") == 0));
    // A numeric column given text, or the reverse, is refused before the file is touched.
    if (!allowed || v == nullptr || c->text != std::holds_alternative<std::string>(*v)) {
      FASTCON_LOG(FA_DBG_ERROR, t.deleted ? "delete cube table param error\n\r" : "delete table param error\n\r");
      return 0;
    }
    sql += std::string(" WHERE ") + c->name + "=?";
    binds.push_back(*v);
  }
  sql += ";";
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, "fastcon_sql_table_delete", t.deleted);
  if (!db) return 0;
  return run(db.get(), sql, binds, nullptr, nullptr, "fastcon_sql_table_delete",
             msg(t, "[%s]delete table error%s\n\r", "[%s]delete cube table error%s\n\r"))
             ? 1
             : 0;
}

// Reads base 10; text that is not a number gives 0.
int to_int(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }

template <size_t N>
void copy_text(char (&dst)[N], const std::string& s) {
  snprintf(dst, N, "%s", s.c_str());
}

// Indexes follow kInfo.cols; ADDR and ROWID go through int without narrowing.
host_fastcon_devcie_info_t info_from(const row_t& r) {
  host_fastcon_devcie_info_t d{};
  d.addr = to_int(r[0]);
  copy_text(d.mac, r[1]);
  d.gid = static_cast<uint8_t>(to_int(r[2]));
  copy_text(d.mid, r[3]);
  d.online = static_cast<uint8_t>(to_int(r[4]));
  copy_text(d.status, r[5]);
  d.rowid = to_int(r[6]);
  return d;
}

// When out is given, it is cleared and refilled, so a failed select leaves it empty. The count is
// returned even when out is null.
template <typename Rec, typename Conv>
int select_into(const table_def_t& t, const char* path, const char* param, const value_t* v, std::vector<Rec>* out,
                Conv conv) {
  std::vector<row_t> rows;
  const int n = op_select(t, path, param, v, &rows);
  if (out != nullptr) {
    out->clear();
    for (const row_t& r : rows) out->push_back(conv(r));
  }
  return n;
}

value_t num(int64_t v) { return value_t{v}; }
// A null string binds as empty text.
value_t txt(const char* s) { return value_t{std::string(s != nullptr ? s : "")}; }
template <size_t N>
value_t field(const char (&f)[N]) {
  return value_t{std::string(f, strnlen(f, N))};
}

std::vector<value_t> info_values(const host_fastcon_devcie_info_t& r) {
  return {num(r.addr), field(r.mac), num(r.gid), field(r.mid), num(r.online), field(r.status), num(r.rowid)};
}

}  // namespace

// ---- device table ----

int fastcon_info_sql_table_create(const char* db, const char*) { return op_create(kInfo, db); }

// Values go in kInfo column order, as produced by info_values.
int fastcon_info_sql_table_insert(const char* db, const char*, const host_fastcon_devcie_info_t& r) {
  return op_insert(kInfo, db, info_values(r));
}

// Upsert by MAC. The select and the write share one connection and are done under the table lock,
// so no other device-table call in this process runs between them. An existing row gets only its
// ADDR changed; the other fields of r are used only when inserting.
int fastcon_info_sql_table_single_update(const char* db, const char*, const host_fastcon_devcie_info_t& r) {
  const std::string mac(r.mac, strnlen(r.mac, sizeof r.mac));
  std::lock_guard<std::mutex> g(*kInfo.lock);
  sqlite_db_ptr h = open_db(db, "fastcon_info_sql_table_single_update", false);
  if (!h) return 0;
  std::vector<row_t> rows;
  if (!run(h.get(), "SELECT * FROM fa_table WHERE MAC=?;", {mac}, &rows, nullptr,
           "fastcon_info_sql_table_single_update", "[%s]select table error%s\n\r"))
    return 0;
  // If more than one row holds this MAC, every one of them gets the new ADDR.
  if (!rows.empty())
    return run(h.get(), "UPDATE fa_table SET ADDR = ? WHERE MAC = ?;", {num(r.addr), mac}, nullptr, nullptr,
               "fastcon_info_sql_table_single_update", "[%s]update table error%s\n\r")
               ? 1
               : 0;
  return run(h.get(), "INSERT INTO fa_table (ADDR,MAC,GID,MID,ONLINE,STATUS,ROWID) VALUES (?,?,?,?,?,?,?);",
             info_values(r), nullptr, nullptr, "fastcon_info_sql_table_single_update", "[%s]insert table error%s\n\r")
             ? 1
             : 0;
}

int fastcon_info_sql_table_update(const char* db, const char*, int addr, const char* param, int value) {
  return op_update(kInfo, db, addr, param, num(value));
}
int fastcon_info_sql_table_update(const char* db, const char*, int addr, const char* param, const char* value) {
  return op_update(kInfo, db, addr, param, txt(value));
}
int fastcon_info_sql_table_select(const char* db, const char*, const char* param, int value,
                                  std::vector<host_fastcon_devcie_info_t>* out) {
  // ONLINE is stored narrowed to 8 bits, so the search value is narrowed the same way to match;
  // 256 searches for 0. Other columns take the value as given.
  const value_t v = num(param != nullptr && strcmp(param, "ONLINE") == 0 ? static_cast<uint8_t>(value) : value);
  return select_into(kInfo, db, param, &v, out, info_from);
}
int fastcon_info_sql_table_select(const char* db, const char*, const char* param, const char* value,
                                  std::vector<host_fastcon_devcie_info_t>* out) {
  const value_t v = txt(value);
  return select_into(kInfo, db, param, &v, out, info_from);
}
int fastcon_info_sql_table_delete(const char* db, const char*, const char* param, int value) {
  const value_t v = num(value);
  return op_delete(kInfo, db, param, &v);
}
int fastcon_info_sql_table_delete(const char* db, const char*, const char* param, const char* value) {
  const value_t v = txt(value);
  return op_delete(kInfo, db, param, &v);
}

// ---- scene table ----

namespace {
// Indexes follow kScene.cols: r[0] is ADDRKEYNUM and r[4] is SCENEMID.
host_fastcon_scene_devcie_info_t scene_from(const row_t& r) {
  host_fastcon_scene_devcie_info_t d{};
  d.addrkeynum = static_cast<uint16_t>(to_int(r[0]));
  d.addr = static_cast<uint16_t>(to_int(r[1]));
  d.sceneid = static_cast<uint32_t>(to_int(r[2]));
  d.keynum = static_cast<uint8_t>(to_int(r[3]));
  copy_text(d.mid, r[4]);
  return d;
}
// Indexes follow kLimit.cols.
host_limit_set_info_t limit_from(const row_t& r) {
  host_limit_set_info_t d{};
  d.addr = static_cast<uint16_t>(to_int(r[0]));
  d.uplimitsetting = static_cast<uint8_t>(to_int(r[1]));
  d.lowlimitsetting = static_cast<uint8_t>(to_int(r[2]));
  return d;
}
// Indexes follow kDelete.cols.
host_delete_info_t delete_from(const row_t& r) {
  host_delete_info_t d{};
  d.addr = static_cast<uint16_t>(to_int(r[0]));
  copy_text(d.mac, r[1]);
  copy_text(d.mid, r[2]);
  return d;
}
}  // namespace

int fastcon_scene_sql_table_create(const char* db, const char*) { return op_create(kScene, db); }
int fastcon_scene_sql_table_insert(const char* db, const char*, const host_fastcon_scene_devcie_info_t& r) {
  // The scene table's key is ADDRKEYNUM, so inserting a key that already exists fails and returns
  // 0.
  return op_insert(kScene, db, {num(r.addrkeynum), num(r.addr), num(r.sceneid), num(r.keynum), field(r.mid)});
}
int fastcon_scene_sql_table_update(const char* db, const char*, int key, const char* param, int value) {
  return op_update(kScene, db, key, param, num(value));
}
int fastcon_scene_sql_table_update(const char* db, const char*, int key, const char* param, const char* value) {
  return op_update(kScene, db, key, param, txt(value));
}
int fastcon_scene_sql_table_select(const char* db, const char*, const char* param, int value,
                                   std::vector<host_fastcon_scene_devcie_info_t>* out) {
  const value_t v = num(value);
  return select_into(kScene, db, param, &v, out, scene_from);
}
int fastcon_scene_sql_table_select(const char* db, const char*, const char* param, const char* value,
                                   std::vector<host_fastcon_scene_devcie_info_t>* out) {
  const value_t v = txt(value);
  return select_into(kScene, db, param, &v, out, scene_from);
}
int fastcon_scene_sql_table_delete(const char* db, const char*, const char* param, int value) {
  const value_t v = num(value);
  return op_delete(kScene, db, param, &v);
}

// ---- limit table ----

int fastcon_limit_sql_table_create(const char* db, const char*) { return op_create(kLimit, db); }
int fastcon_limit_sql_table_insert(const char* db, const char*, const host_limit_set_info_t& r) {
  // LIMITADDR is the key, so one row is allowed per address.
  return op_insert(kLimit, db, {num(r.addr), num(r.uplimitsetting), num(r.lowlimitsetting)});
}
int fastcon_limit_sql_table_update(const char* db, const char*, int addr, const char* param, int value) {
  return op_update(kLimit, db, addr, param, num(value));
}
int fastcon_limit_sql_table_select(const char* db, const char*, const char* param, int value,
                                   std::vector<host_limit_set_info_t>* out) {
  const value_t v = num(value);
  return select_into(kLimit, db, param, &v, out, limit_from);
}
int fastcon_limit_sql_table_delete(const char* db, const char*, const char* param, int value) {
  const value_t v = num(value);
  return op_delete(kLimit, db, param, &v);
}

// ---- deleted-device table ----

int fastcon_delete_sql_table_create(const char* db, const char*) { return op_create(kDelete, db); }
int fastcon_delete_sql_table_insert(const char* db, const char*, const host_delete_info_t& r) {
  return op_insert(kDelete, db, {num(r.addr), field(r.mac), field(r.mid)});
}
int fastcon_delete_sql_table_update(const char* db, const char*, int addr, const char* param, int value) {
  return op_update(kDelete, db, addr, param, num(value));
}
int fastcon_delete_sql_table_update(const char* db, const char*, int addr, const char* param, const char* value) {
  return op_update(kDelete, db, addr, param, txt(value));
}
int fastcon_delete_sql_table_select(const char* db, const char*, const char* param, int value,
                                    std::vector<host_delete_info_t>* out) {
  // DELETEADDR is stored as 16 bits, so the search value is narrowed to match; 65536 searches for
  // 0.
  const value_t v = num(param != nullptr && strcmp(param, "DELETEADDR") == 0 ? static_cast<uint16_t>(value) : value);
  return select_into(kDelete, db, param, &v, out, delete_from);
}
int fastcon_delete_sql_table_select(const char* db, const char*, const char* param, const char* value,
                                    std::vector<host_delete_info_t>* out) {
  const value_t v = txt(value);
  return select_into(kDelete, db, param, &v, out, delete_from);
}
int fastcon_delete_sql_table_delete(const char* db, const char*, const char* param, int value) {
  const value_t v = num(value);
  return op_delete(kDelete, db, param, &v);
}

// ---- whole database ----

namespace {
// Creating a table that exists fails; that is the normal case after a restart.
bool table_exists(const table_def_t& t, const char* path) {
  // Looks the name up in sqlite_master under the table's lock. An open or query failure reports
  // false, which then leads to a create attempt.
  std::lock_guard<std::mutex> g(*t.lock);
  sqlite_db_ptr db = open_db(path, "fastcon_db_create_all", t.deleted);
  if (!db) return false;
  std::vector<row_t> rows;
  return run(db.get(), "SELECT name FROM sqlite_master WHERE type='table' AND name=?;", {std::string(t.table)}, &rows,
             nullptr, "fastcon_db_create_all", "[%s]select table error%s\n\r") &&
         !rows.empty();
}
}  // namespace

// Tries all four tables even after one fails. Returns -1 if any create failed and 0 otherwise.
int fastcon_db_create_all() {
  struct one_t {
    const table_def_t* t;
    kivo_path_id_t path;
  };
  const one_t all[] = {{&kInfo, KIVO_PATH_FASTCON_DB},
                       {&kScene, KIVO_PATH_FASTCON_SCENE_DB},
                       {&kLimit, KIVO_PATH_FASTCON_LIMIT_DB},
                       {&kDelete, KIVO_PATH_FASTCON_DELETE_DB}};
  int rc = 0;
  for (const one_t& o : all) {
    // Each table lives in its own file, so every path is checked and created separately.
    if (table_exists(*o.t, kivo_path(o.path))) continue;
    if (op_create(*o.t, kivo_path(o.path)) != 1) rc = -1;
  }
  return rc;
}

void kivo_rm_kivo_info_db() {
  // Rows are deleted through the normal calls before the files are removed; a failure in either
  // step is only logged.
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]clear all database\n\r");
  (void)fastcon_info_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, nullptr, 0);
  (void)fastcon_scene_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_SCENE_DB), FA_SCENE_TABLE, nullptr, 0);
  (void)fastcon_limit_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_LIMIT_DB), FA_LIMIT_TABLE, nullptr, 0);
  (void)fastcon_delete_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, nullptr, 0);
  // Each file is removed under its table's lock, so no operation has it open.
  const std::pair<kivo_path_id_t, std::mutex*> files[] = {{KIVO_PATH_FASTCON_DB, &g_info_lock},
                                                          {KIVO_PATH_FASTCON_SCENE_DB, &g_scene_info_lock},
                                                          {KIVO_PATH_FASTCON_LIMIT_DB, &g_scene_info_lock},
                                                          {KIVO_PATH_FASTCON_DELETE_DB, &g_scene_info_lock}};
  for (const auto& [id, lock] : files) {
    std::lock_guard<std::mutex> g(*lock);
    // A file that is already missing (ENOENT) does not count as an error.
    if (unlink(kivo_path(id)) != 0 && errno != ENOENT)
      FASTCON_LOG(FA_DBG_ERROR, "[%s]remove %s failed\n\r", "kivo_rm_kivo_info_db", kivo_path_board(id));
  }
}

// An error and an empty table both give an empty vector.
std::vector<host_fastcon_devcie_info_t> fastcon_db_devices() {
  std::vector<host_fastcon_devcie_info_t> out;
  (void)fastcon_info_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, nullptr, 0, &out);
  return out;
}
// An address held by several rows returns all of them.
std::vector<host_fastcon_devcie_info_t> fastcon_db_device_by_addr(int addr) {
  std::vector<host_fastcon_devcie_info_t> out;
  (void)fastcon_info_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, "ADDR", addr, &out);
  return out;
}
std::vector<host_fastcon_devcie_info_t> fastcon_db_device_by_mac(const char* mac) {
  std::vector<host_fastcon_devcie_info_t> out;
  (void)fastcon_info_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, "MAC", mac, &out);
  return out;
}
// Returns 1 on success and 0 on error. online is narrowed to 8 bits by op_update.
int fastcon_db_set_online(int addr, int online) {
  return fastcon_info_sql_table_update(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, addr, "ONLINE", online);
}
