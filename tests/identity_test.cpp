/*
 * Compares digests, client ids and default subjects with fixed strings, so a change in hashing,
 * byte order or hex case fails here. The digest from Sha1Digest feeds both the client id and the
 * subject, and the host name is checked against the kernel's own value under /proc.
 */
#include "lib/transport/identity.h"

#include <gtest/gtest.h>
#include "tests/support/assertions.h"

#include <fstream>
#include <string>

namespace kelvo {
namespace {

std::string hex(const Digest& d) {
  std::string out;
  // Room for two hex digits and the NUL that snprintf adds.
  char buf[3];
  for (auto b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(Identity, DigestIsSha1OfTheCommandLineBytes) {
  struct Case {
    std::string text, sha1;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"/bin/echo a b", "0a1a9d15606fe2f694b112c33a76486180091cde"},
      {std::string("\xff\x00z", 3), "cb4692404e91e468681fbfda78fc214d20e8aee1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Sha1Digest(c.text)), c.sha1) << c.text;
}

TEST(Identity, ClientIdJoinsHostBytesAndDigestInLowercaseHex) {
  const Digest digest = Sha1Digest("abc");
  // The bytes of "ab" are 0x61 and 0x62, so 6162 precedes the digest; an empty host leaves the
  // digest directly after the dash.
  EXPECT_EQ(clientId("ab", digest), "kelvo-6162a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(clientId("", digest), "kelvo-a9993e364706816aba3e25717850c26c9cd0d89d");
  // Bytes are taken as they are: no case folding, non-ASCII bytes in hex.
  EXPECT_EQ(clientId("A\xc3\xa9", digest), "kelvo-41c3a9a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(clientId("host-1", digest), clientId("host-2", digest));
}

TEST(Identity, DefaultSubjectDependsOnTheDigestAlone) {
  EXPECT_EQ(DefaultSubject(Sha1Digest("abc")),
            "kelvo.cmd.a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(DefaultSubject(Sha1Digest("abc")), DefaultSubject(Sha1Digest("abd")));
}

TEST(Identity, HostnameIsTheKernelNodeName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(in, expected);
  auto got = hostname();
  ASSERT_OK(got);
  EXPECT_EQ(*got, expected);
}

}  // namespace
}  // namespace kelvo
