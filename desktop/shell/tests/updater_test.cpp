// Signature checks of update packages and version order.
#include "framework/updater.h"

#include <gtest/gtest.h>

#include "tests/test_signer.h"

namespace orv::fw {
namespace {

using shell::testing::b64;
using shell::testing::Signer;

// The table runs each case through verify_minisign and compares only the failure message, with ""
// meaning success; apart from the two valid cases, each case changes one input of a valid signing:
// the data, the key, the key id, the trusted comment or the encoding.
TEST(Minisign, Table) {
  Signer key, other;
  const std::string data = "#!/bin/sh\necho new version\n";
  std::string good = key.sign(data);
  // The false argument gives the signature form the table calls legacy; it must verify against the
  // same key and data as the default form.
  std::string legacy = key.sign(data, false);
  // Kept in a named string because its address is passed below as the key id to write into a
  // signature made with the other key.
  std::string other_id = other.keyid;
  // The trusted comment is changed after signing.
  std::string forged_comment;
  {
    // The valid signature is decoded, edited as text and encoded again, so the signature lines
    // stay as signed and only the trusted-comment check has anything to reject.
    gsize n = 0;
    guchar* raw = g_base64_decode(good.c_str(), &n);
    std::string text(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    // Both strings are 11 characters long, so the text keeps its length; find relies on the signer
    // having written timestamp:1 into the trusted comment.
    text.replace(text.find("timestamp:1"), 11, "timestamp:2");
    forged_comment = b64(text);
  }
  struct Case {
    const char* name;
    std::string pubkey, sig, data;
    std::string error;  // empty: valid
  };
  // The key-id cases split two checks: a foreign id is rejected by id alone, while a matching id
  // on another key's signature passes that check and fails at the signature itself.
  const Case cases[] = {
      {"prehashed", key.pubkey(), good, data, ""},
      {"legacy", key.pubkey(), legacy, data, ""},
      {"tampered package", key.pubkey(), good, data + " ",
       "the package's signature does not match its content"},
      {"tampered legacy", key.pubkey(), legacy, "x" + data,
       "the package's signature does not match its content"},
      {"another key's id", key.pubkey(), other.sign(data), data,
       "the package was signed with another key than the configured one"},
      {"right id, wrong key", key.pubkey(), other.sign(data, true, "c", &key.keyid), data,
       "the package's signature does not match its content"},
      {"our id on another key's signature", other.pubkey(), key.sign(data, true, "c", &other_id),
       data, "the package's signature does not match its content"},
      {"changed trusted comment", key.pubkey(), forged_comment, data,
       "the signature's trusted comment does not match"},
      {"not base64", key.pubkey(), "%%%", data, "the signature is not valid base64"},
      {"not a signature", key.pubkey(), b64("hello\nworld\n"), data,
       "the signature is not a minisign signature"},
      {"no key", "", good, data, "the update public key is not valid base64"},
      {"not a key", b64("untrusted comment: x\n" + b64("short") + "\n"), good, data,
       "the update public key is not a minisign key"},
  };
  for (const Case& c : cases) {
    Status st = verify_minisign(c.pubkey, c.sig, c.data);
    // Folding the status into one string lets one comparison catch both an unexpected success and
    // a wrong error, and the case name labels any mismatch.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.name;
  }
}

TEST(SignedVersion, Table) {
  struct Case {
    const char *comment, *version;
  };
  const Case cases[] = {{"version:0.1.3", "0.1.3"},
                        {"timestamp:1700000000\tfile:pkg.deb\tversion:0.1.4", "0.1.4"},
                        {"version:0.1.5 file:orvantide-vpn.deb", "0.1.5"},
                        {"timestamp:1 file:pkg", ""},
                        {"myversion:0.1.3", ""},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
  // The comment comes out of the verified signature only.
  Signer key;
  std::string comment;
  ASSERT_TRUE(
      verify_minisign(key.pubkey(), key.sign("x", true, "version:9.9.9"), "x", &comment).ok());
  EXPECT_EQ(comment, "version:9.9.9");
}

TEST(Version, Newer) {
  struct Case {
    const char *a, *b;
    std::optional<bool> newer;
  };
  const Case cases[] = {{"0.1.3", "0.1.2", true},          {"0.1.2", "0.1.2", false},
                        {"0.1.1", "0.1.2", false},         {"v1.0.0", "0.9.9", true},
                        {"0.2.0", "0.1.10", true},         {"0.1.10", "0.1.9", true},
                        {"0.1.2", "0.1.2-rc.1", true},     {"0.1.2-rc.1", "0.1.2", false},
                        {"0.1", "0.1.2", std::nullopt},    {"x.y.z", "0.1.2", std::nullopt},
                        {"0.1.2.3", "0.1.2", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " " << c.b;
}

}  // namespace
}  // namespace orv::fw
