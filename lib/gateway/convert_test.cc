/*
 * Checks the gateway's conversions: binding routes, filling request messages, writing JSON answers
 * and error bodies, and mapping status codes and headers. Most tests walk a table of named cases.
 * Two of them hold no expected results of their own: they run the protobuf JSON library on the
 * same input and require the gateway to agree with it, refusals included. Requests take the path a
 * live call would, with a Route bound first and the Binding then passed to FillRequest. The
 * messages come from the gwtest test proto, and the cases share no state.
 */
#include "lib/gateway/convert.h"

#include <cstdint>
#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"
#include "lib/gateway/testdata/gwtest.pb.h"
#include "nlohmann/json.hpp"

namespace zintra::gateway {
namespace {

using nlohmann::json;

// EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. A failed
// bind therefore doesn't stop the caller, which goes on with an empty Binding whose method is
// null.
Binding MustBind(const std::string& method, const std::string& path, const std::string& grpc,
                 const std::string& body) {
  absl::StatusOr<Binding> b = Bind({method, path, grpc, body});
  EXPECT_TRUE(b.ok()) << b.status();
  return b.ok() ? *b : Binding{};
}

TEST(ConvertTest, HttpStatusOfEveryCode) {
  // Indexed by gRPC code, so the order is the data: want[5] is NOT_FOUND, 404, and want[16] is
  // UNAUTHENTICATED, 401.
  const int want[] = {200, 408, 500, 400, 504, 404, 409, 403, 429,
                      400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 0; code < 17; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(HttpStatusFromCode(code), want[code]);
  }
  // A number outside the defined codes 0 to 16 must still give a valid HTTP status.
  EXPECT_EQ(HttpStatusFromCode(99), 500);
}

TEST(ConvertTest, ErrorBodyKeepsKeyOrder) {
  // Compared as text, since parsing would hide the key order and spacing that this test pins.
  EXPECT_EQ(ErrorBody(9, "miss topic arg"),
            R"({"code":9,"message":"miss topic arg","details":[]})");
  // Text that is not UTF-8 still makes valid JSON.
  EXPECT_TRUE(json::accept(ErrorBody(2, "bad \xff byte")));
}

TEST(ConvertTest, BindRefusesWhatHasNoRoute) {
  const struct {
    const char* name;
    // Filled in member order: HTTP method, path, gRPC method, body. Each row is meant to have a
    // single reason to be refused; the streaming row, for one, uses the whole-body form, so no
    // body field can be at fault.
    Route route;
  } cases[] = {
      {"unknown method", {"GET", "/x", "/gwtest.Gw/Nope", ""}},
      {"unknown service", {"GET", "/x", "/gwtest.Nope/Echo", ""}},
      {"not a method path", {"GET", "/x", "gwtest.Gw.Echo", ""}},
      {"client streaming", {"POST", "/x", "/gwtest.Gw/Upload", "*"}},
      {"unknown body field", {"PUT", "/x", "/gwtest.Gw/Level", "nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Bind(c.route).ok());
  }
}

TEST(ConvertTest, ResponsesWriteZeroValues) {
  gwtest::Req req;
  absl::StatusOr<std::string> out = MessageToJson(req);
  ASSERT_TRUE(out.ok());
  // Parsed before comparing, so key order doesn't matter here. The unset message field inner is
  // absent, while the empty list and map are written, and the enum appears under the name of its
  // zero value.
  EXPECT_EQ(json::parse(*out), json::parse(R"({"text":"","big":"0","small":0,"data":"",
      "flag":false,"tags":[],"color":"RED","args":{}})"));

  req.set_big(20000);
  req.set_data("{\"a\":1}");
  out = MessageToJson(req);
  ASSERT_TRUE(out.ok());
  json j = json::parse(*out);
  EXPECT_EQ(j["big"], "20000");
  // The 7 bytes of {"a":1} become 12 base64 characters, padding included.
  EXPECT_EQ(j["data"], "eyJhIjoxfQ==");
}

// Answers are written by a printer of our own for plain messages; it writes exactly what the
// protobuf printer writes (which still writes everything else).
TEST(ConvertTest, AnswersAreWrittenAsTheProtobufPrinterWritesThem) {
  // Calling mutable_req() makes req present even when fill does nothing. That is what separates
  // "zero request" from "empty", where req is unset.
  auto with = [](auto fill) {
    gwtest::Rep rep;
    fill(rep.mutable_req(), &rep);
    return rep;
  };
  const struct {
    const char* name;
    gwtest::Rep rep;
  } cases[] = {
      {"empty", gwtest::Rep()},
      {"zero request", with([](gwtest::Req*, gwtest::Rep*) {})},
      {"every field", with([](gwtest::Req* r, gwtest::Rep* rep) {
         r->set_text("1.0.3 a-b_c/d:e");
         // The smallest int64 has to be computed: 9223372036854775808 without its sign does not
         // fit in a long long.
         r->set_big(-9223372036854775807LL - 1);
         r->set_small(-7);
         // The explicit length keeps the leading zero byte, which would otherwise end the string
         // at once: three binary bytes plus the six of " bytes" make 9.
         r->set_data(std::string("\0\xff\x10 bytes", 9));
         r->set_flag(true);
         r->mutable_inner()->set_name("n");
         r->add_tags("a");
         r->add_tags("");
         r->set_color(gwtest::GREEN);
         (*r->mutable_args())["k"] = "v";
         (*rep->mutable_metadata())["grpcgateway-user-agent"] = "t/1";
       })},
      {"empty inner message", with([](gwtest::Req* r, gwtest::Rep*) { r->mutable_inner(); })},
      {"largest int64", with([](gwtest::Req* r, gwtest::Rep*) { r->set_big(INT64_MAX); })},
      {"unknown enum value",
       with([](gwtest::Req* r, gwtest::Rep*) { r->set_color(static_cast<gwtest::Color>(7)); })},
      {"text needing escapes", with([](gwtest::Req* r, gwtest::Rep*) {
         // Mixes quotes, a newline, HTML characters, U+2028 (e2 80 a8), a control character and a
         // plain two-byte letter, which printers may escape differently.
         r->set_text("say \"hi\"\n<b>&\xe2\x80\xa8\x01 caf\xc3\xa9");
       })},
      {"invalid utf-8", with([](gwtest::Req* r, gwtest::Rep*) { r->set_text("a\xff"); })},
      {"map of two", with([](gwtest::Req* r, gwtest::Rep*) {
         (*r->mutable_args())["b"] = "2";
         (*r->mutable_args())["a"] = "1";
       })},
      {"map key needing escapes",
       with([](gwtest::Req* r, gwtest::Rep*) { (*r->mutable_args())["a\"b"] = "1"; })},
  };
  google::protobuf::util::JsonPrintOptions opts;
  // Without this the reference would drop zero values, which the gateway's answers must contain.
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(c.rep, &want, opts).ok());
    absl::StatusOr<std::string> got = MessageToJson(c.rep);
    ASSERT_TRUE(got.ok()) << got.status();
    // Exact text, so escapes, spacing and field order must all match.
    EXPECT_EQ(*got, want);
  }
}

// Request bodies are read by a parser of our own for plain members; the message it fills is
// the one the protobuf parser fills, and whatever it does not take the protobuf parser reads
// (with the same refusals).
TEST(ConvertTest, BodiesAreReadAsTheProtobufParserReadsThem) {
  const Binding b = MustBind("POST", "/echo", "/gwtest.Gw/Echo", "*");
  // Several bodies sit on either side of a limit: 2147483647 is the largest int32 value and
  // 2147483648 is one too many.
  const char* bodies[] = {
      R"({})",
      R"({"text":"a","big":"7","small":-3,"flag":true,"data":"eyJuIjoxfQ=="})",
      R"({"text":"say \"hi\"\n\u00e9\ud83d\ude00","big":-9223372036854775808,"small":"12"})",
      R"({"big":"18446744073709551615"})",
      R"({"big":9223372036854775807,"small":2147483647})",
      R"({"small":2147483648})",
      R"({"small":1.0})",
      R"({"big":"1e3"})",
      R"({"big":"007"})",
      R"({"flag":"true"})",
      R"({"data":"eyJuIjoxfQ"})",
      R"({"data":"-_8="})",
      R"({"data":"***"})",
      R"({"text":null,"big":null})",
      R"({"nope":[1,{"x":2}],"text":"kept"})",
      R"({"text":"a","text":"b"})",
      R"({"tags":["a"],"tags":["b"]})",
      R"({"inner":{"name":"n"},"color":"GREEN","args":{"k":"v"}})",
      R"([1,2])",
      R"("text")",
  };
  google::protobuf::util::JsonParseOptions opts;
  // Must match the gateway's own leniency, or the body with "nope" would be refused by the
  // reference alone.
  opts.ignore_unknown_fields = true;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    gwtest::Req want;
    const bool ok = google::protobuf::util::JsonStringToMessage(body, &want, opts).ok();
    http::Request req;
    req.method = "POST";
    req.path = "/echo";
    req.body = body;
    gwtest::Req got;
    absl::Status s = FillRequest(b, req, &got);
    EXPECT_EQ(s.ok(), ok) << s;
    // After a refusal either message may be partly filled, so contents are compared only on
    // success.
    if (ok) {
      // No body here puts more than one entry in the map, so map order cannot upset the byte
      // comparison.
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << got.DebugString();
    } else {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST(ConvertTest, FillRequest) {
  const struct {
    const char* name;
    const char* body_field;  // "" none, "*" whole
    const char* query;
    const char* body;
    bool ok;
    const char* want;  // JSON of the expected request (fields that matter)
  } cases[] = {
      {"whole body", "*", "", R"({"text":"a","big":12,"small":3})", true,
       R"({"text":"a","big":"12","small":3})"},
      {"int64 as string", "*", "", R"({"big":"9007199254740993"})", true,
       R"({"big":"9007199254740993"})"},
      {"unknown field ignored", "*", "", R"({"text":"a","nope":{"x":[1]}})", true,
       R"({"text":"a"})"},
      {"base64 bytes", "*", "", R"({"data":"eyJhIjoxfQ=="})", true, R"({"data":"eyJhIjoxfQ=="})"},
      {"bad base64", "*", "", R"({"data":"!!not base64!!"})", false, ""},
      {"bad json", "*", "", R"({"text":)", false, ""},
      {"not an object", "*", "", R"([1,2])", false, ""},
      {"empty body", "*", "", "  ", true, "{}"},
      {"whole body ignores query", "*", "text=q", R"({"small":1})", true, R"({"small":1})"},
      {"field body string", "text", "", R"("warn")", true, R"({"text":"warn"})"},
      {"field body bare word", "text", "", "warn", false, ""},
      {"field body trailing garbage", "text", "", R"("warn","big":1)", false, ""},
      {"field body int64 number", "big", "", "20000", true, R"({"big":"20000"})"},
      {"field body int64 string", "big", "", R"("20000")", true, R"({"big":"20000"})"},
      {"field body wrong type", "big", "", R"("abc")", false, ""},
      {"field body and query", "text", "text=q&small=4", R"("b")", true,
       R"({"text":"b","small":4})"},
      {"query scalars", "", "text=x&big=5&flag=true&color=GREEN", "", true,
       R"({"text":"x","big":"5","flag":true,"color":"GREEN"})"},
      {"query nested and repeated", "", "inner.name=n&tags=a&tags=b", "", true,
       R"({"inner":{"name":"n"},"tags":["a","b"]})"},
      {"query unknown ignored", "", "nope=1&inner.nope=2&text.x=3", "", true, "{}"},
      {"query bad number", "", "small=abc", "", false, ""},
      {"query bad bool", "", "flag=maybe", "", false, ""},
      {"query message field", "", "inner=x", "", false, ""},
      {"query not utf-8", "", "text=%ff%fe", "", false, ""},
      {"body ignored without body field", "", "", "not json at all", true, "{}"},
      {"deep nesting refused", "*", "", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b = MustBind("POST", "/x", "/gwtest.Gw/Echo", c.body_field);
    http::Request req;
    req.method = "POST";
    req.path = "/x";
    // Both forms of the query come from the same text, so they agree whichever one is read.
    req.raw_query = c.query;
    req.query = http::ParseQuery(c.query);
    // A null body stands for 10,000 nested arrays, which must end in an ordinary error status.
    req.body = c.body ? c.body : std::string(10000, '[') + std::string(10000, ']');
    gwtest::Req msg;
    absl::Status s = FillRequest(b, req, &msg);
    ASSERT_EQ(s.ok(), c.ok) << s;
    if (!c.ok) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
      // Refused rows have an empty want, which is not JSON and would fail the parse below.
      continue;
    }
    gwtest::Req want;
    // Default options reject unknown fields, so a misspelled name in the table fails its row
    // instead of passing unnoticed.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.want, &want).ok());
    // The whole messages are compared, so a field missing from want must also be unset in msg.
    // This is how "whole body ignores query" proves that text stayed empty.
    EXPECT_EQ(msg.SerializeAsString(), want.SerializeAsString()) << msg.ShortDebugString();
  }
}

TEST(ConvertTest, MetadataFromHeaders) {
  const struct {
    const char* name;
    http::Headers headers;
    bool ok;
    // Order counts: User-Agent, Accept and Content-Type go in, and accept, content-type and
    // user-agent must come out. Unused when ok is false.
    Metadata want;
  } cases[] = {
      {"prefix stripped, key lowered", {{"Grpc-Metadata-Trace", "abc"}}, true, {{"trace", "abc"}}},
      {"standard headers forwarded",
       {{"User-Agent", "curl/7"}, {"Accept", "*/*"}, {"Content-Type", "application/json"}},
       true,
       {{"grpcgateway-accept", "*/*"},
        {"grpcgateway-content-type", "application/json"},
        {"grpcgateway-user-agent", "curl/7"}}},
      {"other headers dropped", {{"X-Custom", "1"}, {"Connection", "keep-alive"}}, true, {}},
      {"binary value decoded",
       {{"Grpc-Metadata-Blob-Bin", "AAEC"}},
       true,
       {{"blob-bin", std::string("\0\1\2", 3)}}},
      {"bad binary value", {{"Grpc-Metadata-Blob-Bin", "%%%"}}, false, {}},
      {"illegal key", {{"Grpc-Metadata-A*B", "1"}}, false, {}},
      {"empty key", {{"Grpc-Metadata-", "1"}}, false, {}},
      {"reserved key", {{"Grpc-Metadata-Grpc-Timeout", "1S"}}, false, {}},
      {"transport key", {{"Grpc-Metadata-TE", "gzip"}}, false, {}},
      {"illegal value", {{"Grpc-Metadata-K", "a\nb"}}, false, {}},
      {"standard header with illegal value skipped", {{"User-Agent", "caf\xc3\xa9"}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Metadata> md = MetadataFromHeaders(c.headers);
    // ASSERT ends the test at the first mismatch, so the value is not read from a failed result.
    ASSERT_EQ(md.ok(), c.ok) << md.status();
    if (c.ok) {
      EXPECT_EQ(*md, c.want);
    }
  }
}

}  // namespace
}  // namespace zintra::gateway
