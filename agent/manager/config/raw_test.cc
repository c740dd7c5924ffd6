#include "agent/manager/config/raw.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zintra::configmgr {
namespace {

using ::testing::HasSubstr;

RawConfig Sample() {
  RawConfig raw;
  raw.version.emplace();
  raw.version->set_md5("v1");
  raw.version->set_time("20200101000000");
  raw.index["v1"].add_md5s("a");
  raw.index["v1"].add_md5s("b");
  remote::ConfigItem& a = raw.config["a"];
  a.set_system("cron");
  a.set_name("jobs");
  a.set_md5("a");
  a.add_files("zintra://cron/run.sh.10.0123");
  a.set_config(std::string("{\"x\":1}\0\xff", 9));  // bytes survive base64, NUL included
  remote::ConfigItem& b = raw.config["b"];
  b.set_md5("b");  // every other field empty
  raw.version_cache["v1"] = absl::FromUnixNanos(1700000000123456789);
  return raw;
}

TEST(RawConfigTest, RoundTripsAndLeavesOutEmptyFields) {
  const RawConfig raw = Sample();
  const nlohmann::json doc = RawConfigToJson(raw);

  EXPECT_EQ(doc["version"], nlohmann::json::parse(R"({"md5":"v1","time":"20200101000000"})"));
  EXPECT_EQ(doc["index"]["v1"], nlohmann::json::parse(R"({"md5s":["a","b"]})"));
  EXPECT_EQ(doc["config"]["b"], nlohmann::json::parse(R"({"md5":"b"})"));
  EXPECT_EQ(doc["config"]["a"]["config"], "eyJ4IjoxfQD/");
  EXPECT_THAT(doc["version_cache"]["v1"].get<std::string>(), HasSubstr(".123456789"));

  // Through text, as the successor receives it.
  absl::StatusOr<RawConfig> back = RawConfigFromJson(nlohmann::json::parse(doc.dump()));
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_TRUE(back->version.has_value());
  EXPECT_EQ(back->version->SerializeAsString(), raw.version->SerializeAsString());
  ASSERT_EQ(back->index.size(), 1u);
  EXPECT_EQ(back->index["v1"].SerializeAsString(), raw.index.at("v1").SerializeAsString());
  ASSERT_EQ(back->config.size(), 2u);
  EXPECT_EQ(back->config["a"].SerializeAsString(), raw.config.at("a").SerializeAsString());
  EXPECT_EQ(back->config["b"].SerializeAsString(), raw.config.at("b").SerializeAsString());
  EXPECT_EQ(back->version_cache, raw.version_cache);
}

TEST(RawConfigTest, MissingPartsCountAsEmpty) {
  absl::StatusOr<RawConfig> raw = RawConfigFromJson(nlohmann::json::object());
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_FALSE(raw->version.has_value());
  EXPECT_TRUE(raw->index.empty());
  EXPECT_TRUE(raw->config.empty());
  EXPECT_TRUE(raw->version_cache.empty());

  // An empty version object is a version (the predecessor had not synced yet).
  raw = RawConfigFromJson(nlohmann::json::parse(R"({"version":{},"index":null})"));
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_TRUE(raw->version.has_value());
}

TEST(RawConfigTest, RejectsBadDocuments) {
  const struct {
    const char* name;
    const char* doc;
  } cases[] = {
      {"not an object", R"([1,2])"},
      {"version not an object", R"({"version":"v1"})"},
      {"index not an object", R"({"index":[]})"},
      {"md5s not texts", R"({"index":{"v1":{"md5s":[{}]}}})"},
      {"item filed under another md5", R"({"config":{"a":{"md5":"b"}}})"},
      {"item without its md5", R"({"config":{"a":{"name":"x"}}})"},
      {"content not base64", R"({"config":{"a":{"md5":"a","config":"!!"}}})"},
      {"time not RFC 3339", R"({"version_cache":{"v1":"20200101000000"}})"},
      {"time not a text", R"({"version_cache":{"v1":17}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<RawConfig> raw = RawConfigFromJson(nlohmann::json::parse(c.doc));
    ASSERT_FALSE(raw.ok());
    EXPECT_THAT(raw.status().message(), HasSubstr("invalid raw config: "));
  }
}

}  // namespace
}  // namespace zintra::configmgr
