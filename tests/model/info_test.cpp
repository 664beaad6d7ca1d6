// The identity store: start-up, broker secrets, setter bounds, saved setters,
// the system-time text and the clock calibration.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "model/identity/kivo_info.h"
#include "identity_fixture.h"
#include "runtime/kivo_clock.h"
#include "support/fake_clock.h"

namespace {

// This is the built-in record passed to product_set_info. Its hid ends in "V1.100.img", and the
// start test expects "1.100" back as the hid version.
kivo_dev_info_t builtin() {
  kivo_dev_info_t r{};
  std::strcpy(r.hid, "481502093317+QMX27C6V1.100.img");
  std::strcpy(r.default_key, KIVO_DEFAULT_KEY);
  std::strcpy(r.protocol_ver, "V3.2.MF");
  std::strcpy(r.mid_str, "70503");
  std::strcpy(r.homeHostMid_str, "70502_01");
  std::strcpy(r.version, "1");
  return r;
}

// 32 lowercase hex characters, the length and alphabet that a generated password has.
constexpr const char* kPsw = "0123456789abcdef0123456789abcdef";

}  // namespace

class InfoStartTest : public IdentityTest {
 protected:
  // Answers the interface commands, writes the host MAC file, and installs two hooks. One records
  // the Gnetkey handed to the host, the other each list creation.
  void SetUp() override {
    IdentityTest::SetUp();
    answer_interfaces();
    write_mac_file(kIdentityMac);
    kivo_info_hooks_t hooks;
    hooks.host_gnetkey_set = [this](const char* k) {
      gnetkey_seen = k;
      return 0;
    };
    hooks.linking_list_create = [this](int which, uint32_t cap) {
      lists.push_back({which, cap});
      return 0;
    };
    product_info_set_hooks(hooks);
  }
  std::string gnetkey_seen = "<unset>";
  std::vector<std::pair<int, uint32_t>> lists;
};

TEST_F(InfoStartTest, FileWithEveryCredentialRunsNoBrokerCommandAndLoadsSettings) {
  // The document holds all four broker credentials plus saved settings; disport 70000 again checks
  // 16-bit narrowing.
  write_file(param_path(),
             "{\"t\":\"params\",\"randomkey\":\"Rk0123456789abcd\",\"mqttUser\":\"aabbccddeeff0042\","
             "\"mqttPsw\":\"" + std::string(kPsw) + "\",\"redisPsw\":\"" + std::string(kPsw) +
                 "\",\"Gnetkey\":\"gk123456\",\"dishost\":\"dis.example\",\"disport\":70000,\"homeId\":77,"
                 "\"active\":1,\"activation\":2,\"city\":\"Lyon\",\"domain\":\"api.example\",\"GnetID\":9,"
                 "\"homeMac\":\"1122334455660001\",\"homeKey\":\"HomeKey123456789\",\"ssid\":\"net\","
                 "\"nluinfo_flag\":1}");
  // Captured to show that the start saves nothing when every value is already present.
  const std::string before = read_file_text(param_path());
  kivo_dev_info_t rec = builtin();
  ASSERT_EQ(product_set_info(&rec), 0);

  // No broker or redis command runs, since every credential came from the file.
  EXPECT_EQ(test_runner().find("mosquitto|systemctl|redis"), -1);
  EXPECT_EQ(read_file_text(param_path()), before) << "nothing to save at a normal start";
  EXPECT_EQ(product_get_random_key(), "Rk0123456789abcd");
  EXPECT_EQ(product_get_mqttuser(), "aabbccddeeff0042");
  EXPECT_EQ(product_get_mqttpsw(), kPsw);
  EXPECT_EQ(product_get_redispsw(), kPsw);
  EXPECT_EQ(product_get_hidver(), "1.100");
  EXPECT_EQ(product_get_LwIP_ip(), "192.168.1.5");
  EXPECT_EQ(product_get_host_mac_str(), kIdentityMac);
  EXPECT_EQ(product_get_Gnetkey(), "gk123456");
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(gnetkey_seen, "gk123456");
  // The start creates three lists in this order, with capacities 100, 200 and 300.
  EXPECT_EQ(lists, (std::vector<std::pair<int, uint32_t>>{{0, 100}, {1, 200}, {2, 300}}));
  EXPECT_EQ(product_get_dis_host(), "dis.example");
  // 70000 narrowed to 16 bits gives 4464.
  EXPECT_EQ(product_get_dis_port(), 70000 & 0xFFFF);
  EXPECT_EQ(product_get_homeId(), 77);
  EXPECT_EQ(product_get_active_status(), 1);
  EXPECT_EQ(product_get_activation(), 2);
  EXPECT_EQ(product_get_city(), "Lyon");
  EXPECT_EQ(product_get_APIDomain(), "api.example");
  EXPECT_EQ(product_get_GnetID(), 9u);
  EXPECT_EQ(product_get_mac_str(), "1122334455660001");
  EXPECT_EQ(product_get_home_key(), "HomeKey123456789");
  EXPECT_EQ(product_get_ssid(), "net");
  // Six bytes are filled from the host MAC text: "aa" becomes the first byte and "ff" the sixth.
  uint8_t mac[6];
  ASSERT_EQ(product_get_host_mac(mac), 0);
  EXPECT_EQ(mac[0], 0xaa);
  EXPECT_EQ(mac[5], 0xff);
}

TEST_F(InfoStartTest, FreshStartMakesSecretsAndInstallsThemArgvStyle) {
  // Only redis.conf exists, in ETC, and there is no parameter file, so every secret has to be
  // made.
  write_file(kivo_path_join(KIVO_PATH_ETC, "/redis.conf"), "port 6379");
  kivo_dev_info_t rec = builtin();
  ASSERT_EQ(product_set_info(&rec), 0);

  const std::string key = product_get_random_key();
  const std::string psw = product_get_mqttpsw();
  // The start makes a 16-character random key and a 32-character lowercase hex password.
  EXPECT_EQ(key.size(), 16u);
  ASSERT_EQ(psw.size(), 32u);
  EXPECT_EQ(psw.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(product_get_mqttuser(), kIdentityMac);
  EXPECT_EQ(product_get_redispsw(), psw);
  const std::string passwd = kivo_path_join(KIVO_PATH_CONFIGS_DIR, "/mqtt_passwd");
  // The anchors make the pattern cover the whole command: passwd file, user and password as
  // separate arguments, with nothing else on the line.
  EXPECT_GE(test_runner().find("^mosquitto_passwd -b " + passwd + " " + kIdentityMac + " " + psw + "$"), 0);
  // Mosquitto restarts only after its password file has been written.
  EXPECT_GT(test_runner().find("^systemctl restart mosquitto$"), test_runner().find("^mosquitto_passwd"));
  EXPECT_GE(test_runner().find("^systemctl restart redis$"), 0);
  // The redis.conf copy in the configs directory is the ETC text plus a newline and a requirepass
  // line with the same password.
  EXPECT_EQ(read_file_text(kivo_path_join(KIVO_PATH_CONFIGS_DIR, "/redis.conf")),
            "port 6379\nrequirepass " + psw + "\n");
  // All four credentials are saved once the commands succeed.
  for (const char* k : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"})
    EXPECT_NE(member_string(param_path(), k), "<absent>") << k;
  EXPECT_EQ(product_get_activation(), 0);
  EXPECT_TRUE(has_member(param_path(), "activation")) << "a missing activation state is saved as 0";
  EXPECT_EQ(product_get_match_status(), 0);
}

TEST_F(InfoStartTest, FailingBrokerCommandSavesNoPassword) {
  // mosquitto_passwd exits with 1. Neither password is then saved or kept in memory, and no
  // service restarts.
  test_runner().answer("^mosquitto_passwd", 1);
  kivo_dev_info_t rec = builtin();
  ASSERT_EQ(product_set_info(&rec), 0);
  EXPECT_EQ(member_string(param_path(), "mqttPsw"), "<absent>");
  EXPECT_EQ(member_string(param_path(), "redisPsw"), "<absent>");
  EXPECT_EQ(product_get_mqttpsw(), "");
  EXPECT_EQ(test_runner().find("systemctl restart"), -1);

  // The next start tries again and succeeds.
  test_runner().clear();
  // The interface answers are given again after the runner is cleared, and the store is reset
  // before the second start.
  answer_interfaces();
  product_info_reset();
  ASSERT_EQ(product_set_info(&rec), 0);
  // The retry saves a 32-character password and uses the same one for redis.
  EXPECT_EQ(member_string(param_path(), "mqttPsw").size(), 32u);
  EXPECT_EQ(member_string(param_path(), "redisPsw"), member_string(param_path(), "mqttPsw"));
}

TEST_F(InfoStartTest, FailingBrokerRestartSavesNoPassword) {
  // A failed mosquitto restart leaves both passwords absent from the file.
  test_runner().answer("^systemctl restart mosquitto$", 1);
  kivo_dev_info_t rec = builtin();
  ASSERT_EQ(product_set_info(&rec), 0);
  EXPECT_EQ(member_string(param_path(), "mqttPsw"), "<absent>");
  EXPECT_EQ(member_string(param_path(), "redisPsw"), "<absent>");
}

TEST_F(InfoStartTest, InvalidMacFileTwiceAsksForReboot) {
  // The fake clock starts at 1000, so the start-up's waits run on it.
  kivo_clock_use_fake(1000);
  write_mac_file("aabbccddeeff004");  // 15 characters
  std::string reason;
  kivo_info_hooks_t hooks;
  hooks.reboot = [&reason](const char* why) { reason = why; };
  product_info_set_hooks(hooks);
  // The clock moves on each time the start-up waits, until it returns.
  int rc = -9;
  {
    // The pump lives only for the start call.
    ClockPump pump(100);
    kivo_dev_info_t rec = builtin();
    rc = product_set_info(&rec);
  }
  // Even after asking for a reboot, the start returns 0, and the reboot hook receives "host mac"
  // as its reason.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(reason, "host mac");
  EXPECT_TRUE(test_log().contains("host mac set fail on second times,it will reboot now!"));
}

TEST_F(InfoStartTest, NullRecordIsAnInvalidArgument) {
  // A null record returns -2, not -1, and the log names the invalid-argument code and the failed
  // check.
  EXPECT_EQ(product_set_info(nullptr), -2);
  EXPECT_TRUE(test_log().contains("<KIVO_ERR_INVALID_ARG> !(product_info)"));
}

// ---- setters -----------------------------------------------------------------

using InfoSetterTest = IdentityTest;

TEST_F(InfoSetterTest, TextsThatDoNotFitAreRefusedAndNothingSaved) {
  // Each row gives a field's longest accepted text, its setter and getter, and the parameter-file
  // key when the file is checked. Rows with a null key are checked in memory only.
  struct Row {
    const char* name;
    size_t max;
    std::function<int(const char*)> set;
    std::function<std::string()> get;
    const char* key;  // parameter-file key, or null
  };
  const Row rows[] = {
      {"home_key", 16, product_set_home_key, product_get_home_key, "homeKey"},
      {"home mac", 16, product_set_mac_str, product_get_mac_str, "homeMac"},
      {"Gnetkey", 8, product_set_Gnetkey, product_get_Gnetkey, "Gnetkey"},
      {"dishost", 32, [](const char* v) { return product_set_dis_server_info(v, 0); }, product_get_dis_host,
       "dishost"},
      {"nluhost", 32, [](const char* v) { return product_set_nlu_server_info(v, 0); }, product_get_nlu_host,
       "nluhost"},
      {"tcphost", 31, [](const char* v) { return product_set_tcp_server_info(v, 1); }, product_get_tcp_host,
       nullptr},
      {"dathost", 31, [](const char* v) { return product_set_dat_server_info(v, 1); }, product_get_dat_host,
       nullptr},
      {"mid_str", 7, product_set_mid_str, product_get_mid_str, nullptr},
      {"province", 63, product_set_province, product_get_province, "province"},
      {"city", 63, product_set_city, product_get_city, "city"},
      {"domain", 63, product_set_APIDomain, product_get_APIDomain, "domain"},
      {"lng", 63, product_set_lng, product_get_lng, "lng"},
      {"lat", 63, product_set_lat, product_get_lat, "lat"},
      {"orderID", 63, product_set_orderID, product_get_orderID, "orderID"},
      {"ssid", 127, product_set_ssid, product_get_ssid, "ssid"},
      {"wifiPsw", 127, product_set_wifiPsw, product_get_wifiPsw, "wifiPsw"},
      {"backup time", 127, product_set_cloud_backup_timer, product_get_cloud_backup_time, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // fits is exactly max characters and too_long one more, made of 'y' so that any partial write
    // would show as a different value.
    const std::string fits(r.max, 'x');
    const std::string too_long(r.max + 1, 'y');
    ASSERT_EQ(r.set(fits.c_str()), 0);
    EXPECT_EQ(r.get(), fits);
    if (r.key) {
      EXPECT_EQ(member_string(param_path(), r.key), fits);
    }
    // A refused text changes neither memory nor the file.
    EXPECT_EQ(r.set(too_long.c_str()), -1);
    EXPECT_EQ(r.get(), fits);
    if (r.key) {
      EXPECT_EQ(member_string(param_path(), r.key), fits);
    }
    const std::string shorter = "ab";
    // After a full-length value, the getter must return just "ab", with no tail of the old 'x'
    // text left behind.
    ASSERT_EQ(r.set(shorter.c_str()), 0);
    EXPECT_EQ(r.get(), shorter) << "shorter value replaces the whole field";
  }
}

TEST_F(InfoSetterTest, EqualValueWritesNothingAndEmptyKeyIsRefused) {
  kivo_clock_use_fake(1000);
  // Empty and null home keys are refused before anything is saved, so the file is never created.
  EXPECT_EQ(product_set_home_key(""), -1);
  EXPECT_EQ(product_set_home_key(nullptr), -1);
  EXPECT_FALSE(file_exists(param_path()));
  ASSERT_EQ(product_set_home_key("HomeKey123456789"), 0);
  const std::string saved = read_file_text(param_path());
  // Ten seconds later, equal values must leave the file text identical, including its "ts".
  kivo_clock_advance_ms(10000);
  ASSERT_EQ(product_set_home_key("HomeKey123456789"), 0);
  ASSERT_EQ(product_set_homeId(0), 0);  // zero is the held value
  EXPECT_EQ(read_file_text(param_path()), saved);
  // A changed number is saved.
  ASSERT_EQ(product_set_homeId(5), 0);
  kivo_cjson_ptr doc = parse(param_path());
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "homeId")->valueint, 5);
}

TEST_F(InfoSetterTest, ActivationRangeAndPersistFlag) {
  // 3 and -1 are refused; activation stays 0 and nothing is saved.
  EXPECT_EQ(product_set_activation(3, 1), -1);
  EXPECT_EQ(product_set_activation(-1, 1), -1);
  EXPECT_EQ(product_get_activation(), 0);
  EXPECT_FALSE(has_member(param_path(), "activation"));
  // A second argument of 0 changes memory only; 1 also saves "activation".
  ASSERT_EQ(product_set_activation(1, 0), 0);
  EXPECT_EQ(product_get_activation(), 1);
  EXPECT_FALSE(has_member(param_path(), "activation"));
  ASSERT_EQ(product_set_activation(1, 1), 0);
  EXPECT_TRUE(has_member(param_path(), "activation"));
}

TEST_F(InfoSetterTest, NluInfoIsKeptOnceReceived) {
  // The first NLU info is taken and saved together with "nluinfo_flag" 1. The tab in the searched
  // text follows cJSON's formatted print.
  ASSERT_EQ(product_set_nlu_server_info("nlu.example", 9000), 0);
  EXPECT_EQ(product_get_nlu_host(), "nlu.example");
  EXPECT_EQ(product_get_nlu_port(), 9000);
  const std::string saved = read_file_text(param_path());
  EXPECT_NE(saved.find("\"nluinfo_flag\":\t1"), std::string::npos);
  // Later calls, null or not, return 0 but change neither the file nor the host.
  ASSERT_EQ(product_set_nlu_server_info(nullptr, 0), 0);
  ASSERT_EQ(product_set_nlu_server_info("other", 0), 0);
  EXPECT_EQ(read_file_text(param_path()), saved);
  EXPECT_EQ(product_get_nlu_host(), "nlu.example");
  EXPECT_TRUE(test_log().contains("nluinfo has been gotten from dis server"));
}

// A thread waiting for the match (the network monitor of an unmatched host)
// sleeps through its bound when nothing happens and returns as soon as the
// host is matched.
TEST_F(InfoSetterTest, WaitForTheMatchEndsWhenMatchedOrAtItsBound) {
  ASSERT_EQ(product_set_match_status(0), 0);
  kivo_clock_use_fake(1700000000);
  std::atomic<int> result{-1};
  // The waiter blocks on the fake clock. The test goes on only when clock_waiters(1) reports a
  // waiter, so the clock is advanced after the thread is waiting.
  std::thread waiter([&] { result.store(product_wait_matched(60000) ? 1 : 0); });
  ASSERT_TRUE(clock_waiters(1));
  // Advancing exactly the 60000 ms bound ends the wait with false.
  kivo_clock_advance_ms(60000);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  result.store(-1);
  std::thread again([&] { result.store(product_wait_matched(60000) ? 1 : 0); });
  ASSERT_TRUE(clock_waiters(1));
  // Setting the match wakes the second waiter before its bound, so it returns true.
  ASSERT_EQ(product_set_match_status(1), 0);
  again.join();
  EXPECT_EQ(result.load(), 1);
  // The real clock is restored so the fake one is not left in use.
  kivo_clock_use_real();
}

TEST_F(InfoSetterTest, NumbersAndRestartTime) {
  // mid is kept as hex text: 70503 is 0x11367, so mid_str reads "11367".
  ASSERT_EQ(product_set_mid(70503), 0);
  EXPECT_EQ(product_get_mid_str(), "11367");
  EXPECT_EQ(product_set_mid(0xFFFFFFFFu), -1) << "eight hex digits do not fit mid_str";
  EXPECT_EQ(product_get_mid(), 70503u);
  // The protocol version 0x32 is also written in hex, giving "32".
  ASSERT_EQ(product_set_dev_protocol_ver(0x32), 0);
  EXPECT_EQ(product_get_protocol_ver(), "32");
  const uint8_t b[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  // Six bytes become twelve lowercase hex characters with no separators.
  ASSERT_EQ(product_set_bssid_str(b), 0);
  EXPECT_EQ(product_get_bssid_str(), "deadbeef0001");

  // After reset the defaults are a restart interval of 90, a restore download of 3, and "month"
  // reading 1.
  EXPECT_EQ(product_get_restart_interval(), 90);
  EXPECT_EQ(product_get_restore_download(), 3);
  ASSERT_EQ(product_set_restart_time("hour", 4), 0);
  EXPECT_EQ(product_get_restart_time_info("hour"), 4);
  EXPECT_EQ(product_get_restart_time_info("month"), 1);
  // An unknown key such as "year" still gets 0 from the setter but is only logged; reading it back
  // gives -1.
  EXPECT_EQ(product_set_restart_time("year", 4), 0);
  EXPECT_TRUE(test_log().contains("key_string is error type -->year"));
  EXPECT_EQ(product_get_restart_time_info("year"), -1);
  // A null key gives -1 from both the setter and the getter.
  EXPECT_EQ(product_set_restart_time(nullptr, 4), -1);
  EXPECT_EQ(product_get_restart_time_info(nullptr), -1);
}

// ---- time ----------------------------------------------------------------------

class SysTimeTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // With TZ set to UTC, the local times in commands and in product_get_systime match the texts
    // in the tables.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(SysTimeTest, ValidTextsSetTheClock) {
  // Each row holds a text, a zone offset in hours, and the text that must reach timedatectl, which
  // is the input shifted by tz hours. 20:00 with 8 becomes 04:00 the next day; 01:00 on 1 March
  // 2024 with -2 becomes 23:00 on 29 February.
  struct Row {
    const char* text;
    int tz;
    const char* set;
  } rows[] = {
      {"2024-02-29 12:34:56", 0, "2024-02-29 12:34:56"},
      {"2024-01-01 20:00:00", 8, "2024-01-02 04:00:00"},
      {"2024-03-01 01:00:00", -2, "2024-02-29 23:00:00"},
      {"1999-12-31 23:59:59", 0, "1999-12-31 23:59:59"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    test_runner().clear();
    // The status answer shows the same local time as the set command; a different time counts as a
    // failed set.
    test_runner().answer("^timedatectl status$", 0,
                         std::string("      Local time: Thu ") + r.set + " UTC\n  Universal time: x\n");
    std::string text = r.text;
    EXPECT_EQ(product_set_systime(text.c_str(), r.tz), 0);
    EXPECT_EQ(text, r.text) << "the caller's text is not written";
    std::vector<std::string> cmds = test_runner().commands();
    // Exactly four commands run: NTP off, set the time, read the status, NTP on again.
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "timedatectl set-ntp false");
    EXPECT_EQ(cmds[1], std::string("timedatectl set-time ") + r.set);
    EXPECT_EQ(cmds[2], "timedatectl status");
    EXPECT_EQ(cmds[3], "timedatectl set-ntp true");
  }
}

TEST_F(SysTimeTest, ClockThatDidNotTakeTheTimeFails) {
  // A status showing another time gives -1 and is logged with the time it read, and NTP is still
  // switched back on.
  test_runner().answer("^timedatectl status$", 0, "      Local time: Thu 2020-01-01 00:00:00 UTC\n");
  EXPECT_EQ(product_set_systime("2024-05-05 05:05:05", 0), -1);
  EXPECT_TRUE(test_log().contains("RTC time set fail! time:2020-01-01 00:00:00"));
  EXPECT_EQ(test_runner().commands().back(), "timedatectl set-ntp true");
  test_runner().clear();
  // A status command that exits with 1 gives -1 as well.
  test_runner().answer("^timedatectl status$", 1, "");
  EXPECT_EQ(product_set_systime("2024-05-05 05:05:05", 0), -1);
  EXPECT_TRUE(test_log().contains("f_timestatus file popen is fail!"));
}

TEST_F(SysTimeTest, InvalidTextsRunNoCommand) {
  // Each row breaks one rule: missing parts, one-digit fields, a date that does not exist, an
  // hour, minute or second out of range, a wrong separator or sign, extra spaces, shell text after
  // a valid time, non-digits, or zone offsets of 15 and -13.
  struct Row {
    const char* text;
    int tz;
  } rows[] = {
      {"", 0},
      {"2024-01-01", 0},
      {"2024-1-1 1:1:1", 0},
      {"2024-01-01 00:00", 0},
      {"2023-02-29 00:00:00", 0},
      {"2024-04-31 00:00:00", 0},
      {"2024-13-01 00:00:00", 0},
      {"2024-00-10 00:00:00", 0},
      {"2024-01-00 00:00:00", 0},
      {"2024-01-01 24:00:00", 0},
      {"2024-01-01 00:60:00", 0},
      {"2024-01-01 00:00:60", 0},
      {"2024-01-01T00:00:00", 0},
      {"+024-01-01 00:00:00", 0},
      {" 2024-01-01 00:00:0", 0},
      {"2024-01-01 00:00:00 ", 0},
      {"2024-01-01 00:00:00\"; reboot", 0},
      {"abcd-ef-gh ij:kl:mn", 0},
      {"2024-01-01 00:00:00", 15},
      {"2024-01-01 00:00:00", -13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(product_set_systime(r.text, r.tz), -1);
  }
  // A null text gives -2, unlike the -1 for a bad one, and none of the rows ran any command.
  EXPECT_EQ(product_set_systime(nullptr, 0), -2);
  EXPECT_TRUE(test_runner().commands().empty());
}

TEST_F(SysTimeTest, CalibrationStates) {
  int refreshed = 0;
  kivo_info_hooks_t hooks;
  hooks.timers_refresh_all = [&refreshed] { ++refreshed; };
  product_info_set_hooks(hooks);

  // While calibration is 1, calibrating returns -1 at once, keeps the state and runs nothing.
  ASSERT_EQ(product_set_time_calibration(1), 0);
  EXPECT_EQ(product_systime_calibrate(0, "2024-01-01 00:00:00"), -1);
  EXPECT_EQ(product_get_time_calibration(), 1);
  EXPECT_TRUE(test_runner().commands().empty());

  ASSERT_EQ(product_set_time_calibration(0), 0);
  // With state 0, a null or bad text or the unknown mode 7 fails. Mode 1 runs ntpdate, whose
  // output here has no offset, so it fails too and no timer is refreshed.
  EXPECT_EQ(product_systime_calibrate(0, nullptr), -1);
  EXPECT_EQ(product_systime_calibrate(0, "bad"), -1);
  EXPECT_EQ(product_systime_calibrate(7, "2024-01-01 00:00:00"), -1);
  test_runner().answer("^ntpdate", 0, "no server suitable\n");
  EXPECT_EQ(product_systime_calibrate(1, nullptr), -1);
  EXPECT_EQ(product_get_time_calibration(), 0);
  EXPECT_EQ(refreshed, 0);

  // Mode 0 with a valid text and a matching status succeeds: calibration becomes 2 and the timers
  // are refreshed once.
  test_runner().answer("^timedatectl status$", 0, "      Local time: Mon 2024-01-01 00:00:00 UTC\n");
  ASSERT_EQ(product_systime_calibrate(0, "2024-01-01 00:00:00"), 0);
  EXPECT_EQ(product_get_time_calibration(), 2);
  EXPECT_EQ(refreshed, 1);
  test_runner().clear();
  // Once the state is 2, mode 1 returns 0 without running a command or refreshing again.
  EXPECT_EQ(product_systime_calibrate(1, nullptr), 0);
  EXPECT_TRUE(test_runner().commands().empty());
  EXPECT_EQ(refreshed, 1);
}

TEST_F(SysTimeTest, AutomaticSyncLooksForOffset) {
  // ntpdate output that reports an offset counts as a successful sync.
  test_runner().answer("^ntpdate", 0, "server 1.2.3.4, stratum 2, offset 0.001 sec\n");
  EXPECT_EQ(product_synctime_autoSync(), 0);
  test_runner().clear();
  // With the runner cleared, that answer is gone, so the sync returns -1 and logs a read failure.
  EXPECT_EQ(product_synctime_autoSync(), -1);
  EXPECT_TRUE(test_log().contains("read failed!"));
}

TEST_F(SysTimeTest, SystimeFollowsTheClock) {
  // 86400 + 3661 seconds is one day plus 1 h 1 min 1 s, so in UTC the text is 1970-01-02 01:01:01.
  kivo_clock_use_fake(86400 + 3661);
  EXPECT_EQ(product_get_systime(), "1970-01-02 01:01:01");
}
