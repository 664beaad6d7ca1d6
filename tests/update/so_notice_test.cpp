// Release notices: member checks, the MD5 in the URL, the target lists of a
// targeted release and the install decision against the version record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kivo_paths.h"
#include "support/test_env.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_notice.h"

namespace {

// Mixed-case on purpose: Md5ComesFromTheUrl expects the lowercase form back.
const char kMd5[] = "0123456789abcdef0123456789ABCDEF";

// Builds the notice with the given top-level members (by default mid and code) and puts so_members
// inside the "so" object.
std::string notice(const std::string& so_members, const std::string& top = R"("mid":"70001","code":"481502093317")") {
  return "{" + top + R"(,"so":{)" + so_members + "}}";
}

TEST(SoNotice, MembersAreCheckedBeforeUse) {
  const std::string url = std::string("https://files.example/70001.tar.gz?m=") + kMd5;
  struct Case {
    std::string text;
    const char* log;  // expected line; null: accepted
  };
  // A null log means the notice must parse. mid, code and so are required. mid and code must be
  // strings and so must be an object. fileHttps and version must be strings, and extention, when
  // present, must be a string. The version needs three parts and no extra text, the URL must be
  // https, and mid may not contain path parts. Unknown members such as fileHttp are ignored.
  const Case cases[] = {
      {notice(R"("fileHttps":")" + url + R"(","version":"V1.2.10","fileHttp":"x")"), nullptr},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0","extention":"{}")"), nullptr},
      {"not json", "so info invalid!"},
      {"[1]", "so info invalid!"},
      {R"({"mid":"70001","so":{}})", "key-value uncompelete!"},
      {R"({"mid":"70001","code":"c"})", "key-value uncompelete!"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0")", R"("mid":70001,"code":"c")"), "so Items type illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0")", R"("mid":"70001","code":[])"), "so Items type illegal"},
      {R"({"mid":"70001","code":"c","so":"text"})", "so Items type illegal"},
      {notice(R"("fileHttps":5,"version":"1.0.0")"), "so Items type illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":1.2)"), "so Items type illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0","extention":{"a":1})"), "so Items type illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0")"), "version 1.0 illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0; rm -rf /")"), "illegal"},
      {notice(R"("fileHttps":"http://files.example/a?m=)" + std::string(kMd5) + R"(","version":"1.0.0")"),
       "url is not https"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0")", R"("mid":"../../etc","code":"c")"),
       "model id illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0")", R"("mid":"a/b","code":"c")"), "model id illegal"},
      {notice(R"("fileHttps":")" + url + R"(","version":"1.0.0")", R"("mid":"1234567890123456","code":"c")"),
       "so Items type illegal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_log().clear();
    so_notice_t n;
    EXPECT_EQ(so_notice_parse(c.text, &n), c.log ? -1 : 0);
    if (c.log) {
      EXPECT_TRUE(test_log().contains(c.log)) << test_log().text();
    }
  }
  so_notice_t n;
  // extention is stored as the decoded string contents, so the escaped quotes come back as
  // {"x":1}.
  ASSERT_EQ(so_notice_parse(notice(R"("fileHttps":")" + url + R"(","version":"V1.2.10","extention":"{\"x\":1}")"), &n), 0);
  EXPECT_EQ(n.mid, "70001");
  EXPECT_EQ(n.url, url);
  EXPECT_EQ(n.version, "V1.2.10");
  EXPECT_EQ(n.extention, R"({"x":1})");
}

// The digest is the m query value, which must be exactly 32 hex digits and is returned in
// lowercase. A following &t=1 does not stop it being read, while a missing, empty, short, 33-digit
// or non-hex value gives -1.
TEST(SoNotice, Md5ComesFromTheUrl) {
  std::string md5;
  ASSERT_EQ(so_url_md5(std::string("https://h/a.tar.gz?m=") + kMd5, &md5), 0);
  EXPECT_EQ(md5, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(so_url_md5(std::string("https://h/a.tar.gz?m=") + kMd5 + "&t=1", &md5), 0);
  for (const std::string& bad : std::initializer_list<std::string>{"https://h/a.tar.gz", "https://h/a.tar.gz?m=", "https://h/a?m=0123",
                                std::string("https://h/a?m=") + kMd5 + "0",
                                "https://h/a?m=0123456789abcdef0123456789abcdeg"})
    EXPECT_EQ(so_url_md5(bad, &md5), -1) << bad;
}

TEST(SoNotice, TargetListsTable) {
  const std::string mac = "a1b2c3d4e5f6";
  const std::string hid = "V1.0";
  struct Case {
    const char* ext;
    bool want;
  };
  // The device MAC is compared without regard to case. A supportVer entry "1.0" or "v1.0" matches
  // the hardware version "V1.0". An empty object matches nothing, and an unsupportMac entry naming
  // the device overrides supportMac. Lists that are not arrays of strings, or text that is not
  // JSON, give false.
  const Case cases[] = {
      {R"({"supportMac":["a1b2c3d4e5f6"]})", true},
      {R"({"supportMac":["A1B2C3D4E5F6"]})", true},
      {R"({"supportVer":["1.0"]})", true},
      {R"({"supportVer":["v1.0"],"supportMac":[]})", true},
      {R"({"supportMac":["000000000000"],"supportVer":["2.0"]})", false},
      {R"({})", false},
      {R"({"supportMac":["a1b2c3d4e5f6"],"unsupportMac":["a1b2c3d4e5f6"]})", false},
      {R"({"supportVer":["1.0"],"unsupportMac":["V1.0"]})", false},   // version in the MAC list, no version list
      {R"({"supportVer":["1.0"],"unsupportVer":["1.0"]})", false},
      {R"({"supportVer":["1.0"],"unsupportMac":["V1.0"],"unsupportVer":[]})", true},
      {R"({"supportMac":"a1b2c3d4e5f6"})", false},
      {R"({"supportMac":["a1b2c3d4e5f6"],"unsupportMac":[1]})", false},
      {R"(not json)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(so_extention_verify(c.ext, mac, hid), c.want) << c.ext;
}

class SoDecide : public ::testing::Test {
 protected:
  // Removing the record and loading it leaves an empty record, so each test starts with no
  // installed version for 70001.
  void SetUp() override {
    std::filesystem::remove(kivo_path(KIVO_PATH_SO_CONFIG));
    (void)kivo_so_config_load();
  }
  // The test notice for 70001 with a fixed URL. An empty ext makes it a normal, not targeted,
  // release.
  static so_notice_t n(const std::string& version, const std::string& ext = "") {
    so_notice_t x;
    x.mid = "70001";
    x.code = "481502093317";
    x.url = "https://h/a?m=0123456789abcdef0123456789abcdef";
    x.version = version;
    x.extention = ext;
    return x;
  }
};

TEST_F(SoDecide, NormalReleasesInstallOnlyWhenNewer) {
  // With no entry the installed version reads as "0.0", so any valid release is an update.
  so_decision_t d = so_notice_decide(n("1.0.0"), 3, "m", "v");
  EXPECT_TRUE(d.update) << "nothing installed yet";
  EXPECT_EQ(d.ver_now, "0.0");
  ASSERT_EQ(update_so_version("70001", "1.2.9"), 0);
  // Only a strictly newer version installs: 1.2.10 over 1.2.9 yes, an equal or older one no.
  EXPECT_TRUE(so_notice_decide(n("V1.2.10"), 3, "m", "v").update);
  EXPECT_FALSE(so_notice_decide(n("1.2.9"), 3, "m", "v").update);
  ASSERT_EQ(update_so_version("70001", "1.3.0"), 0);
  EXPECT_FALSE(so_notice_decide(n("V1.2.10"), 3, "m", "v").update);
  // An installed version that cannot be read (the "1.0" of an entry made for a
  // library found on disk) counts as older, or the model could never update.
  for (const char* unreadable : {"1.0", "garbage"}) {
    ASSERT_EQ(update_so_version("70001", unreadable), 0);
    d = so_notice_decide(n("1.2.10"), 3, "m", "v");
    EXPECT_TRUE(d.update) << unreadable;
    EXPECT_EQ(d.ver_now, unreadable);
    EXPECT_TRUE(test_log().contains(std::string("version compare failed! ver1:") + unreadable + " ver2:1.2.10"));
  }
}

TEST_F(SoDecide, SpecialVersionBlocksNormalReleasesAndOrdersTargetedOnes) {
  const std::string ext = R"({"supportMac":["a1b2c3d4e5f6"]})";
  // A targeted release installs only on a listed MAC. Its special number, 5 here, becomes
  // special_new.
  so_decision_t d = so_notice_decide(n("1.0.0", ext), 5, "a1b2c3d4e5f6", "V1.0");
  EXPECT_TRUE(d.update) << "no special version counts as 0";
  EXPECT_EQ(d.special_new, "5");
  EXPECT_FALSE(so_notice_decide(n("1.0.0", ext), 5, "ffffffffffff", "V1.0").update);
  EXPECT_TRUE(test_log().contains("exten verify failed!"));

  ASSERT_EQ(update_so_version("70001", "1.0.0"), 0);
  ASSERT_EQ(update_so_special_version("70001", "5"), 0);
  // Once a special version is stored, a normal release is refused whatever its version or number.
  EXPECT_FALSE(so_notice_decide(n("9.9.9"), 9, "a1b2c3d4e5f6", "V1.0").update);
  EXPECT_TRUE(test_log().contains("this mid so config is special config"));
  // A targeted release needs a special number above the stored one: 5 and 4 are refused against 5,
  // while 12 installs because the numbers are compared as integers ("12" would sort before "5" as
  // text).
  EXPECT_FALSE(so_notice_decide(n("1.0.1", ext), 5, "a1b2c3d4e5f6", "V1.0").update);
  EXPECT_TRUE(test_log().contains("config version is compare"));
  EXPECT_FALSE(so_notice_decide(n("1.0.1", ext), 4, "a1b2c3d4e5f6", "V1.0").update);
  EXPECT_TRUE(test_log().contains("config version keeping"));
  d = so_notice_decide(n("1.0.1", ext), 12, "a1b2c3d4e5f6", "V1.0");
  EXPECT_TRUE(d.update) << "12 is newer than 5 as a number";
  EXPECT_EQ(d.special_new, "12");
}

}  // namespace
