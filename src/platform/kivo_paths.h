// Every fixed path of the board, formed from one board root.
//
// On the board the environment variable KIVO_BOARD_ROOT is unset and the paths
// are used exactly as listed. In the board-in-a-box and in tests it names a
// directory that stands for "/", so nothing outside it is ever touched.
// The root is read once, at the first use; tests may set it explicitly before
// any path is taken. Literal board paths appear only in kivo_paths.cpp.
#pragma once

#include <string>

enum kivo_path_id_t {
  KIVO_PATH_DATA_DIR,           // /data/hestora
  KIVO_PATH_CONF_DIR,           // /data/hestora/data
  KIVO_PATH_PARAM_FILE,         // /data/hestora/data/kivo_params.json
  KIVO_PATH_PARAM_OUTSIDE_COPY, // /usr/local/etc/kivo_params_bk.json
  KIVO_PATH_USR_LOCAL_ETC,      // /usr/local/etc
  KIVO_PATH_MAC_FILE,           // /data/hestora/data/MACFile.config
  KIVO_PATH_485_CONFIG,         // /data/hestora/data/485Com.config
  KIVO_PATH_MID_CONFIG,         // /data/hestora/data/mid_config.json
  KIVO_PATH_SO_CONFIG,          // /data/hestora/data/so_config.json
  KIVO_PATH_DEVLIST_FILE,       // /data/hestora/data/kivo_devlist.json
  KIVO_PATH_LIB_DIR,            // /data/hestora/data/lib/
  KIVO_PATH_SO_TEMP_DIR,        // /data/hestora/data/so_file/temp
  KIVO_PATH_ERROR_LOG,          // /data/hestora/data/error.log
  KIVO_PATH_SYSTEM_OPER_LOG,    // /data/hestora/data/system_oper.log
  KIVO_PATH_TEST_CONFIG,        // /data/hestora/data/test.config
  KIVO_PATH_CONFIG_BUFFER,      // /data/hestora/data/config_buffer
  KIVO_PATH_FASTCON_DB,         // /data/hestora/data/fastcon_info.db
  KIVO_PATH_FASTCON_SCENE_DB,   // /data/hestora/data/fastcon_scene_info.db
  KIVO_PATH_FASTCON_LIMIT_DB,   // /data/hestora/data/fastcon_limit_set_info.db
  KIVO_PATH_FASTCON_DELETE_DB,  // /data/hestora/data/fastcon_delete_info.db
  KIVO_PATH_REDIS_AOF_MANIFEST, // /data/hestora/data/appendonlydir/host.aof.manifest
  KIVO_PATH_CONFIGS_DIR,        // /data/hestora/configs
  KIVO_PATH_LOGS_DIR,           // /data/hestora/logs/
  KIVO_PATH_TOP_LOG,            // /data/hestora/logs/top.log
  KIVO_PATH_IPCS_LOG,           // /data/hestora/logs/ipcs.log
  KIVO_PATH_PANEL_LOGLEVEL,     // /data/hestora/loglevel.config
  KIVO_PATH_FASTCON_LOGLEVEL,   // /home/root/moduletest/fastconlog.config
  KIVO_PATH_SOFT_WDT,           // /data/hestora/SoftWDT/kivo_hc_orbel.hb
  KIVO_PATH_UIMAGE_NEW,         // /data/hestora/uImage
  KIVO_PATH_UIMAGE_DIR,         // /run/media/mmcblk1p1/
  KIVO_PATH_UIMAGE_INSTALLED,   // /run/media/mmcblk1p1/uImage
  KIVO_PATH_COMPRESS_DIR,       // /data/hestora/compress
  KIVO_PATH_OTA_INSTALLER,      // /data/hestora/kivo_hc_ota
  KIVO_PATH_OTA_LOCK,           // /run/ota.lock
  KIVO_PATH_OTA_PACKAGE,        // /data/hestora/compress/481502093317+QMX27C6.tar.gz
  KIVO_PATH_OTA_PACKAGE_MD5,    // /data/hestora/compress/481502093317+QMX27C6.tar.gz.md5
  KIVO_PATH_OTA_HEADER,         // /data/hestora/compress/header
  KIVO_PATH_OTA_DOWNLOAD_ERROR, // /data/hestora/compress/download_error
  KIVO_PATH_OTA_SERVICE_CONFIG, // /data/hestora/data/ota_service.json (version service addresses)
  KIVO_PATH_SELECT_SOCK,        // /data/hestora/select.sock
  KIVO_PATH_HOST_LUA,           // /data/hestora/host.lua
  KIVO_PATH_HOME_ROOT,          // /home/root
  KIVO_PATH_BACKUP_DIR,         // /home/root/backup
  KIVO_PATH_RESTORE_DIR,        // /home/root/restore
  KIVO_PATH_QUEUE_KEY,          // /tmp/queue
  KIVO_PATH_ETC,                // /etc
  KIVO_PATH_TTY_FASTCON,        // /dev/ttyS5
  KIVO_PATH_TTY_BLE,            // /dev/ttyS7
  KIVO_PATH_KEY_INPUT,          // /dev/input/event0
  KIVO_PATH_LED_BRIGHTNESS,     // /sys/class/leds/led0/brightness
  KIVO_PATH_SD_CARD_DEV,        // /dev/mmcblk0p1
  KIVO_PATH_WPA_CONF,           // /etc/wpa_supplicant.conf
  KIVO_PATH_ETH0_CARRIER,       // /sys/class/net/eth0/carrier
  KIVO_PATH_CA_FILE,            // /etc/ssl/certs/ca-certificates.crt (trusted for HTTPS)
  KIVO_PATH_BLE_KEY_DIR,        // /tmp (the Bluetooth key store file)
  KIVO_PATH_COUNT
};

// The rooted path. The returned text lives for the whole process.
const char* kivo_path(kivo_path_id_t id);
// The rooted path followed by `suffix` (for files inside a listed directory).
std::string kivo_path_join(kivo_path_id_t id, const std::string& suffix);
// The board path as listed, without the root (for messages that quote it).
const char* kivo_path_board(kivo_path_id_t id);
// The root in force ("" on the board).
const std::string& kivo_board_root();
// Replaces the root; only for test set-up, before other threads take paths.
void kivo_board_root_set(const std::string& root);
