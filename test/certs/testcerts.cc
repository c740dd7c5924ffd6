/*
 * Makes one set of certificates per process by running a shell script in a fresh temporary
 * directory. The first Get() calls Make(), which creates the directory, registers its removal at
 * exit, runs the script and fills in the paths; only crypto_key is read into memory. A failed step
 * ends the process through Fail(), so Get() has no error to return.
 */
#include "test/certs/testcerts.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zintra::testcerts {
namespace {

std::string* g_dir = nullptr;

void RemoveDir() {
  // The error_code overload reports file system errors without throwing, since an exception
  // leaving an atexit handler terminates the process.
  std::error_code ec;
  std::filesystem::remove_all(*g_dir, ec);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "testcerts: %s\n", what.c_str());
  std::abort();
}

Certs Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zintra-certs-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed");
  g_dir = new std::string(tmpl);
  std::atexit(RemoveDir);

  const std::string cmd = std::string("bash '") + ZINTRA_MAKE_CERTS_SCRIPT + "' '" + tmpl + "'";
  const int rc = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code: -1 means no child was made, and WEXITSTATUS
  // is meaningful only after WIFEXITED.
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) Fail("make-certs.sh failed: " + cmd);

  auto p = [&](const char* name) { return tmpl + "/" + name; };
  Certs c;
  c.dir = tmpl;
  c.ca_crt = p("ca.crt");
  c.ca_key = p("ca.key");
  c.server_crt = p("server.crt");
  c.server_key = p("server.key");
  c.agent_crt = p("agent.crt");
  c.agent_key = p("agent.key");
  c.proxy_crt = p("proxy.crt");
  c.proxy_key = p("proxy.key");
  c.wrongname_crt = p("wrongname.crt");
  c.wrongname_key = p("wrongname.key");
  c.other_ca_crt = p("other-ca.crt");
  c.other_agent_crt = p("other-agent.crt");
  c.other_agent_key = p("other-agent.key");
  c.other_server_crt = p("other-server.crt");
  c.other_server_key = p("other-server.key");
  c.agent_crt_enc = p("agent.crt.enc");
  c.agent_key_enc = p("agent.key.enc");
  c.ca_crt_enc = p("ca.crt.enc");
  std::ifstream in(p("crypto_key"), std::ios::binary);
  c.crypto_key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (c.crypto_key.empty()) Fail("no crypto_key in " + tmpl);
  return c;
}

}  // namespace

const Certs& Get() {
  // Initialisation of a local static runs once even with concurrent callers, and the heap object
  // is not destroyed, so references stay valid during exit.
  static const Certs* certs = new Certs(Make());
  return *certs;
}

}  // namespace zintra::testcerts
