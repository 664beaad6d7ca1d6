// The fastcon device database: four SQLite files, one table each.
//
//   fastcon_info.db            "fa_table"            the radio devices
//   fastcon_scene_info.db      "fa_scene_table"      scene bindings of panel keys
//   fastcon_limit_set_info.db  "fa_limit_set_table"  curtain travel limits
//   fastcon_delete_info.db     "fa_delete_table"     deleted devices still talking
//
// Every operation opens its file, runs one statement (or a query and a
// statement), closes the file and returns; nothing stays open. Values are
// bound as statement parameters, never pasted into the SQL text; column names
// come only from the fixed lists below ("param error" otherwise).
//
// Results: create/insert/update/delete return 1 on success and 0 on failure;
// selects return the number of rows read (0 when none or on error) and fill
// `out` with the records. Operations on "fa_table" hold one lock, operations on
// the other three tables share a second one, from open to close. Callers pass
// the file path (kivo_path(KIVO_PATH_FASTCON_*)) and the table name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* FA_TABLE = "fa_table";
inline constexpr const char* FA_SCENE_TABLE = "fa_scene_table";
inline constexpr const char* FA_LIMIT_TABLE = "fa_limit_set_table";
inline constexpr const char* FA_DELETE_TABLE = "fa_delete_table";

// One radio device. `status` is cut to 99 characters when read.
typedef struct host_fastcon_devcie_info {
  int addr;        // device address, 0..511
  char mac[13];    // 12 hex digits
  uint8_t gid;     // group id = room id
  char mid[9];     // 5-digit model code
  uint8_t online;  // 1 online, 0 offline
  char status[100];
  int rowid;       // motion-sensor countdown in minutes, -1 none
} host_fastcon_devcie_info_t;

// One panel key bound to a scene; `addrkeynum` = address x 10 + key (from 0).
typedef struct host_fastcon_scene_devcie_info {
  uint16_t addrkeynum;
  uint16_t addr;
  uint32_t sceneid;  // scene ids reach 65535: kept whole
  uint8_t keynum;
  char mid[9];
} host_fastcon_scene_devcie_info_t;

typedef struct host_limit_set_info {
  uint16_t addr;
  uint8_t uplimitsetting;
  uint8_t lowlimitsetting;
} host_limit_set_info_t;

typedef struct host_delete_info {
  uint16_t addr;
  char mac[13];
  char mid[9];
} host_delete_info_t;

// ---- device table ("ADDR","MAC","GID","MID","ONLINE","STATUS","ROWID") ----
int fastcon_info_sql_table_create(const char* db, const char* table);
int fastcon_info_sql_table_insert(const char* db, const char* table, const host_fastcon_devcie_info_t& rec);
// Sets "ADDR" of the row with the record's MAC, or inserts the record.
int fastcon_info_sql_table_single_update(const char* db, const char* table, const host_fastcon_devcie_info_t& rec);
// Sets `param` of the rows with "ADDR" = addr: numbers for "ADDR" (16 bits),
// "GID", "ONLINE" (8 bits) and "ROWID"; text for "MAC", "MID", "STATUS".
int fastcon_info_sql_table_update(const char* db, const char* table, int addr, const char* param, int value);
int fastcon_info_sql_table_update(const char* db, const char* table, int addr, const char* param, const char* value);
// Null `param`: every row. Numbers: "ADDR", "ONLINE", "ROWID"; text: "MAC", "MID", "STATUS".
int fastcon_info_sql_table_select(const char* db, const char* table, const char* param, int value,
                                  std::vector<host_fastcon_devcie_info_t>* out);
int fastcon_info_sql_table_select(const char* db, const char* table, const char* param, const char* value,
                                  std::vector<host_fastcon_devcie_info_t>* out);
// Null `param`: every row; "ADDR" (number) or "MAC" (text).
int fastcon_info_sql_table_delete(const char* db, const char* table, const char* param, int value);
int fastcon_info_sql_table_delete(const char* db, const char* table, const char* param, const char* value);

// ---- scene table ("ADDRKEYNUM" key,"SCENEADDR","SCENEID","KEYNUM","SCENEMID") ----
int fastcon_scene_sql_table_create(const char* db, const char* table);
int fastcon_scene_sql_table_insert(const char* db, const char* table, const host_fastcon_scene_devcie_info_t& rec);
int fastcon_scene_sql_table_update(const char* db, const char* table, int addrkeynum, const char* param, int value);
int fastcon_scene_sql_table_update(const char* db, const char* table, int addrkeynum, const char* param,
                                   const char* value);
int fastcon_scene_sql_table_select(const char* db, const char* table, const char* param, int value,
                                   std::vector<host_fastcon_scene_devcie_info_t>* out);
int fastcon_scene_sql_table_select(const char* db, const char* table, const char* param, const char* value,
                                   std::vector<host_fastcon_scene_devcie_info_t>* out);
// Null `param`: every row; "SCENEADDR".
int fastcon_scene_sql_table_delete(const char* db, const char* table, const char* param, int value);

// ---- limit table ("LIMITADDR" key,"UPLIMITSET","LOWLIMITSET") ----
int fastcon_limit_sql_table_create(const char* db, const char* table);
int fastcon_limit_sql_table_insert(const char* db, const char* table, const host_limit_set_info_t& rec);
int fastcon_limit_sql_table_update(const char* db, const char* table, int addr, const char* param, int value);
int fastcon_limit_sql_table_select(const char* db, const char* table, const char* param, int value,
                                   std::vector<host_limit_set_info_t>* out);
int fastcon_limit_sql_table_delete(const char* db, const char* table, const char* param, int value);

// ---- deleted-device table ("DELETEADDR" key,"DELETEMAC","DELETEMID") ----
int fastcon_delete_sql_table_create(const char* db, const char* table);
int fastcon_delete_sql_table_insert(const char* db, const char* table, const host_delete_info_t& rec);
int fastcon_delete_sql_table_update(const char* db, const char* table, int addr, const char* param, int value);
int fastcon_delete_sql_table_update(const char* db, const char* table, int addr, const char* param,
                                    const char* value);
int fastcon_delete_sql_table_select(const char* db, const char* table, const char* param, int value,
                                    std::vector<host_delete_info_t>* out);
int fastcon_delete_sql_table_select(const char* db, const char* table, const char* param, const char* value,
                                    std::vector<host_delete_info_t>* out);
int fastcon_delete_sql_table_delete(const char* db, const char* table, const char* param, int value);

// ---- whole-database operations ----
// Creates the four tables (device, scene, limit, deleted) in their files; an
// existing table is left as it is. 0, or -1 when one could not be created.
int fastcon_db_create_all();
// Empties the four tables and removes the four files.
void kivo_rm_kivo_info_db();
// Convenience readers of the device table (every row / the rows of one
// address / of one MAC).
std::vector<host_fastcon_devcie_info_t> fastcon_db_devices();
std::vector<host_fastcon_devcie_info_t> fastcon_db_device_by_addr(int addr);
std::vector<host_fastcon_devcie_info_t> fastcon_db_device_by_mac(const char* mac);
// Sets "ONLINE" of `addr`. 1 or 0.
int fastcon_db_set_online(int addr, int online);
