/*
 * Runs kind detection, merging, parsing and decoding over small YAML snippets, mostly as rows of a
 * table. MustParse turns a snippet into a tree, the function under test runs on it, and the result
 * is compared as a string. Render flattens a whole tree for that purpose, while the decode test
 * has its own renderer that turns a failure into "error". In the table tests SCOPED_TRACE names
 * the row, so a failed expectation can be traced to its snippet.
 */
#include "lib/config/config.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zintra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A bad snippet is recorded with EXPECT rather than ASSERT, because ASSERT needs a function
// returning void. The test then goes on with a null node.
YAML::Node MustParse(const std::string& text) {
  absl::StatusOr<YAML::Node> node = ParseYaml(text);
  EXPECT_TRUE(node.ok()) << node.status();
  return node.ok() ? *node : YAML::Node();
}

// Compact rendering of a tree for comparisons: scalars as written, [a,b], {k:v,k:v}.
std::string Render(const YAML::Node& node) {
  // This check has to come first: asking an invalid yaml-cpp node for its type throws.
  if (!node.IsDefined()) return "<undefined>";
  if (node.IsNull()) return "~";
  // Scalar() gives the content without quotes or tag, so 42 and "42" render alike. Tests about the
  // kind of a value must therefore ask KindOf.
  if (node.IsScalar()) return node.Scalar();
  std::string out = node.IsSequence() ? "[" : "{";
  bool first = true;
  for (const auto& item : node) {
    if (!first) out += ",";
    first = false;
    // Items of a sequence are nodes, items of a map are key and value pairs. Key order shows in
    // the output, so a map's expected string must list the default keys first and added ones after
    // them.
    out += node.IsSequence() ? Render(item) : item.first.Scalar() + ":" + Render(item.second);
  }
  return out + (node.IsSequence() ? "]" : "}");
}

TEST(KindOf, FollowsHowTheScalarIsWritten) {
  const struct {
    const char* yaml;
    Kind want;
  } cases[] = {
      {"v: abc", Kind::kText},
      {"v: \"123\"", Kind::kText},
      {"v: '1.5'", Kind::kText},
      {"v: !!str 123", Kind::kText},
      {"v: |\n  12\n", Kind::kText},
      {"v: 8.8.8.8", Kind::kText},
      {"v: 1.2.3", Kind::kText},
      {"v: y", Kind::kText},
      {"v: 123", Kind::kInteger},
      {"v: -7", Kind::kInteger},
      {"v: 0x1F", Kind::kInteger},
      {"v: 0o17", Kind::kInteger},
      {"v: !!int \"5\"", Kind::kInteger},
      {"v: 1.5", Kind::kFraction},
      {"v: 1e3", Kind::kFraction},
      {"v: .inf", Kind::kFraction},
      {"v: true", Kind::kSwitch},
      {"v: False", Kind::kSwitch},
      {"v: ON", Kind::kSwitch},
      {"v: no", Kind::kSwitch},
      {"v:", Kind::kNull},
      {"v: ~", Kind::kNull},
      {"v: NULL", Kind::kNull},
      {"v: [a]", Kind::kList},
      {"v: {a: 1}", Kind::kMap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The kinds are compared by name so that a failure prints words such as "text" instead of raw
    // enum values.
    EXPECT_EQ(KindName(KindOf(MustParse(c.yaml)["v"])), KindName(c.want));
  }
}

TEST(Merge, KeyByKeyRules) {
  // The defaults offer a text, a switch, an integer, a list and a null to merge over. The quotes
  // are what make id a text. In default:6027 no blank follows the colon, so it is one scalar and
  // not a map.
  const std::string defaults = R"(
core: {id: "", debug: false}
task: {queue_size: 100, max_worker: 200}
upstream: {server: [default:6027], server_name: center}
nulled: ~
)";
  // A row whose overlay value is refused expects the default back: queue_size 1.5 is a fraction
  // over an integer, so the result is still 100. A row whose value is taken expects the overlay's
  // spelling, such as "on" for debug.
  const struct {
    const char* name;
    const char* overlay;
    const char* path;  // section, or section.key
    const char* want;
  } cases[] = {
      {"only one key set", "task: {max_worker: 10}", "task", "{queue_size:100,max_worker:10}"},
      {"list replaced whole", "upstream: {server: [a:6027, b:6027]}", "upstream.server",
       "[a:6027,b:6027]"},
      {"integer where text ignored", "core: {id: 123}", "core.id", ""},
      {"tagged text where text taken", "core: {id: !!str 123}", "core.id", "123"},
      {"quoted digits where integer ignored", "task: {queue_size: \"500\"}", "task.queue_size",
       "100"},
      {"plain number where integer taken", "task: {queue_size: 500}", "task.queue_size", "500"},
      {"fraction where integer ignored", "task: {queue_size: 1.5}", "task.queue_size", "100"},
      {"keys compared without case", "TASK: {QUEUE_SIZE: 7}", "task",
       "{queue_size:7,max_worker:200}"},
      {"switch taken", "core: {debug: on}", "core.debug", "on"},
      {"text where switch ignored", "core: {debug: \"true\"}", "core.debug", "false"},
      {"null in the file ignored", "upstream: {server_name: ~}", "upstream.server_name", "center"},
      {"text where list ignored", "upstream: {server: \"a:1,b:2\"}", "upstream.server",
       "[default:6027]"},
      {"list where text ignored", "upstream: {server_name: [x]}", "upstream.server_name", "center"},
      {"scalar over a section ignored", "task: 5", "task", "{queue_size:100,max_worker:200}"},
      {"section over a scalar ignored", "core: {id: {a: 1}}", "core.id", ""},
      {"unknown key added", "task: {extra: x}", "task.extra", "x"},
      {"unknown section added", "newsec: {a: [1]}", "newsec", "{a:[1]}"},
      {"null default takes any kind", "nulled: [1, 2]", "nulled", "[1,2]"},
      {"empty file", "", "task", "{queue_size:100,max_worker:200}"},
  };
  // One base serves all rows. Copies of a YAML::Node share their data, so a Merge that wrote into
  // its input would spoil later rows and the check after the loop.
  YAML::Node base = MustParse(defaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<YAML::Node> merged = Merge(base, MustParse(c.overlay));
    ASSERT_TRUE(merged.ok()) << merged.status();
    std::string path = c.path;
    // "task.queue_size" splits at index 4 into "task" and "queue_size". Without a dot, substr(0,
    // npos) is the whole path and the section itself is compared.
    size_t dot = path.find('.');
    YAML::Node got = FindKey(*merged, path.substr(0, dot));
    // Assigning to a YAML::Node also redirects the node it held, so this changes the section
    // inside *merged. Nothing reads that tree afterwards, and the next row merges afresh.
    if (dot != std::string::npos) got = FindKey(got, path.substr(dot + 1));
    EXPECT_EQ(Render(got), c.want);
  }
  // The defaults themselves are never modified.
  EXPECT_EQ(Render(base["task"]), "{queue_size:100,max_worker:200}");
}

TEST(Merge, KeepsTheKindOfMergedScalars) {
  // Both overlay values match the default's kind but could lose it on the way: "42" is text only
  // through its quotes, and would read as an integer if the merge kept just the characters.
  YAML::Node merged = *Merge(MustParse("a: x\nb: 1\n"), MustParse("a: \"42\"\nb: 0x10\n"));
  EXPECT_EQ(KindOf(merged["a"]), Kind::kText);
  EXPECT_EQ(KindOf(merged["b"]), Kind::kInteger);
}

TEST(Merge, RootsMustBeMaps) {
  EXPECT_FALSE(Merge(MustParse("a: 1"), MustParse("just text")).ok());
  EXPECT_FALSE(Merge(MustParse("[1]"), MustParse("a: 1")).ok());
  // A default-constructed node is null. As defaults it acts like an empty map, so each overlay key
  // counts as new and is added.
  EXPECT_EQ(Render(*Merge(YAML::Node(), MustParse("a: 1"))), "{a:1}");
}

TEST(ParseYaml, SyntaxErrorIsReturned) {
  // The flow map is never closed, so the parser meets the end of the input inside it.
  absl::StatusOr<YAML::Node> node = ParseYaml("task: {queue_size: 1\n");
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(ParseYaml("").ok());
}

TEST(Decode, LenientConversions) {
  // Each value is pasted after "v: ", so escaped quotes make it a YAML text. Among the integers,
  // -0x10 fails because only the decimal form takes a sign, 5.0 passes as a whole fraction, and
  // 9223372036854775807 is the largest signed 64-bit value, which the row of twenty nines exceeds.
  // The lists show both sources: a YAML list, and a text split at commas.
  const struct {
    const char* yaml;  // value of v
    const char* want;  // rendered result, or "error"
  } ints[] = {{"42", "42"},
              {"-0x10", "error"},
              {"0x10", "16"},
              {"0o17", "15"},
              {"\" 42 \"", "42"},
              {"5.0", "5"},
              {"5.5", "error"},
              {"abc", "error"},
              {"99999999999999999999", "error"},
              {"true", "error"},
              {"9223372036854775807", "9223372036854775807"},
              {"[1]", "error"}},
    switches[] = {{"true", "1"},  {"\"true\"", "1"},  {"Off", "0"},   {"1", "1"},
                  {"\"F\"", "0"}, {"maybe", "error"}, {"2", "error"}, {"{a: 1}", "error"}},
    lists[] = {{"[a, 1, true]", "[a,1,true]"},
               {"\"a:1, b:2 ,c\"", "[a:1,b:2,c]"},
               {"\"\"", "[]"},
               {"one", "[one]"},
               {"~", "[]"},
               {"[{a: 1}]", "error"},
               {"{a: 1}", "error"}},
    texts[] = {{"abc", "abc"}, {"123", "123"}, {"~", ""}, {"[a]", "error"}};
  // One lambda serves all four result types, choosing the branch at compile time. A bool reaches
  // std::to_string as an int, which is why the switch rows expect "1" and "0".
  auto render = [](const auto& v) -> std::string {
    if (!v.ok()) return "error";
    using T = std::decay_t<decltype(*v)>;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      std::string out = "[";
      for (size_t i = 0; i < v->size(); ++i) out += (i ? "," : "") + (*v)[i];
      return out + "]";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(std::string("integer ") + c.yaml);
    EXPECT_EQ(render(DecodeInteger(MustParse(std::string("v: ") + c.yaml)["v"])), c.want);
  }
  for (const auto& c : switches) {
    SCOPED_TRACE(std::string("switch ") + c.yaml);
    EXPECT_EQ(render(DecodeSwitch(MustParse(std::string("v: ") + c.yaml)["v"])), c.want);
  }
  for (const auto& c : lists) {
    SCOPED_TRACE(std::string("list ") + c.yaml);
    EXPECT_EQ(render(DecodeList(MustParse(std::string("v: ") + c.yaml)["v"])), c.want);
  }
  for (const auto& c : texts) {
    SCOPED_TRACE(std::string("text ") + c.yaml);
    EXPECT_EQ(render(DecodeText(MustParse(std::string("v: ") + c.yaml)["v"])), c.want);
  }
}

// The tree spells its keys "Task" and "Queue_Size" while the lookups use lower case, so this also
// covers matching without regard to case.
TEST(Decoder, FillsMembersAndReportsFirstError) {
  YAML::Node tree = MustParse(R"(
Task: {Queue_Size: "12", name: x, debug: "yes", servers: "a,b"}
bad: {n: abc, m: also-bad}
flat: 3
)");
  Decoder d(tree);
  // The start values 9 and 5 occur nowhere in the tree, so a member that should have stayed
  // unchanged but was written would show.
  int64_t queue_size = 0, untouched = 9, n = 5;
  std::string name;
  bool debug = false;
  std::vector<std::string> servers;
  // The section is a separate Decoder but shares its state with d, so whatever task records can be
  // read through d.
  Decoder task = d.Section("task");
  task.Decode("queue_size", &queue_size);
  task.Decode("name", &name);
  task.Decode("debug", &debug);
  task.Decode("servers", &servers);
  task.Decode("absent", &untouched);
  // An absent section still gives a usable Decoder. Both the section and the key asked of it are
  // noted as missing, and neither counts as an error.
  d.Section("nosection").Decode("k", &untouched);
  EXPECT_TRUE(d.status().ok()) << d.status();
  EXPECT_EQ(queue_size, 12);
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(debug);
  EXPECT_THAT(servers, ElementsAre("a", "b"));
  EXPECT_EQ(untouched, 9);
  EXPECT_THAT(d.missing(), ElementsAre("task.absent", "nosection", "nosection.k"));

  Decoder bad = d.Section("bad");
  bad.Decode("n", &n);
  // This fails too, but only the first error is kept, so the message below still names bad.n.
  // Neither failure writes to n.
  bad.Decode("m", &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(d.status().message(), "decode bad.n fail: cannot decode text \"abc\" as integer");

  // A fresh Decoder is needed because d already holds an error, which would hide this one.
  Decoder other(tree);
  other.Section("flat");
  EXPECT_THAT(std::string(other.status().message()), HasSubstr("decode flat fail"));
  // Construction alone looks up no key, and the new Decoder does not share the notes of the others
  // on the same tree.
  EXPECT_THAT(Decoder(tree).missing(), IsEmpty());
}

}  // namespace
}  // namespace zintra::config
