// Masked forms of secrets for the log: one value, and the secret members of a
// payload at any depth, in quoted JSON, cut texts and texts that are not JSON.
#include <gtest/gtest.h>

#include <string>

#include "runtime/kivo_secret_log.h"

TEST(SecretLog, OneValueShowsAtMostTwoCharacters) {
  EXPECT_EQ(kivo_mask_secret("0123456789abcdef"), "01***");
  EXPECT_EQ(kivo_mask_secret("12345678"), "12***");
  EXPECT_EQ(kivo_mask_secret("1234567"), "***");  // too short to show a part of it
  EXPECT_EQ(kivo_mask_secret("a"), "***");
  EXPECT_EQ(kivo_mask_secret(""), "");
  EXPECT_EQ(kivo_mask_secret("\\\"abcdefgh"), "***");  // an escape is not shown
  EXPECT_EQ(kivo_mask_secret("\xc3\xa9t\xc3\xa9-passphrase"), "***");
}

TEST(SecretLog, PayloadMembersAreMaskedWhereverTheyAre) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      // every secret member, the rest kept byte for byte
      {R"({"t":"GnetDev","ssid":"home","psw":"passphrase-1"})", R"({"t":"GnetDev","ssid":"home","psw":"pa***"})"},
      {R"({"password":"cloud-pass-99","username":"u1"})", R"({"password":"cl***","username":"u1"})"},
      {R"({"key":"0123456789abcdef","devkey":"fedcba9876543210"})", R"({"key":"01***","devkey":"fe***"})"},
      {R"({"homeKey":"HK34567890123456","Gnetkey":"GK1","GnetKey":"gk34567890"})",
       R"({"homeKey":"HK***","Gnetkey":"***","GnetKey":"gk***"})"},
      {R"({"mqttPsw":"0a1b2c3d4e5f","redisPsw":"ffeeddccbbaa","randomkey":"R2345678","wifiPsw":"w1234567"})",
       R"({"mqttPsw":"0a***","redisPsw":"ff***","randomkey":"R2***","wifiPsw":"w1***"})"},
      // names compared without case, spaces around the colon
      {R"({ "PSW" : "passphrase-2" , "Key":"0123456789abcdef" })", R"({ "PSW" : "pa***" , "Key":"01***" })"},
      // any depth, in arrays too
      {R"({"t":"homeBind","dat":{"home":{"homeKey":"0123456789abcdef"}},"l":[{"key":"k234567890"}]})",
       R"({"t":"homeBind","dat":{"home":{"homeKey":"01***"}},"l":[{"key":"k2***"}]})"},
      // bare values
      {R"({"psw":12345678901,"key":null,"x":1})", R"({"psw":12***,"key":***,"x":1})"},
      // an escaped quote inside the secret does not end it
      {R"({"psw":"ab\"cdefghij","n":1})", R"({"psw":"ab***","n":1})"},
      // a JSON text quoted inside a string, and quoted twice
      {R"({"pack":"{\"t\":\"bind\",\"key\":\"0123456789abcdef\"}"})", R"({"pack":"{\"t\":\"bind\",\"key\":\"01***\"}"})"},
      {R"({"a":"{\"b\":\"{\\\"psw\\\":\\\"passphrase-3\\\"}\"}"})", R"({"a":"{\"b\":\"{\\\"psw\\\":\\\"pa***\\\"}\"}"})"},
      // a text cut inside the secret, after the colon, or inside the name
      {R"({"ssid":"home","psw":"passphras)", R"({"ssid":"home","psw":"pa***)"},
      {R"({"psw":)", R"({"psw":)"},
      {R"({"ps)", R"({"ps)"},
      // not JSON at all, and secret words that are not members
      {R"(request: "key":"0123456789abcdef" from 192.0.2.9)", R"(request: "key":"01***" from 192.0.2.9)"},
      {R"({"cols":["key","psw"],"dat":["matching","on"],"note":"key"})",
       R"({"cols":["key","psw"],"dat":["matching","on"],"note":"key"})"},
      {R"({"keyid":5,"mykey":"abcdefghij","t":"key"})", R"({"keyid":5,"mykey":"abcdefghij","t":"key"})"},
      // a device's positional record holds its key at index 8
      {R"({"t":"devinfo","infolist":["0000cccc00000001","60",-1,1,0,"","1.0","v","CanKey0000000001","can ac",{"a":[1,2]},"",0]})",
       R"({"t":"devinfo","infolist":["0000cccc00000001","60",-1,1,0,"","1.0","v","Ca***","can ac",{"a":[1,2]},"",0]})"},
      {R"({"infolist":[{"x":[1,"a,b"]},"b,c",2,3,4,5,"6","7","CanKey0000000002"]})",
       R"({"infolist":[{"x":[1,"a,b"]},"b,c",2,3,4,5,"6","7","Ca***"]})"},
      {R"({"p":"{\"infolist\":[\"m\",\"60\",1,1,0,\"\",\"1\",\"v\",\"CanKey0000000003\"]}"})",
       R"({"p":"{\"infolist\":[\"m\",\"60\",1,1,0,\"\",\"1\",\"v\",\"Ca***\"]}"})"},
      {R"({"infolist":["m","60",1,1,0,"","1","v","CanKey00)", R"({"infolist":["m","60",1,1,0,"","1","v","Ca***)"},
      {R"({"infolist":["m","60"],"key2":1})", R"({"infolist":["m","60"],"key2":1})"},
      // an object under a secret name: its own members are scanned
      {R"({"key":{"psw":"passphrase-4","v":2}})", R"({"key":{"psw":"pa***","v":2}})"},
      {"", ""},
      {"plain text without quotes", "plain text without quotes"},
  };
  for (const Case& c : cases) EXPECT_EQ(kivo_mask_payload(c.text), c.masked) << c.text;
}

TEST(SecretLog, NoCutOfASecretShowsMoreThanItsFirstTwoCharacters) {
  const std::string text = R"({"t":"GnetDev","ssid":"home","psw":"Wifi-Pass-5678","key":"0123456789abcdef"})";
  for (size_t n = 0; n <= text.size(); ++n) {
    const std::string masked = kivo_mask_payload(text.substr(0, n));
    EXPECT_EQ(masked.find("Wifi-Pa"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("0123"), std::string::npos) << masked;
  }
}
