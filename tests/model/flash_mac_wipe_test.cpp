// The MAC file check at start-up and the factory wipe.
#include "identity_fixture.h"

using MacFileTest = IdentityTest;
using FactoryWipeTest = IdentityTest;

TEST_F(MacFileTest, InvalidContentIsRegeneratedOnceAndThenKept) {
  const char* bad[] = {"", "aabbccddeef", "AABBCCDDEEFF1234", "garbage!garbage!", "aabbccddeeff12345",
                       "aabbccddeeff12a4", "aabbccddeeff1234\n"};
  for (const char* content : bad) {
    SCOPED_TRACE(std::string("content '") + content + "'");
    // Each case starts from a wiped board root and an empty command log, so the counts below cover
    // only this case.
    wipe_board_root();
    test_runner().clear();
    answer_interfaces();
    write_mac_file(content);
    ASSERT_EQ(kivo_flash_init(), 0);
    const std::string made = read_file_text(kivo_path(KIVO_PATH_MAC_FILE));
    EXPECT_TRUE(kivo_identity_mac_valid(made.c_str())) << made;
    // The regenerated content passes the validity check and begins with aabbccddeeff.
    EXPECT_EQ(made.substr(0, 12), "aabbccddeeff");
    // Making the file runs exactly one command.
    ASSERT_EQ(test_runner().commands().size(), 1u);

    ASSERT_EQ(kivo_flash_init(), 0);
    EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_MAC_FILE)), made);
    // The second init finds the file valid, leaves it as it is and runs nothing new; the host MAC
    // is then read from it.
    EXPECT_EQ(test_runner().commands().size(), 1u) << "a valid file is not made again";
    ASSERT_EQ(product_set_host_mac(), 0);
    EXPECT_EQ(product_get_host_mac_str(), made);
  }
}

TEST_F(MacFileTest, MissingFileIsCreatedAndParameterFileCheckedAfterIt) {
  answer_interfaces();
  ASSERT_EQ(kivo_flash_init(), 0);
  EXPECT_TRUE(kivo_identity_mac_valid(read_file_text(kivo_path(KIVO_PATH_MAC_FILE)).c_str()));
  // Init also leaves the parameter file in place once the MAC file exists.
  EXPECT_TRUE(file_exists(param_path()));
}

TEST_F(MacFileTest, ValidFileIsKeptWithoutReadingTheInterface) {
  write_mac_file(kIdentityMac);
  ASSERT_EQ(kivo_mac_file_verify(), 0);
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_MAC_FILE)), kIdentityMac);
  // A valid file is accepted without running any command.
  EXPECT_TRUE(test_runner().commands().empty());
}

TEST_F(MacFileTest, InterfaceWithoutValidMacFailsTheCheck) {
  test_runner().answer("HWaddr", 0, "00:11:22\n");
  EXPECT_EQ(kivo_mac_file_verify(), -1);
  // Output with no full MAC makes verify return -1, and no MAC file is written.
  EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_MAC_FILE)));
}

TEST_F(FactoryWipeTest, CommandsRunInOrderThenNewKeysAreMade) {
  answer_interfaces();
  write_mac_file(kIdentityMac);
  ASSERT_EQ(product_set_host_mac(), 0);
  ASSERT_EQ(kivo_info_save("randomkey", "OldRandomKey0000", 16, TYPE_STRING), 0);
  ASSERT_EQ(kivo_info_save("mqttPsw", "0123456789abcdef0123456789abcdef", 32, TYPE_STRING), 0);
  write_file(kivo_path(KIVO_PATH_DEVLIST_FILE), R"({"rooms":[],"devices":[]})");
  test_runner().clear();

  // The wipe removes the stored device list along with the other stored state.
  ASSERT_EQ(kivo_info_clear(), 0);
  EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_DEVLIST_FILE)));  // the old home's devices
  const std::string data = kivo_path(KIVO_PATH_DATA_DIR);
  const std::string conf = kivo_path(KIVO_PATH_CONF_DIR);
  const std::vector<std::string> expected = {
      "rm -r " + data + "/sqlite*",
      "rm -r " + conf + "/fastcon_*",
      "rm -r " + data + "/deviceStatus",
      "rm -r " + param_path(),
      "rm -r " + conf + "/params_file_bk*",
      "rm -r " + outside(),
      "rm -r " + conf + "/configStatus_*",
      "rm -r " + std::string(kivo_path(KIVO_PATH_RESTORE_DIR)) + "/*",
      "rm -r " + std::string(kivo_path(KIVO_PATH_BACKUP_DIR)) + "/*",
      "rm -r " + conf + "/temp/*",
      "systemctl stop mosquitto",
      "systemctl stop redis",
      "rm -r " + conf + "/host.rdb",
      "rm -r " + conf + "/appendonlydir/*",
      "rm -r " + conf + "/mosquitto.db",
      "rm -r " + std::string(kivo_path(KIVO_PATH_CONFIGS_DIR)) + "/*",
  };
  std::vector<std::string> cmds = test_runner().commands();
  // Checking the size first keeps the indexing in range; whatever comes after the expected
  // commands is checked on its own.
  ASSERT_GE(cmds.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cmds[i], expected[i]) << i;
  // Then the new secrets, installed in both brokers.
  std::vector<std::string> rest(cmds.begin() + static_cast<long>(expected.size()), cmds.end());
  // After the removals and stops come exactly three commands: one mosquitto_passwd call, then
  // restarts of mosquitto and redis.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].rfind("mosquitto_passwd -b ", 0), 0u);
  EXPECT_EQ(rest[1], "systemctl restart mosquitto");
  EXPECT_EQ(rest[2], "systemctl restart redis");

  const std::string key = member_string(param_path(), "randomkey");
  // The new random key has 16 characters, differs from the old one and matches what
  // product_get_random_key returns. mqttUser is the MAC, and the new mqttPsw is also used as
  // redisPsw.
  EXPECT_EQ(key.size(), 16u);
  EXPECT_NE(key, "OldRandomKey0000");
  EXPECT_EQ(product_get_random_key(), key);
  EXPECT_EQ(member_string(param_path(), "mqttUser"), kIdentityMac);
  EXPECT_NE(member_string(param_path(), "mqttPsw"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(member_string(param_path(), "redisPsw"), member_string(param_path(), "mqttPsw"));
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_MAC_FILE)), kIdentityMac) << "the MAC file survives";
}
