// The Wi-Fi manager against a played supplicant: the argument vectors of a
// connect (hostile SSIDs and passphrases never reach a shell), networks
// removed before new ones are added, starting and stopping the supplicant,
// and the reading of its status and scan answers.
#include <gtest/gtest.h>

#include <memory>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "support/fake_clock.h"
#include "support/fake_supplicant.h"
#include "support/test_env.h"
#include "wifi/kivo_wifi_internal.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

using Args = std::vector<std::string>;

// Each test puts a FakeSupplicant in as the command runner and puts the previous runner back in
// TearDown; the manager's state is reset and the clock faked.
class WifiManager : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_ = std::make_shared<FakeSupplicant>();
    // Installing a runner returns the one it replaced, which TearDown restores.
    previous_ = kivo_runner_install(sup_);
    kivo_wifi_reset_for_test();
    kivo_clock_use_fake(1700000000);
  }
  void TearDown() override { kivo_runner_install(previous_); }

  // The client calls that configure networks (not the status queries).
  std::vector<Args> config_calls() const {
    std::vector<Args> out;
    // Status queries are left out because their number varies; this assumes every recorded call
    // has at least one argument.
    for (const Args& a : sup_->wpa_cli_calls())
      if (a[0] != "status") out.push_back(a);
    return out;
  }

  std::shared_ptr<FakeSupplicant> sup_;
  std::shared_ptr<kivo_command_runner_t> previous_;
};

TEST_F(WifiManager, HostileCredentialsTravelAsSingleArgumentsWithTheSsidInHex) {
  sup_->set_running(true);
  // The SSID and passphrase hold quotes, semicolons, command substitution and backticks.
  const std::string ssid = "x'; reboot; echo \"$(id)";
  const std::string psw = "p@ss word'$(rm -rf /)`id`";
  ASSERT_EQ(wifi_connect(ssid.c_str(), psw.c_str()), 0);
  // The expected sequence: the SSID goes as hex and the passphrase as one quoted argument,
  // key_mgmt takes two separate values, and every set uses network id 0, returned by add_network.
  const std::vector<Args> want = {
      {"add_network"},
      {"set_network", "0", "ssid", wifi_hex(ssid)},
      {"set_network", "0", "psk", "\"" + psw + "\""},
      {"set_network", "0", "key_mgmt", "WPA-PSK", "SAE"},
      {"set_network", "0", "ieee80211w", "1"},
      {"enable_network", "0"},
  };
  EXPECT_EQ(config_calls(), want);
  // Worked example: 'x' is 0x78 and the apostrophe is 0x27, so "x'" becomes "7827".
  EXPECT_EQ(wifi_hex("x'"), "7827");
  // No command line holds the SSID's text, because it only travels hex-encoded.
  for (const std::string& c : sup_->commands()) {
    EXPECT_EQ(c.find("reboot;"), std::string::npos) << "outside text in a command line: " << c;
  }
  EXPECT_EQ(sup_->count("/bin/sh"), 0);
  EXPECT_FALSE(test_log().contains("rm -rf")) << "the passphrase reached the log";
  // A successful connect leaves the status at connecting, not connected.
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_CONNECTTING);
  // Only the protected profile: no open network with the same name.
  EXPECT_EQ(sup_->networks().size(), 1u);
}

TEST_F(WifiManager, CredentialsTheSupplicantCannotTakeAreRefusedBeforeAnyCommand) {
  sup_->set_running(true);
  const std::string hex64(64, 'a');
  // The cases show the limits: passphrases of 8 to 63 printable ASCII characters without quotes or
  // line breaks, or 64 hex digits; SSIDs of 1 to 32 bytes, with 33 refused and 32 accepted.
  struct Case {
    std::string ssid, psw;
    int rc;
  } cases[] = {
      {"Home", "short12", -2},                   // 7 characters
      {"Home", std::string(64, 'z'), -2},        // 64 characters, not hex
      {"Home", std::string(65, 'a'), -2},        // too long
      {"Home", "with\"quote", -2},
      {"Home", "line\nbreak1", -2},
      {"Home", "caf\xc3\xa9-latte", -2},         // not ASCII
      {"", "goodpassword", -2},
      {std::string(33, 's'), "goodpassword", -2},
      {std::string(32, 's'), "goodpassword", 0},
  };
  for (const Case& c : cases) {
    sup_->clear_commands();
    EXPECT_EQ(wifi_connect(c.ssid.c_str(), c.psw.c_str()), c.rc) << c.psw;
    if (c.rc == -2) {
      // A refused credential runs no command at all, not even a status query.
      EXPECT_TRUE(sup_->commands().empty()) << c.psw;
    }
  }
  // A null SSID is refused the same way as an empty one.
  EXPECT_EQ(wifi_connect(nullptr, "goodpassword"), -2);
}

TEST_F(WifiManager, RawKeyAndOpenNetworkProfiles) {
  sup_->set_running(true);
  // Sixty-four hex digits are taken as a raw key: stored without quotes, with key_mgmt WPA-PSK
  // only.
  const std::string key(64, 'b');
  ASSERT_EQ(wifi_connect("Home", key.c_str()), 0);
  auto nets = sup_->networks();
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets.begin()->second.fields["psk"], key);
  EXPECT_EQ(nets.begin()->second.fields["key_mgmt"], "WPA-PSK");
  EXPECT_FALSE(test_log().contains(key.substr(0, 8))) << "the raw key reached the log";

  // An empty passphrase makes an open profile, with key_mgmt NONE and no psk, and the earlier
  // network is removed first.
  ASSERT_EQ(wifi_connect("Cafe", ""), 0);
  nets = sup_->networks();
  ASSERT_EQ(nets.size(), 1u) << "the earlier network was not removed";
  EXPECT_EQ(nets.begin()->second.fields["key_mgmt"], "NONE");
  EXPECT_EQ(nets.begin()->second.fields.count("psk"), 0u);
  EXPECT_TRUE(nets.begin()->second.enabled);
}

TEST_F(WifiManager, NetworksOfTheLastConnectAreRemovedBeforeNewOnesAreAdded) {
  sup_->set_running(true);
  ASSERT_EQ(wifi_connect("First", "password-one"), 0);
  sup_->clear_commands();
  ASSERT_EQ(wifi_connect("Second", "password-two"), 0);
  const std::vector<Args> calls = config_calls();
  ASSERT_GE(calls.size(), 2u);
  // The first connect's network 0 is removed before the new one is added.
  EXPECT_EQ(calls[0], (Args{"remove_network", "0"}));
  EXPECT_EQ(calls[1], (Args{"add_network"}));
  const auto nets = sup_->networks();
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets.begin()->second.fields.at("ssid"), wifi_hex("Second"));

  // The same credentials again (the monitor's retry) only re-enable the network.
  sup_->clear_commands();
  ASSERT_EQ(wifi_connect("Second", "password-two"), 0);
  // The network added by the second connect has id 1, so only "enable_network 1" is issued.
  EXPECT_EQ(config_calls(), (std::vector<Args>{{"enable_network", "1"}}));

  // A supplicant that restarted holds none of those ids: nothing is removed.
  sup_->set_running(true);
  sup_->clear_commands();
  ASSERT_EQ(wifi_connect("Second", "password-two"), 0);
  // The first configuring call is add_network, not a remove.
  EXPECT_EQ(config_calls().front(), (Args{"add_network"}));
  EXPECT_EQ(sup_->networks().size(), 1u);
}

TEST_F(WifiManager, AFailedStepStopsTheConnectAndItsNetworkIsRemovedNextTime) {
  sup_->set_running(true);
  // Only enable_network fails, so add_network and the set_network calls succeed before the connect
  // gives up.
  sup_->fail_wpa_cli("enable_network");
  EXPECT_EQ(wifi_connect("Home", "password-one"), -1);
  EXPECT_TRUE(test_log().contains("enable_network 0 command  execution failed!"));
  // A failed connect does not leave the status at connecting.
  EXPECT_NE(kivo_wifi_status_get(), WIFI_CONNECTTING);

  // Same credentials: the half-configured network is not trusted, it is replaced.
  sup_->clear_commands();
  // Even with the link reported COMPLETED, the same credentials do not reuse network 0; it is
  // removed first.
  sup_->set_link("COMPLETED");
  EXPECT_EQ(wifi_connect("Home", "password-one"), -1);  // enable still fails
  const std::vector<Args> calls = config_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (Args{"remove_network", "0"}));
  EXPECT_EQ(sup_->networks().size(), 1u);
}

TEST_F(WifiManager, ConnectWhileTheSupplicantIsDownStartsItFirst) {
  ClockPump pump(1000);
  ASSERT_EQ(wifi_connect("Home", "password-one"), 0);
  const std::vector<std::string> cmds = sup_->commands();
  // The expected start line: interface wlan0, the configured wpa config file, driver nl80211,
  // started in the background.
  const std::string start = std::string("wpa_supplicant -i wlan0 -c ") + kivo_path(KIVO_PATH_WPA_CONF) +
                            " -D nl80211 -B";
  int started = -1, added = -1;
  // Finds the first index of the start command and of add_network; the supplicant must start
  // before any network is added.
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (cmds[i] == start && started < 0) started = static_cast<int>(i);
    if (cmds[i] == "wpa_cli -i wlan0 add_network" && added < 0) added = static_cast<int>(i);
  }
  ASSERT_GE(started, 0);
  EXPECT_LT(started, added);
  EXPECT_TRUE(test_log().contains("wifi isn't running!"));
  EXPECT_EQ(sup_->networks().size(), 1u);

  // With the supplicant down and its start failing, the connect fails with -1.
  sup_->set_running(false);
  sup_->set_start_fails(true);
  EXPECT_EQ(wifi_connect("Home", "password-one"), -1);
  EXPECT_TRUE(test_log().contains("wifi run failed , give up connect!"));
}

TEST_F(WifiManager, OnStartsRestartsAndKeepsARunningSupplicant) {
  ClockPump pump(1000);
  // A stopped supplicant is started, and the status is set to idle.
  EXPECT_EQ(kivo_wifi_on(), 0);
  EXPECT_TRUE(sup_->running());
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_IDLE);

  kivo_wifi_status_set(WIFI_SUCCESS);
  sup_->clear_commands();
  EXPECT_EQ(kivo_wifi_on(), 0);
  // A running supplicant is not started again, and its status is kept.
  EXPECT_EQ(sup_->count("wpa_supplicant"), 0);
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_SUCCESS) << "a running supplicant keeps its status";

  sup_->set_running(false);  // it vanished
  // A supplicant that vanished is restarted, and the status drops back to idle.
  EXPECT_EQ(kivo_wifi_on(), 0);
  EXPECT_TRUE(test_log().contains("wifi restart!"));
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_IDLE);

  sup_->set_running(false);
  sup_->set_start_fails(true);
  // A failed start answers -1 and sets the status to disabled.
  EXPECT_EQ(kivo_wifi_on(), -1);
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_DISABLE);
  // From WIFI_DISABLE a failed start is logged and still answered 0.
  EXPECT_EQ(kivo_wifi_on(), 0);
  EXPECT_TRUE(test_log().contains("wifi on failed!"));
}

TEST_F(WifiManager, OffKillsTheSupplicantAndSucceedsAtOnceWhenNoneRuns) {
  // With nothing running, off answers 0 and issues no kill.
  EXPECT_EQ(kivo_wifi_off(), 0);
  EXPECT_EQ(sup_->count("kill"), 0);

  sup_->set_running(true);
  kivo_wifi_status_set(WIFI_SUCCESS);
  EXPECT_EQ(kivo_wifi_off(), 0);
  // Exactly one kill command of this form is issued, and the supplicant stops.
  EXPECT_EQ(sup_->count("kill 400"), 1);
  EXPECT_FALSE(sup_->running());
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_DISABLE);

  sup_->set_running(true);
  // The kill is ignored, so after waiting on the pumped clock off answers -1 and the status stays
  // connected.
  sup_->set_kill_ignored(true);
  kivo_wifi_status_set(WIFI_SUCCESS);
  ClockPump pump(100);
  EXPECT_EQ(kivo_wifi_off(), -1);
  EXPECT_TRUE(test_log().contains("Failed to turn off the Wi-Fi."));
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_SUCCESS);
}

TEST_F(WifiManager, StatusAnswersMapToTheConnectionStates) {
  sup_->set_running(true);
  // State 2 means completed, 0 disconnected, 1 any of scanning, associating, 4-way handshake or
  // authenticating, and 4 inactive, disabled or no state line; a CRLF line ending is accepted.
  struct Case {
    std::string answer;
    int state;
    wifi_status_t status;
  } cases[] = {
      {"bssid=02:00:00:00:01:00\nwpa_state=COMPLETED\n", 2, WIFI_SUCCESS},
      {"wpa_state=DISCONNECTED\n", 0, WIFI_DISCONNET},
      {"wpa_state=SCANNING\n", 1, WIFI_CONNECTTING},
      {"wpa_state=ASSOCIATING\n", 1, WIFI_CONNECTTING},
      {"wpa_state=4WAY_HANDSHAKE\r\n", 1, WIFI_CONNECTTING},
      {"wpa_state=AUTHENTICATING\n", 1, WIFI_CONNECTTING},
      {"wpa_state=INACTIVE\n", 4, WIFI_IDLE},
      {"wpa_state=INTERFACE_DISABLED\n", 4, WIFI_IDLE},
      // A network named after a state line fools nothing.
      {"ssid=wpa_state=COMPLETED\nwpa_state=SCANNING\n", 1, WIFI_CONNECTTING},
      {"no state at all\n", 4, WIFI_IDLE},
  };
  for (const Case& c : cases) {
    kivo_wifi_status_set(WIFI_IDLE);
    sup_->set_status_answer(c.answer);
    EXPECT_EQ(wifi_get_connection_state(), c.state) << c.answer;
    EXPECT_EQ(kivo_wifi_status_get(), c.status) << c.answer;
  }
  // When the status query fails, the answer is 4 and the stored status is left untouched.
  sup_->set_running(false);
  kivo_wifi_status_set(WIFI_CONNECTTING);
  EXPECT_EQ(wifi_get_connection_state(), 4);
  EXPECT_EQ(kivo_wifi_status_get(), WIFI_CONNECTTING);
  EXPECT_TRUE(test_log().contains("wifi status  execution failed!"));
}

TEST_F(WifiManager, ScanResultsAreParsedAndTheCurrentAccessPointMarked) {
  sup_->set_running(true);
  ASSERT_EQ(wifi_connect("HomeNet", "password-one"), 0);
  std::vector<WifiNetworkInfo> nets;
  // After a connect, the fake reports one access point; it is the network just configured, so it
  // is marked current.
  ASSERT_EQ(wifi_scan_results(&nets), 1);
  EXPECT_STREQ(nets[0].bssid, "02:00:00:00:01:00");
  EXPECT_STREQ(nets[0].ssid, "HomeNet");
  EXPECT_EQ(nets[0].frequency, 2412);
  EXPECT_EQ(nets[0].signal_level, -45);
  EXPECT_EQ(nets[0].flags, WIFI_FLAG_WPA2);
  EXPECT_TRUE(nets[0].is_current);
  EXPECT_EQ(wifi_scan(), 0);

  // The header line is skipped; the garbage line and the one with a non-numeric frequency are
  // dropped; a missing SSID counts as hidden; the 40-character SSID is cut to 32; this leaves 4
  // results.
  sup_->set_scan_results(
      "bssid / frequency / signal level / flags / ssid\n"
      "02:00:00:00:02:00\t5180\t-70\t[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]\tBoth\n"
      "02:00:00:00:03:00\t2437\t-80\t[WEP][ESS]\tOld\n"
      "02:00:00:00:04:00\t2462\t-60\t[RSN-SAE-CCMP][ESS]\n"
      "garbage line\n"
      "02:00:00:00:05:00\tfast\t-60\t[ESS]\tBadFreq\n"
      "02:00:00:00:06:00\t2412\t-50\t[ESS]\t" + std::string(40, 'L') + "\n");
  ASSERT_EQ(wifi_scan_results(&nets), 4);
  // A TKIP WPA entry together with a WPA2 entry sets both flags.
  EXPECT_EQ(nets[0].flags, WIFI_FLAG_WPA | WIFI_FLAG_WPA2);
  EXPECT_FALSE(nets[0].is_current);
  EXPECT_EQ(nets[1].flags, WIFI_FLAG_WEP);
  EXPECT_STREQ(nets[2].ssid, "");  // hidden network
  // An RSN SAE entry is reported with the WPA2 flag.
  EXPECT_EQ(nets[2].flags, WIFI_FLAG_WPA2);
  EXPECT_EQ(std::string(nets[3].ssid), std::string(32, 'L'));
  sup_->set_running(false);
  // Reading scan results with the supplicant down answers -1.
  EXPECT_EQ(wifi_scan_results(&nets), -1);
}

}  // namespace
