// The bus-health monitor's rounds and the whole-house device check.
#include <gtest/gtest.h>

#include <string>

#include "fastcon/fastcon_state.h"
#include "handle_fixture.h"
#include "protocol/monitor/kivo_device_monitor.h"
#include "support/bus_capture.h"

namespace {

using MonitorTest = HandleTest;

// "/host" publications of the bus state `what` ("cannet normal") queued
// since the test began.
std::vector<bus_publication_t> g_pubs;
// Moves newly captured publications into g_pubs, so counts add up until forget_published. "cannet
// normal" is split at its first space into cols "cannet" and dat "normal", and the count is of
// /host publications holding that pair.
int published(const std::string& what) {
  for (auto& p : take_bus_publications()) g_pubs.push_back(std::move(p));
  const size_t sp = what.find(' ');
  return count_bus_publications(g_pubs, "/host",
                                R"({"cols":[")" + what.substr(0, sp) + R"("],"dat":[")" + what.substr(sp + 1) + R"("]})");
}
void forget_published() {
  (void)take_bus_publications();
  g_pubs.clear();
}

// With two CAN devices online, the CAN bus is normal and published once. There is no RS-485
// device, so that bus stays idle and is not published. When both CAN devices go offline, the first
// round only logs a request to confirm and stays normal; the second round publishes the fault; a
// third does not repeat it.
TEST_F(MonitorTest, CanFaultIsPublishedOnlyOnTheSecondRound) {
  forget_published();
  add("0000cccc00000001", DEV_TYPE_CAN, SERVER_REGISTERED, 1);
  add("0000cccc00000002", DEV_TYPE_CAN, SERVER_REGISTERED, 1);
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_CAN), KIVO_BUS_NORMAL);
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_485), KIVO_BUS_IDLE);
  EXPECT_EQ(published("cannet normal"), 1);
  EXPECT_EQ(published("485net idle"), 0);  // unchanged

  {
    // The registry lock is held while the online flags change, and it is released at the end of
    // the block, before the next monitor round.
    auto registry = product_registry_lock();
    product_get_subdev_form_host("0000cccc00000001")->online = 0;
    product_get_subdev_form_host("0000cccc00000002")->online = 0;
  }
  test_log().clear();
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_CAN), KIVO_BUS_NORMAL);
  EXPECT_TRUE(test_log().contains("can bus fault need to confirm again!"));
  EXPECT_TRUE(test_log().contains("canCnt:2 ;  offcanCnt:2 ; status :3"));
  EXPECT_EQ(published("cannet fault"), 0);
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_CAN), KIVO_BUS_FAULT);
  EXPECT_EQ(published("cannet fault"), 1);
  local_device_monitor_round();  // no republication of an unchanged fault
  EXPECT_EQ(published("cannet fault"), 1);

  // One device back: normal at once; a single faulty round later is not published.
  {
    auto registry = product_registry_lock();
    product_get_subdev_form_host("0000cccc00000001")->online = 1;
  }
  // One device back online makes the bus normal in the very next round. A single offline round
  // afterwards only starts a confirmation, so recovering in the following round leaves the fault
  // count at 1.
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_CAN), KIVO_BUS_NORMAL);
  {
    auto registry = product_registry_lock();
    product_get_subdev_form_host("0000cccc00000001")->online = 0;
  }
  local_device_monitor_round();
  {
    auto registry = product_registry_lock();
    product_get_subdev_form_host("0000cccc00000001")->online = 1;
  }
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_CAN), KIVO_BUS_NORMAL);
  EXPECT_EQ(published("cannet fault"), 1);
}

// A device in the RS-485 linking list with no registry entry makes that bus "unpair". Registering
// the device turns the bus normal in the next round.
TEST_F(MonitorTest, LinkedDeviceWithoutRegistryEntryIsUnpaired) {
  forget_published();
  ASSERT_GE(product_linkinglist_485dev_add("0000dddd00000009", "70001"), 0);
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_485), KIVO_BUS_UNPAIR);
  EXPECT_EQ(published("485net unpair"), 1);
  add("0000dddd00000009", DEV_TYPE_485, SERVER_REGISTERED, 1);
  local_device_monitor_round();
  EXPECT_EQ(local_device_monitor_state(KIVO_BUS_485), KIVO_BUS_NORMAL);
}

using DevCheckTest = HandleTest;

// A wrong "t" and unparsable text are refused with -1. A DevCheck without oper returns 0 but
// starts nothing (scene id -1). With oper 1, the first step runs scene 2 on the fastcon network,
// stores the requestId, publishes the already offline device, sends a CAN check addressed to "0",
// skips RS-485 because there is no such device, and schedules the 20000 ms timer.
TEST_F(DevCheckTest, RunsOffThenOnThenReportsFailures) {
  (void)take_bus_publications();
  add("0000cccc00000001", DEV_TYPE_CAN, SERVER_REGISTERED, 0);
  EXPECT_EQ(kivo_dev_checking_handle(R"({"t":"Other"})", nullptr), -1);
  EXPECT_TRUE(test_log().contains("t value isn't DevCheck"));
  EXPECT_EQ(kivo_dev_checking_handle("nope", nullptr), -1);
  EXPECT_TRUE(test_log().contains("devChk_json is null!"));
  EXPECT_EQ(kivo_dev_checking_handle(R"({"t":"DevCheck"})", nullptr), 0);
  EXPECT_EQ(kivo_dev_check_scene_id(), -1);

  ASSERT_EQ(kivo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"req-7"})", nullptr), 0);
  EXPECT_EQ(kivo_dev_check_scene_id(), 2);
  EXPECT_EQ(kivo_dev_check_reqid(), "req-7");
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "checkDevAckHttp", R"("offline":["0000cccc00000001"],"requestId":"req-7")"), 1);
  EXPECT_EQ(fastcon_state().scene_linkpad2_status.load(), 2) << "the scene ran on the fastcon network";
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"("sub":"0")"), 1) << "\"0\" is every device of the type";
  EXPECT_EQ(count_bus_publications(pubs, "485/check", ""), 0);  // no RS-485 device
  EXPECT_TRUE(test_log().contains("t_dev_checking_cb delay [20000] ms times"));

  test_log().clear();
  // While a check runs, a second request is ignored and the first requestId stays in place.
  EXPECT_EQ(kivo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"again"})", nullptr), 0);
  EXPECT_TRUE(test_log().contains("Device checking now.Repeate enter  ,ignore!!!"));
  EXPECT_EQ(kivo_dev_check_reqid(), "req-7");

  // Each timer call moves the check on one step: the first runs scene 1, and the second ends the
  // check (scene id -1) and reports the device that is still offline as failDev under the original
  // requestId.
  EXPECT_EQ(dev_checking_handle(nullptr), 0);
  EXPECT_EQ(kivo_dev_check_scene_id(), 1);
  EXPECT_EQ(fastcon_state().scene_linkpad2_status.load(), 1);
  EXPECT_TRUE(test_log().contains("t_dev_checking start!"));
  EXPECT_EQ(dev_checking_handle(nullptr), 0);
  EXPECT_EQ(kivo_dev_check_scene_id(), -1);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "checkDevAckHttp", R"("failDev":["0000cccc00000001"],"requestId":"req-7")"), 1);
}

TEST_F(DevCheckTest, RequestIdThatDoesNotFitBecomesError) {
  // A 64-character requestId does not fit, so "error" is stored in its place, yet the check still
  // starts. oper 0 then ends it.
  const std::string id(64, 'r');
  ASSERT_EQ(kivo_dev_checking_handle((R"({"t":"DevCheck","oper":1,"requestId":")" + id + "\"}").c_str(), nullptr), 0);
  EXPECT_EQ(kivo_dev_check_reqid(), "error");
  EXPECT_TRUE(test_log().contains("jreqid is null or type error"));
  EXPECT_EQ(kivo_dev_checking_handle(R"({"t":"DevCheck","oper":0})", nullptr), 0);
  EXPECT_EQ(kivo_dev_check_scene_id(), -1);
  EXPECT_TRUE(test_log().contains("exit the self checking !!!"));
}

}  // namespace
