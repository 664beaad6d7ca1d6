// The phone simulator's check of the advertisement: the host's own
// advertising data and scan response pass, for the normal and the test-mode
// name; each kind of departure is refused (the box tests rely on it).
#include <gtest/gtest.h>

#include <string>

#include "ble/ble_adv.h"
#include "blephone_dialogue.h"

namespace {

// Builds the advertisement and scan response with the host's own builders, from MAC bytes that
// match the MAC text given to the scan response. The result is marked present and connectable, so
// a check that passes reflects exactly what the host sends.
blephone_adv_t host_adv(bool test_mode) {
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0xab, 0x12};
  uint8_t adv[BLE_ADV_DATA_LEN], rsp[BLE_SCAN_RSP_LEN];
  EXPECT_EQ(ble_adv_data_build(mac, adv), 0);
  EXPECT_EQ(ble_scan_rsp_build("02000000ab12", test_mode, rsp), 0);
  blephone_adv_t a;
  a.adv.assign(adv, adv + sizeof(adv));
  a.scan_rsp.assign(rsp, rsp + sizeof(rsp));
  a.has_adv = a.has_rsp = a.connectable = true;
  return a;
}

TEST(BlephoneAdvCheck, HostAdvertisementPassesAndDeparturesAreRefused) {
  std::string mac, name, why;
  ASSERT_TRUE(blephone_check_adv(host_adv(false), false, &mac, &name, &why)) << why;
  EXPECT_EQ(mac, "02000000ab12");
  // The name carries the MAC's last four hex digits, ab12, and ends in _F5 for the normal mode.
  EXPECT_EQ(name, "KV-Mbridge_70503_10_ab12_F5");
  ASSERT_TRUE(blephone_check_adv(host_adv(true), true, &mac, &name, &why)) << why;
  // The test mode changes only the suffix, to _TS.
  EXPECT_EQ(name, "KV-Mbridge_70503_10_ab12_TS");

  // Each case names one departure, a function that spoils a good advertisement, and the mode the
  // check expects.
  struct case_t {
    const char* what;
    void (*spoil)(blephone_adv_t*);
    bool test_mode;
  } cases[] = {
      {"test-mode name where the normal one is due", [](blephone_adv_t* a) { *a = host_adv(true); }, false},
      {"normal name where the test-mode one is due", [](blephone_adv_t*) {}, true},
      {"flags", [](blephone_adv_t* a) { a->adv[2] = 0x02; }, false},
      {"manufacturer data length", [](blephone_adv_t* a) { a->adv[3] = 0x11; }, false},
      {"MAC not that of the name", [](blephone_adv_t* a) { a->adv[15] = 0x13; }, false},
      {"trailing bytes", [](blephone_adv_t* a) { a->adv[21] = 1; }, false},
      {"short advertising data", [](blephone_adv_t* a) { a->adv.pop_back(); }, false},
      {"shortened name type", [](blephone_adv_t* a) { a->scan_rsp[1] = 0x08; }, false},
      {"not connectable", [](blephone_adv_t* a) { a->connectable = false; }, false},
  };
  for (const case_t& c : cases) {
    // A fresh host advertisement for each case means each refusal comes from that case's single
    // change. The case whose spoil does nothing is refused only because the check asks for the
    // test-mode name.
    blephone_adv_t a = host_adv(false);
    c.spoil(&a);
    EXPECT_FALSE(blephone_check_adv(a, c.test_mode, &mac, &name, &why)) << c.what;
  }
}

}  // namespace
