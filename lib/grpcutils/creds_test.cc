/*
 * Runs GetGrpcCreds in two ways: a table of edits to one working configuration, which checks the
 * exact error text or which member gets set, and real mutual-TLS calls, which check which peers
 * accept each other. Both tests start from AgentConf() and change just the fields a case is about.
 * Certificates come from testcerts::Get(), whose directory also receives the extra files written
 * here.
 */
#include "lib/grpcutils/creds.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "pb/remote/agent.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::grpcutils {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string rather than an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unnamed stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the path is returned. An existing file of that name is overwritten.
std::string WriteFile(const std::string& name, const std::string& content) {
  const std::string path = testcerts::Get().dir + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Leaves `key` and the *_data fields empty and is_server false, so a case gets neither decryption
// nor a fallback unless it sets them itself.
CredsConf AgentConf() {
  const testcerts::Certs& c = testcerts::Get();
  CredsConf conf;
  conf.ca_path = c.ca_crt;
  conf.cert_path = c.agent_crt;
  conf.key_path = c.agent_key;
  conf.name = testcerts::kServerName;
  return conf;
}

TEST(GetGrpcCredsTest, Loading) {
  const testcerts::Certs& c = testcerts::Get();
  // Must not exist: the expected messages contain the text for a nonexistent file, the one read
  // error that lets the fallback data in.
  const std::string missing = c.dir + "/missing.pem";
  const std::string no_pem = WriteFile("no-pem.txt", "not a certificate\n");
  // The first block is well-formed PEM, but its body decodes to three zero bytes, which is no
  // certificate. Loading must pass over it and still find the real CA behind it.
  const std::string junk_then_ca =
      WriteFile("junk-ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                   ReadAll(c.ca_crt));
  const struct {
    const char* name;
    std::function<void(CredsConf*)> edit;
    std::string error;  // empty: success
  } cases[] = {
      {"plain files", [](CredsConf*) {}, ""},
      {"plain files while a key is set", [&](CredsConf* f) { f->key = c.crypto_key; }, ""},
      {"encrypted files",
       [&](CredsConf* f) {
         f->key = c.crypto_key;
         f->cert_path = c.agent_crt_enc;
         f->key_path = c.agent_key_enc;
         f->ca_path = c.ca_crt_enc;
       },
       ""},
      {"encrypted files without the key",
       [&](CredsConf* f) {
         // With no key the encrypted text is not decrypted, so reading succeeds and the failure
         // first shows when the pair is parsed. The CA file stays plain here.
         f->cert_path = c.agent_crt_enc;
         f->key_path = c.agent_key_enc;
       },
       "load x509 key pair fail: no certificate found in pem data"},
      {"missing files, encrypted fallback data",
       [&](CredsConf* f) {
         f->key = c.crypto_key;
         f->cert_path = f->key_path = f->ca_path = missing;
         f->cert_data = ReadAll(c.agent_crt_enc);
         f->key_data = ReadAll(c.agent_key_enc);
         f->ca_data = ReadAll(c.ca_crt_enc);
       },
       ""},
      {"missing cert, no fallback", [&](CredsConf* f) { f->cert_path = missing; },
       "read pem file " + missing + " fail: open " + missing + ": No such file or directory"},
      {"missing key, no fallback", [&](CredsConf* f) { f->key_path = missing; },
       "read key file " + missing + " fail: open " + missing + ": No such file or directory"},
      {"missing ca, no fallback", [&](CredsConf* f) { f->ca_path = missing; },
       "read ca file fail: open " + missing + ": No such file or directory"},
      {"unreadable cert ignores the fallback",
       [&](CredsConf* f) {
         f->cert_path = c.dir;  // a directory: opens, but cannot be read
         // Usable data on purpose: if the read error let the fallback in, the case would succeed
         // and the test would notice.
         f->cert_data = ReadAll(c.agent_crt);
       },
       "read pem file " + c.dir + " fail: read " + c.dir + ": Is a directory"},
      {"cert without pem", [&](CredsConf* f) { f->cert_path = no_pem; },
       "load x509 key pair fail: no certificate found in pem data"},
      {"key file holds a certificate", [&](CredsConf* f) { f->key_path = c.agent_crt; },
       "load x509 key pair fail: no private key found in key data"},
      {"key of another certificate", [&](CredsConf* f) { f->key_path = c.server_key; },
       "load x509 key pair fail: private key does not match public key"},
      {"ca without certificates", [&](CredsConf* f) { f->ca_path = no_pem; },
       "append certs from pem fail"},
      {"ca with a broken block before a good one", [&](CredsConf* f) { f->ca_path = junk_then_ca; },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both roles must load the same material and report the same errors, so each case runs once as
    // client and once as server.
    for (bool is_server : {false, true}) {
      // A fresh configuration for each pass keeps one case's edit out of the next.
      CredsConf conf = AgentConf();
      conf.is_server = is_server;
      tc.edit(&conf);
      absl::StatusOr<GrpcCreds> creds = GetGrpcCreds(conf);
      if (tc.error.empty()) {
        // ASSERT rather than EXPECT, because the lines below dereference the result, which is not
        // allowed on an error status.
        ASSERT_TRUE(creds.ok()) << creds.status();
        EXPECT_EQ(creds->channel != nullptr, !is_server);
        EXPECT_EQ(creds->server != nullptr, is_server);
      } else {
        ASSERT_FALSE(creds.ok());
        // Compares the whole message, so the step prefix, the path and the system error text are
        // all pinned down.
        EXPECT_EQ(creds.status().message(), tc.error);
      }
    }
  }
}

// Real handshakes against the fake central server. The address dialled is an IP that no
// certificate names, so success also shows that the expected name is what gets checked.
TEST(GetGrpcCredsTest, MutualTLS) {
  const testcerts::Certs& c = testcerts::Get();
  const struct {
    const char* name;
    std::string server_crt, server_key;  // the fake server's identity
    std::string client_ca, client_crt, client_key;
    bool ok;
  } cases[] = {
      {"trusted both ways", c.server_crt, c.server_key, c.ca_crt, c.agent_crt, c.agent_key, true},
      {"proxy certificate carrying the name", c.proxy_crt, c.proxy_key, c.ca_crt, c.agent_crt,
       c.agent_key, true},
      {"client trusts another ca", c.server_crt, c.server_key, c.other_ca_crt, c.agent_crt,
       c.agent_key, false},
      {"client certificate from another ca", c.server_crt, c.server_key, c.ca_crt,
       c.other_agent_crt, c.other_agent_key, false},
      {"server certificate without the name", c.wrongname_crt, c.wrongname_key, c.ca_crt,
       c.agent_crt, c.agent_key, false},
      {"server certificate from another ca", c.other_server_crt, c.other_server_key, c.ca_crt,
       c.agent_crt, c.agent_key, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeupstream::Options options;
    // The fake trusts the same CA in every row. A foreign client certificate is therefore refused
    // by the server side, while client_ca, server_crt and the expected name decide the client
    // side.
    options.ca_path = c.ca_crt;
    options.cert_path = tc.server_crt;
    options.key_path = tc.server_key;
    // A new server for each row, so the calls counted below belong to that row alone.
    auto fake = fakeupstream::FakeUpstream::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.status();

    CredsConf conf = AgentConf();
    conf.ca_path = tc.client_ca;
    conf.cert_path = tc.client_crt;
    conf.key_path = tc.client_key;
    auto creds = GetGrpcCreds(conf);
    // Loading succeeds in the failing rows too: each certificate matches its own key, and the
    // mismatch between the peers can show only in the handshake.
    ASSERT_TRUE(creds.ok()) << creds.status();
    // Without ClientChannelArgs() gRPC would check the certificate against the dialled address,
    // and the rows that should succeed would fail as well.
    auto channel =
        grpc::CreateCustomChannel((*fake)->address(), creds->channel, ClientChannelArgs(conf));
    auto stub = remote::Agent::NewStub(channel);
    grpc::ClientContext cc;
    // Bounds a handshake that hangs. Running into it gives DEADLINE_EXCEEDED, which fails the row
    // whichever result it expects.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    remote::PingRep rep;
    const grpc::Status s = stub->Ping(&cc, remote::AgentID(), &rep);
    if (tc.ok) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      const auto calls = (*fake)->Calls(fakeupstream::kPing);
      ASSERT_EQ(calls.size(), 1u);
      // Shows that the server authenticated the client by its certificate, not merely that the
      // call went through.
      EXPECT_NE(
          std::find(calls[0].peer_identity.begin(), calls[0].peer_identity.end(), "zintra-agent"),
          calls[0].peer_identity.end());
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
      // The refusal must come before the request is handled, so the server may not have seen any
      // Ping.
      EXPECT_EQ((*fake)->CallCount(fakeupstream::kPing), 0);
    }
  }
}

}  // namespace
}  // namespace zintra::grpcutils
