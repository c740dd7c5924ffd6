#include "agent/conf/conf.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/conf/conf_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/config/config.h"
#include "test/util/temp_dir.h"

namespace zintra::conf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A temporary directory to write configuration files into.
class TempDir : public testutil::TempDir {
 public:
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = Join(name);
    std::ofstream(p) << text;
    return p;
  }
};

// Comparing with a default record alone would miss a key absent from the document, since its
// member would simply keep the initialiser. The empty list of missing keys closes that gap.
TEST(DefaultConfYaml, MatchesTheRecordAndIsComplete) {
  absl::StatusOr<YAML::Node> tree = config::ParseYaml(DefaultConfYaml());
  ASSERT_TRUE(tree.ok()) << tree.status();
  ConfYaml decoded;
  absl::Status err;
  // Every member has its key in the document...
  EXPECT_THAT(DecodeConfYaml(*tree, &decoded, &err), IsEmpty());
  ASSERT_TRUE(err.ok()) << err;
  // ...and the document's values are the member initialisers.
  EXPECT_TRUE(decoded == ConfYaml{});

  // Iteration follows the document's order, so ElementsAre checks the order of the sections as
  // well as their names.
  std::vector<std::string> sections, rpc;
  for (const auto& kv : *tree) sections.push_back(kv.first.Scalar());
  for (const auto& kv : (*tree)["rpc"]) rpc.push_back(kv.first.Scalar());
  EXPECT_THAT(sections, ElementsAre("core", "log", "rpc", "upstream", "task", "agent", "file",
                                    "config", "event", "cron"));
  EXPECT_THAT(rpc, ElementsAre("controller", "local", "remote"));
}

TEST(LoadConf, MergesTheFileOverTheDefaults) {
  const struct {
    const char* name;
    const char* file;
    // An empty function means the file must have no effect, as for a value of the wrong kind or an
    // unknown key.
    std::function<void(ConfYaml*)> expect;  // changes from the defaults
  } cases[] = {
      {"only task.max_worker", "task:\n  max_worker: 10\n",
       [](ConfYaml* c) { c->task.max_worker = 10; }},
      {"two upstream servers replace the default",
       "upstream:\n  server:\n    - 10.0.0.1:6027\n    - 10.0.0.2:6027\n",
       [](ConfYaml* c) {
         c->upstream.server = {"10.0.0.1:6027", "10.0.0.2:6027"};
       }},
      {"unquoted numeric core.id ignored", "core:\n  id: 123\n", [](ConfYaml*) {}},
      {"quoted core.id taken", "core:\n  id: \"123\"\n", [](ConfYaml* c) { c->core.id = "123"; }},
      {"quoted digits for task.queue_size ignored", "task:\n  queue_size: \"500\"\n",
       [](ConfYaml*) {}},
      {"plain task.queue_size taken", "task:\n  queue_size: 500\n",
       [](ConfYaml* c) { c->task.queue_size = 500; }},
      {"upper-case section and key", "TASK:\n  QUEUE_SIZE: 7\n",
       [](ConfYaml* c) { c->task.queue_size = 7; }},
      {"nested sections and switches",
       "rpc:\n  remote: {address: \"127.0.0.1:0\", qps: 5}\n  controller: {address: \"\"}\n"
       "agent: {auto_update: true}\ncore: {debug: yes}\n",
       [](ConfYaml* c) {
         c->rpc.remote.address = "127.0.0.1:0";
         c->rpc.remote.qps = 5;
         c->rpc.controller.address = "";
         c->agent.auto_update = true;
         c->core.debug = true;
       }},
      {"unknown keys ignored", "task: {no_such_key: 1}\nextra: {a: b}\n", [](ConfYaml*) {}},
      {"empty file", "", [](ConfYaml*) {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("agent.yml", c.file);
    ConfYaml got;
    // root_dir is set on both records because it has no YAML key; the comparison then also proves
    // that loading preserves it.
    got.root_dir = "/opt/a";
    ASSERT_TRUE(LoadConf(path, DefaultConfYaml(), &got).ok());
    ConfYaml want;
    want.root_dir = "/opt/a";
    c.expect(&want);
    EXPECT_TRUE(got == want);
  }
}

TEST(LoadConf, MissingOrEmptyPathUsesTheDefaults) {
  TempDir dir;
  // The first path names a file that does not exist, the second is empty; both must end in the
  // same record.
  for (const std::string& path : {dir.path() + "/none.yml", std::string()}) {
    SCOPED_TRACE(path);
    ConfYaml got;
    got.root_dir = "/r";
    got.task.max_worker = 1;  // present in the defaults, so overwritten
    ASSERT_TRUE(LoadConf(path, DefaultConfYaml(), &got).ok());
    EXPECT_EQ(got.root_dir, "/r");
    EXPECT_EQ(got.task.max_worker, 200);
  }
}

// Covers each stage that can fail: parsing either document, reading, merging and decoding. The
// directory itself serves as the unreadable file, since it opens but cannot be read.
// 99999999999999999999 is a number, as the default is, but exceeds the int64_t maximum of about
// 9.2e18, so it fails only in decoding.
TEST(LoadConf, Failures) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
    std::string defaults;
    // Every message contains the empty string, so "" asks for a failure without fixing its
    // wording.
    const char* error;
  } cases[] = {
      {"file syntax error", dir.Write("a.yml", "task: [1\n"), std::string(DefaultConfYaml()), ""},
      {"defaults syntax error", "", "core: {id: 1\n", ""},
      {"unreadable file", dir.path(), std::string(DefaultConfYaml()), "read "},
      {"file is not a map", dir.Write("b.yml", "- a\n"), std::string(DefaultConfYaml()), ""},
      {"right kind, cannot decode", dir.Write("c.yml", "task: {queue_size: 99999999999999999999}"),
       std::string(DefaultConfYaml()), "decode task.queue_size fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfYaml got;
    got.root_dir = "/r";
    // Differs from the default of 100, so a partly applied load would show up in the check below.
    got.task.queue_size = 1;
    absl::Status s = LoadConf(c.path, c.defaults, &got);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.error));
    EXPECT_EQ(got.task.queue_size, 1) << "record changed on error";
  }
}

TEST(LoadConf, NumbersBelowTheirMinimumTakeTheDefaultWithAWarning) {
  const struct {
    const char* file;
    std::function<int64_t(const ConfYaml&)> value;
    int64_t want;
    const char* warning;  // empty: none
  } cases[] = {
      {"agent: {upload_delay: 0}", [](const ConfYaml& c) { return c.agent.upload_delay; }, 2,
       "agent.upload_delay 0 is below its minimum 1, using the default 2"},
      {"upstream: {his_conn_clean_interval: 0}",
       [](const ConfYaml& c) { return c.upstream.his_conn_clean_interval; }, 90,
       "upstream.his_conn_clean_interval 0"},
      {"upstream: {conn_retry_wait: -5}",
       [](const ConfYaml& c) { return c.upstream.conn_retry_wait; }, 5,
       "upstream.conn_retry_wait -5"},
      {"task: {return_delay: 1}", [](const ConfYaml& c) { return c.task.return_delay; }, 1, ""},
      // Zero means something for these keys and stays.
      {"event: {send_buffer_size: 0}", [](const ConfYaml& c) { return c.event.send_buffer_size; },
       0, ""},
      {"log: {size: 0}", [](const ConfYaml& c) { return c.log.size; }, 0, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ConfYaml got;
    ASSERT_TRUE(LoadConf(dir.Write("a.yml", c.file), DefaultConfYaml(), &got).ok());
    EXPECT_EQ(c.value(got), c.want);
    if (*c.warning == '\0') {
      EXPECT_THAT(got.warnings, IsEmpty());
    } else {
      ASSERT_EQ(got.warnings.size(), 1u);
      EXPECT_THAT(got.warnings[0], HasSubstr(c.warning));
    }
  }
}

TEST(LoadConf, RefusesListeningPortsOutOfRangeAndEndlessFiles) {
  TempDir dir;
  const struct {
    std::string path;
    const char* error;  // empty: accepted
  } cases[] = {
      {dir.Write("a.yml", "rpc: {local: {address: \"127.0.0.1:99999\"}}"),
       "invalid port in rpc.local.address \"127.0.0.1:99999\""},
      {dir.Write("b.yml", "rpc: {remote: {address: \"0.0.0.0:6x\"}}"), "rpc.remote.address"},
      {dir.Write("c.yml", "rpc: {local: {address: \"127.0.0.1:0\"}}"), ""},
      {dir.Write("d.yml", "rpc: {local: {address: \"[::1]:65535\"}}"), ""},
      {"/dev/zero", "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ConfYaml got;
    absl::Status s = LoadConf(c.path, DefaultConfYaml(), &got);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.error));
    }
  }
}

TEST(LoadConf, TextSplitAtCommasWhereAListIsExpected) {
  // With no list default to check the kind against, the text reaches the decoder.
  TempDir dir;
  // The shipped defaults hold a list for this key, so they could not be used here: the text would
  // be ignored as the wrong kind. The space after the comma must be trimmed.
  std::string path = dir.Write("a.yml", "upstream: {server: \"a:6027, b:6027\"}\n");
  ConfYaml got;
  ASSERT_TRUE(LoadConf(path, "upstream: {}\n", &got).ok());
  EXPECT_THAT(got.upstream.server, ElementsAre("a:6027", "b:6027"));
}

// The README's configuration reference is made from the field table; this keeps the two from
// drifting apart. ZINTRA_UPDATE_README=1 writes the table into the README instead.
TEST(ConfigReference, ReadmeShowsTheFieldTable) {
  const std::string readme_path = std::string(ZINTRA_SOURCE_DIR) + "/README.md";
  std::ifstream in(readme_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  const std::string begin = "<!-- config-reference:begin -->\n";
  const std::string end = "<!-- config-reference:end -->";
  const size_t a = readme.find(begin);
  const size_t b = readme.find(end);
  ASSERT_NE(a, std::string::npos) << "README.md lacks " << begin;
  ASSERT_NE(b, std::string::npos) << "README.md lacks " << end;
  const std::string want = ConfigReference();
  if (std::getenv("ZINTRA_UPDATE_README") != nullptr) {
    readme.replace(a + begin.size(), b - a - begin.size(), want);
    std::ofstream(readme_path) << readme;
    return;
  }
  EXPECT_EQ(readme.substr(a + begin.size(), b - a - begin.size()), want)
      << "regenerate with: ZINTRA_UPDATE_README=1 " << ::testing::internal::GetArgvs()[0]
      << " --gtest_filter=ConfigReference.*";
  for (const Field& f : Fields()) EXPECT_FALSE(f.doc.empty()) << f.key;
}

TEST(GetAbsPath, ResolvesAgainstAnAbsoluteRoot) {
  const struct {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/a", "var/log/agent.log", "/opt/a/var/log/agent.log"},
      {"/opt/a", "/tmp/x.log", "/tmp/x.log"},
      {"/opt/a/", "./var//run/../log/x", "/opt/a/var/log/x"},
      {"/opt/a", "../../../x", "/x"},
      {"/opt/a", "..", "/opt"},
      {"/", "x", "/x"},
      {"rel", "x", "x"},
      {"", "x", "x"},
      {"/opt/a", "", ""},
      {"rel", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    EXPECT_EQ(GetAbsPath(c.root, c.path), c.want);
  }
  EXPECT_EQ(GetAbsPath("/opt/a", ConfYaml{}.log.path), "/opt/a/var/log/agent.log");
}

TEST(Get, SetReplacesTheProcessRecord) {
  // Taken before Set and kept, so the later check through c shows that the record is updated in
  // place. The first expectation needs the record to be still at its defaults.
  const ConfYaml& c = Get();
  EXPECT_EQ(c.rpc.local.address, "127.0.0.1:6026");
  ConfYaml changed;
  changed.task.max_worker = 3;
  Set(changed);
  EXPECT_EQ(c.task.max_worker, 3);  // references stay valid across Set
  // The record outlives the test, so the defaults are restored for others in the same process.
  Set(ConfYaml{});
}

}  // namespace
}  // namespace zintra::conf
