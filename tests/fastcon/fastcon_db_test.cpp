// The fastcon database against real SQLite files in the test's board root:
// every operation of the four tables, hostile texts stored literally, and the
// device table rebuilt and merged from the registry.
#include <sqlite3.h>

#include "fastcon/fastcon_sublist.h"
#include "fastcon_fixture.h"

namespace {

// Paths of the four fastcon database files, as kivo_path gives them.
const char* dbp() { return kivo_path(KIVO_PATH_FASTCON_DB); }
const char* scenep() { return kivo_path(KIVO_PATH_FASTCON_SCENE_DB); }
const char* limitp() { return kivo_path(KIVO_PATH_FASTCON_LIMIT_DB); }
const char* delp() { return kivo_path(KIVO_PATH_FASTCON_DELETE_DB); }

// Row count of `table` read with the engine directly.
int rows_in(const char* path, const char* table) {
  // Returns -1 when the file cannot be opened or the count query fails, as for a missing table, so
  // a caller can tell that from zero rows.
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT COUNT(*) FROM ") + table + ";";
  int n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  // sqlite3_finalize accepts a null statement, so this runs even when prepare failed.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

using FastconDb = FastconTest;

// Covers select, update and delete on the device table by each accepted column, and refusal of
// unknown columns and of values of the wrong kind.
TEST_F(FastconDb, DeviceTableOperations) {
  store(dev(5, "aabbccddee01", "70314", 1, 3));
  store(dev(6, "aabbccddee02", "70721", 0, 3));
  std::vector<host_fastcon_devcie_info_t> out;

  // A null column selects every row, and the return is the row count.
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, nullptr, 0, &out), 2);
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ADDR", 6, &out), 1);
  EXPECT_STREQ(out[0].mac, "aabbccddee02");
  EXPECT_STREQ(out[0].mid, "70721");
  EXPECT_EQ(out[0].gid, 3);
  // A freshly stored device reads back rowid -1.
  EXPECT_EQ(out[0].rowid, -1);
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ONLINE", 0, &out), 1);
  EXPECT_EQ(out[0].addr, 6);
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "MID", "70314", &out), 1);
  EXPECT_EQ(out[0].addr, 5);

  // A select without a row allocates nothing.
  out.assign(1, host_fastcon_devcie_info_t{});
  // A select with no match returns 0 and empties the vector passed in.
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ADDR", 77, &out), 0);
  EXPECT_TRUE(out.empty());

  // GID keeps its low 8 bits; ONLINE of a missing address changes nothing and succeeds.
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 5, "GID", 0x1FF), 1);
  // Address 99 has no row, yet the update returns 1.
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 99, "ONLINE", 1), 1);
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 5, "STATUS", "on"), 1);
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 5, "ROWID", 30), 1);
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ADDR", 5, &out), 1);
  EXPECT_EQ(out[0].gid, 0xFF);
  EXPECT_STREQ(out[0].status, "on");
  EXPECT_EQ(out[0].rowid, 30);
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ONLINE", 1, &out), 1);

  // Column names outside the table, or a value of the wrong kind, run nothing.
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 5, "ADDR; DROP TABLE fa_table", 1), 0);
  // Text "7" for the integer GID column is refused.
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 5, "GID", "7"), 0);
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "NAME", "x", &out), 0);
  // GID is not a column that delete accepts.
  EXPECT_EQ(fastcon_info_sql_table_delete(dbp(), FA_TABLE, "GID", 3), 0);
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 2);

  // Deleting by MAC, then by ADDR, each return 1 and remove one row.
  EXPECT_EQ(fastcon_info_sql_table_delete(dbp(), FA_TABLE, "MAC", "aabbccddee01"), 1);
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 1);
  EXPECT_EQ(fastcon_info_sql_table_delete(dbp(), FA_TABLE, "ADDR", 6), 1);
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 0);
}

// Quotes, semicolons and comment markers in MAC, model and status are stored and matched only as
// literal text.
TEST_F(FastconDb, HostileTextsAreStoredLiterally) {
  const char* mac = "ab'c;--\"x)";
  const char* mid = "7'); DR";
  store(dev(9, mac, mid));
  std::vector<host_fastcon_devcie_info_t> out;
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "MAC", mac, &out), 1);
  EXPECT_STREQ(out[0].mac, mac);
  EXPECT_STREQ(out[0].mid, mid);
  EXPECT_EQ(fastcon_info_sql_table_update(dbp(), FA_TABLE, 9, "STATUS", "' OR 1=1 --"), 1);
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "STATUS", "' OR 1=1 --", &out), 1);
  // Text that would widen a query as SQL matches no row. Its delete still returns 1 yet leaves the
  // one row.
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "MAC", "' OR '1'='1", &out), 0);
  EXPECT_EQ(fastcon_info_sql_table_delete(dbp(), FA_TABLE, "MAC", "' OR '1'='1"), 1);
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 1);

  host_delete_info_t del{};
  del.addr = 4;
  // snprintf with "%s" copies the text, cut to the field size.
  snprintf(del.mac, sizeof del.mac, "%s", mac);
  snprintf(del.mid, sizeof del.mid, "%s", mid);
  // The deleted-devices table also keeps these texts literally.
  ASSERT_EQ(fastcon_delete_sql_table_insert(delp(), FA_DELETE_TABLE, del), 1);
  std::vector<host_delete_info_t> dout;
  ASSERT_EQ(fastcon_delete_sql_table_select(delp(), FA_DELETE_TABLE, "DELETEMAC", mac, &dout), 1);
  EXPECT_STREQ(dout[0].mid, mid);
}

// Takes the scene, limit and deleted tables through insert, update, select and delete.
TEST_F(FastconDb, SceneLimitAndDeletedTables) {
  host_fastcon_scene_devcie_info_t s{52, 5, 300, 2, "70718"};
  ASSERT_EQ(fastcon_scene_sql_table_insert(scenep(), FA_SCENE_TABLE, s), 1);
  EXPECT_EQ(fastcon_scene_sql_table_insert(scenep(), FA_SCENE_TABLE, s), 0) << "the key is unique";
  std::vector<host_fastcon_scene_devcie_info_t> sout;
  ASSERT_EQ(fastcon_scene_sql_table_select(scenep(), FA_SCENE_TABLE, "SCENEID", 300, &sout), 1);
  EXPECT_EQ(sout[0].sceneid, 300u) << "scene ids above 255 are kept whole";
  EXPECT_EQ(sout[0].keynum, 2);
  // Updates address this row by its first field, 52.
  EXPECT_EQ(fastcon_scene_sql_table_update(scenep(), FA_SCENE_TABLE, 52, "SCENEID", 7), 1);
  EXPECT_EQ(fastcon_scene_sql_table_update(scenep(), FA_SCENE_TABLE, 52, "SCENEMID", "70724"), 1);
  ASSERT_EQ(fastcon_scene_sql_table_select(scenep(), FA_SCENE_TABLE, "SCENEMID", "70724", &sout), 1);
  EXPECT_EQ(sout[0].sceneid, 7u);
  // Deleting by SCENEADDR 5 removes the row and empties the table.
  EXPECT_EQ(fastcon_scene_sql_table_delete(scenep(), FA_SCENE_TABLE, "SCENEADDR", 5), 1);
  EXPECT_EQ(rows_in(scenep(), FA_SCENE_TABLE), 0);

  // Address 10. After the update of the low setting, the select expects both settings at 1.
  host_limit_set_info_t l{10, 1, 0};
  ASSERT_EQ(fastcon_limit_sql_table_insert(limitp(), FA_LIMIT_TABLE, l), 1);
  EXPECT_EQ(fastcon_limit_sql_table_update(limitp(), FA_LIMIT_TABLE, 10, "LOWLIMITSET", 1), 1);
  std::vector<host_limit_set_info_t> lout;
  ASSERT_EQ(fastcon_limit_sql_table_select(limitp(), FA_LIMIT_TABLE, "LIMITADDR", 10, &lout), 1);
  EXPECT_EQ(lout[0].uplimitsetting, 1);
  EXPECT_EQ(lout[0].lowlimitsetting, 1);
  EXPECT_EQ(fastcon_limit_sql_table_delete(limitp(), FA_LIMIT_TABLE, "LIMITADDR", 10), 1);
  // After the delete, a full select returns 0.
  EXPECT_EQ(fastcon_limit_sql_table_select(limitp(), FA_LIMIT_TABLE, nullptr, 0, &lout), 0);

  host_delete_info_t d{300, "aabbccddee03", "80205"};
  ASSERT_EQ(fastcon_delete_sql_table_insert(delp(), FA_DELETE_TABLE, d), 1);
  // DELETEMID updates, but ADDR is not a column of this table and is refused with 0.
  EXPECT_EQ(fastcon_delete_sql_table_update(delp(), FA_DELETE_TABLE, 300, "DELETEMID", "80601"), 1);
  EXPECT_EQ(fastcon_delete_sql_table_update(delp(), FA_DELETE_TABLE, 300, "ADDR", 1), 0);
  std::vector<host_delete_info_t> dout;
  ASSERT_EQ(fastcon_delete_sql_table_select(delp(), FA_DELETE_TABLE, "DELETEADDR", 300, &dout), 1);
  EXPECT_STREQ(dout[0].mid, "80601");
  // A null column deletes every row.
  EXPECT_EQ(fastcon_delete_sql_table_delete(delp(), FA_DELETE_TABLE, nullptr, 0), 1);
  EXPECT_EQ(rows_in(delp(), FA_DELETE_TABLE), 0);
}

// Creating all tables keeps an existing table's rows, and resetting removes all four files.
TEST_F(FastconDb, CreateKeepsExistingTablesAndResetRemovesFiles) {
  store(dev(5, "aabbccddee01", "70314"));
  EXPECT_EQ(fastcon_db_create_all(), 0);
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 1);
  // Removes every fastcon database file, checked one by one below.
  kivo_rm_kivo_info_db();
  for (const char* p : {dbp(), scenep(), limitp(), delp()}) EXPECT_FALSE(file_exists(p)) << p;
  // An operation on a missing table fails and reports it, nothing else.
  std::vector<host_fastcon_devcie_info_t> out;
  // A select against the removed database returns 0 rows.
  EXPECT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, nullptr, 0, &out), 0);
}

// A rebuild from the registry keeps only fastcon entries and drops old rows. A merge updates by
// MAC and inserts new MACs. An empty registry leaves rows, while a registry without fastcon
// entries empties the table.
TEST_F(FastconDb, RebuildFromRegistryWithMixedKinds) {
  // The fifth and sixth values come back as gid and online in the rebuilt rows.
  reg("aabbccddee01", DEV_TYPE_FASTCON, "70314", 5, 3, 1);
  reg("aabbccddee0200", DEV_TYPE_FASTCON, "70721", 6, 4, 0);
  reg("0a0b0c0d0e0f", DEV_TYPE_UDP, "70001", 7);
  reg("1a1b1c1d1e1f", DEV_TYPE_CAN, "10001", 8);
  // The row at address 40 has no registry entry.
  store(dev(40, "ffffffffff40", "70314"));  // an old row, gone after the rebuild

  fastcon_refresh_sublist();
  std::vector<host_fastcon_devcie_info_t> out;
  // Only the two fastcon entries remain, with the UDP and CAN entries and the old row gone.
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, nullptr, 0, &out), 2);
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ADDR", 6, &out), 1);
  EXPECT_STREQ(out[0].mac, "aabbccddee02") << "the MAC is cut to 12 characters";
  EXPECT_EQ(out[0].gid, 4);
  EXPECT_EQ(out[0].online, 0);
  EXPECT_STREQ(out[0].status, "0");
  EXPECT_EQ(out[0].rowid, -1);

  // Merge: an existing MAC only changes its address; a new one is inserted online.
  product_host_list_reset();
  // The same MAC at new address 9 with online 0. The merge keeps the stored online 1.
  reg("aabbccddee01", DEV_TYPE_FASTCON, "70314", 9, 3, 0);
  reg("aabbccddee03", DEV_TYPE_FASTCON, "70314", 11, 2, 0);
  // The merge updates rows and adds new ones without clearing the table.
  fastcon_single_refresh_sublist();
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "MAC", "aabbccddee01", &out), 1);
  EXPECT_EQ(out[0].addr, 9);
  EXPECT_EQ(out[0].online, 1) << "the row kept its other fields";
  ASSERT_EQ(fastcon_info_sql_table_select(dbp(), FA_TABLE, "ADDR", 11, &out), 1);
  EXPECT_EQ(out[0].online, 1);
  // Inserting a new device set the online-change flag.
  EXPECT_EQ(fastcon_state().device_online_change.load(), 1);

  // No fastcon device: an empty table; no sub-device at all: the rows stay.
  product_host_list_reset();
  reg("0a0b0c0d0e0f", DEV_TYPE_UDP, "70001", 7);
  // A registry with a sub-device but no fastcon one empties the table.
  fastcon_refresh_sublist();
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 0);
  store(dev(5, "aabbccddee01", "70314"));
  product_host_list_reset();
  // With no registry entries at all, the stored row stays.
  fastcon_refresh_sublist();
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 1);
}

// A failed merge write keeps the file and its rows, and sets the rebuild timer.
TEST_F(FastconDb, FailedMergeKeepsTheFileAndAsksForARebuild) {
  store(dev(5, "aabbccddee01", "70314"));
  // A table of another shape makes the merge's write fail.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbp(), &db), SQLITE_OK);
  // The trigger raises on every insert, so the merge's insert of a new MAC fails.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER no_insert BEFORE INSERT ON fa_table BEGIN SELECT RAISE(FAIL, 'no'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // A MAC that is not stored, so the merge must insert it.
  reg("aabbccddee09", DEV_TYPE_FASTCON, "70314", 12);
  fastcon_single_refresh_sublist();
  EXPECT_TRUE(file_exists(dbp()));
  EXPECT_EQ(rows_in(dbp(), FA_TABLE), 1);
  EXPECT_EQ(fastcon_timer_word(FT_SUBLIST_REFRESH), FT_RUN + 2) << "the full rebuild runs in 2 s";
}

}  // namespace
