#include "lib/grpcutils/decrypt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace zintra::grpcutils {
namespace {

// Encrypts with the openssl command line, as operators prepare key files.
class DecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/decrypt_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `extra` are further flags of `openssl enc` ("-a", "-nopad").
  std::string OpenSSLEnc(const std::string& plain, const std::string& pass,
                         const std::string& extra = "") {
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    std::ofstream(in, std::ios::binary) << plain;
    const std::string cmd = "openssl enc -aes-256-cbc -md md5 -salt " + extra +
                            " -pass pass:" + pass + " -in " + in + " -out " + out + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string output;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) output += buf;
    const int rc = p != nullptr ? pclose(p) : -1;
    EXPECT_EQ(rc, 0) << output;
    std::ifstream f(out, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(DecryptTest, DecryptsWhatOpenSSLEncrypted) {
  const struct {
    const char* name;
    std::string plain;
  } cases[] = {
      {"empty", ""},
      {"short", "hello"},
      {"one block", std::string(16, 'x')},
      {"pem-like", "-----BEGIN PRIVATE KEY-----\n" + std::string(300, 'A') + "\n-----END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = OpenSSLEnc(c.plain, "s3cret");
    absl::StatusOr<std::string> got = Decrypt("s3cret", raw);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.plain);
    // Base64 as `openssl enc -a` writes it: 64 columns, line breaks.
    const std::string b64 = OpenSSLEnc(c.plain, "s3cret", "-a");
    got = DecryptBase64("s3cret", b64);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.plain);
    // A wrong passphrase never yields the plain text.
    got = Decrypt("wrong", raw);
    EXPECT_TRUE(!got.ok() || *got != c.plain);
  }
}

TEST_F(DecryptTest, RejectsMalformedData) {
  const std::string salted = "Salted__12345678";
  std::string zero_pad = std::string(15, 'a') + '\0';
  const struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"shorter than a block", "Salted__1234", "cipher data length less than aes block size"},
      {"no salt header", "NotSalted_______" + std::string(16, 'x'),
       "does not appear to have been encrypted with OpenSSL, salt header missing"},
      {"not whole blocks", salted + std::string(17, 'x'), "bad blocksize(33), aes.BlockSize = 16"},
      {"nothing after the salt", salted, "invalid data len 0"},
      {"padding byte 0", OpenSSLEnc(zero_pad, "k", "-nopad"), "invalid padding length: 0"},
      {"padding byte 17", OpenSSLEnc(std::string(15, 'a') + '\x11', "k", "-nopad"),
       "invalid padding length: 17"},
      {"padding bytes differ", OpenSSLEnc(std::string(14, 'a') + "\x01\x02", "k", "-nopad"),
       "invalid padding data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = Decrypt("k", c.data);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

TEST(Base64Test, StandardWithPaddingSkippingLineBreaks) {
  const struct {
    const char* in;
    bool ok;
    const char* want;  // decoded text or error
  } cases[] = {
      {"", true, ""},
      {"aGk=", true, "hi"},
      {"aGV5", true, "hey"},
      {"aA==", true, "h"},
      {"aGV5\r\naGk=\n", true, "heyhi"},
      {"aGk", false, "illegal base64 data at input byte 3"},
      {"aA=", false, "illegal base64 data at input byte 3"},
      {"a===", false, "illegal base64 data at input byte 1"},
      {"aGk=aGk=", false, "illegal base64 data at input byte 4"},
      {"aG-5", false, "illegal base64 data at input byte 2"},
      {"aGV5 ", false, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<std::string> got = Base64StdDecode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << got.status();
    EXPECT_EQ(c.ok ? *got : std::string(got.status().message()), c.want);
  }
  // DecryptBase64 passes decoding errors through unchanged.
  EXPECT_EQ(DecryptBase64("k", "a===").status().message(), "illegal base64 data at input byte 1");
}

}  // namespace
}  // namespace zintra::grpcutils
