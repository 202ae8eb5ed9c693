/*
 * Tests the authenticity checks with the openssl tool itself: the fixture moves into a scratch
 * folder, makes an Ed25519 key pair there and trusts its public half, so signatures made by
 * signed_manifest can be verified by authenticity_refusal. Cases cover an authentic package and
 * what it records, a device without keys, each refusal along the order of checks, a device that
 * cannot verify at all, the image digest check, and the version comparison of rollback_refusal.
 */
#include "package/package_authenticity.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/scratch_files.h"

namespace {

// A package folder as the working folder, with a key pair made by the openssl tool.
class PackageAuthenticityTest : public testing::Test {
 protected:
  void SetUp() override {
    // authenticity_refusal reads the signature from the working folder, so every test runs inside
    // the package folder; TearDown leaves it again.
    ASSERT_EQ(chdir(package_.path().c_str()), 0);
    // Both commands' errors go to /dev/null; a non-zero status means the key pair was not made,
    // and the test stops here.
    ASSERT_EQ(std::system("{ openssl genpkey -algorithm ed25519 -out signer.key && "
                          "openssl pkey -in signer.key -pubout -out signer.pem; } 2>/dev/null"),
              0);
    keys_.required = true;
    // The key is named by its file name, which is what authenticity_.signer later reports.
    keys_.keys = {{"signer.pem", read_whole_file("signer.pem")}};
    const char* path = std::getenv("PATH");
    // An unset PATH becomes an empty search path, on which no tool is found.
    search_path_ = path != nullptr ? path : "";
  }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  // The claims of a manifest holding `inner` besides its checksum, signed beside it.
  Manifest_Claims signed_manifest(const std::string& inner) {
    Manifest_Claims claims = manifest(inner);
    // -rawin signs the manifest's bytes themselves, as Ed25519 requires, into manifest.xml.sig
    // beside the file just read.
    EXPECT_EQ(std::system("openssl pkeyutl -sign -rawin -inkey signer.key -in manifest.xml "
                          "-out manifest.xml.sig"),
              0);
    return claims;
  }
  Manifest_Claims manifest(const std::string& inner) {
    package_.write("manifest.xml", "<manifest><checksum>c</checksum>" + inner + "</manifest>");
    Manifest_Tree read;
    EXPECT_EQ(Manifest_Tree::read("manifest.xml", &read).sentence(), "");
    return read.claims();
  }

  // Why not, "" for an authentic package.
  std::string refusal(const Manifest_Claims& claims) {
    return authenticity_refusal(verifier_, keys_, keys_unread_, claims, search_path_,
                                &authenticity_)
        .sentence();
  }

  Scratch_Folder package_;
  Machine_Verifier verifier_;
  Trusted_Keys keys_;
  Problem keys_unread_;
  std::string search_path_;
  Package_Authenticity authenticity_;
};

// Sixty-four lowercase hex digits are well formed, yet match no image's content.
const std::string kDigest(64, 'e');

TEST_F(PackageAuthenticityTest, SignedManifestVouchesForItsDigestAndVersion) {
  EXPECT_EQ(refusal(signed_manifest("<sha256>" + kDigest + "</sha256><version>12</version>")), "");
  EXPECT_TRUE(authenticity_.required);
  EXPECT_EQ(authenticity_.signer, "signer.pem");
  EXPECT_EQ(authenticity_.sha256, kDigest);
  EXPECT_EQ(authenticity_.version, 12U);
  EXPECT_EQ(signed_by(authenticity_), "; signed by signer.pem, version 12");

  EXPECT_EQ(refusal(signed_manifest("<sha256>" + kDigest + "</sha256>")), "");
  // Without a version element the version stays unset, and signed_by leaves it out.
  EXPECT_EQ(authenticity_.version, std::nullopt);
  EXPECT_EQ(signed_by(authenticity_), "; signed by signer.pem");
}

TEST_F(PackageAuthenticityTest, WithoutKeysNothingIsRequired) {
  // A default Trusted_Keys requires nothing, so the unsigned manifest passes and no signature file
  // is looked for.
  keys_ = Trusted_Keys();
  EXPECT_EQ(refusal(manifest("")), "");
  EXPECT_FALSE(authenticity_.required);
  EXPECT_EQ(signed_by(authenticity_), "");
}

TEST_F(PackageAuthenticityTest, EachWayToFailSaysWhich) {
  const std::string sha = "<sha256>" + kDigest + "</sha256>";
  struct Case {
    const char* what;
    std::function<Manifest_Claims()> prepare;
    std::string refusal;
  };
  const Case cases[] = {
      {"no signature", [&] { return manifest(sha); },
       "manifest.xml.sig is missing: this device requires a signed package"},
      {"changed after signing",
       [&] {
         Manifest_Claims claims = signed_manifest(sha);
         // The file and its signature stay as signed, but the claimed bytes now end in a blank, so
         // no key verifies them.
         claims.bytes.back() = ' ';
         return claims;
       },
       "no trusted key verifies manifest.xml.sig over manifest.xml"},
      {"no sha256", [&] { return signed_manifest("<version>1</version>"); },
       "the signed manifest has no sha256 text"},
      {"sha256 in capitals",
       [&] { return signed_manifest("<sha256>" + std::string(64, 'E') + "</sha256>"); },
       "the signed manifest's sha256 is not 64 lowercase hexadecimal digits"},
      {"sha256 elsewhere",
       [&] { return signed_manifest("<x><sha256>" + kDigest + "</sha256></x>"); },
       "the signed manifest has no sha256 text"},
      {"negative version", [&] { return signed_manifest(sha + "<version>-1</version>"); },
       "the signed manifest's version is not a non-negative decimal integer"},
      {"version with a blank", [&] { return signed_manifest(sha + "<version> 2</version>"); },
       "the signed manifest's version is not a non-negative decimal integer"},
      {"version of 19 digits",
       [&] { return signed_manifest(sha + "<version>1000000000000000000</version>"); },
       "the signed manifest's version 1000000000000000000 is not a version: at most 18 decimal "
       "digits"},
  };
  for (const Case& c : cases) {
    // Each case starts without a signature, so "no signature" does not depend on case order and
    // each signed case checks its own fresh signature.
    unlink("manifest.xml.sig");
    EXPECT_EQ(refusal(c.prepare()), c.refusal) << c.what;
    // required is set before any check can refuse, so it holds for every case.
    EXPECT_TRUE(authenticity_.required) << c.what;
  }
}

TEST_F(PackageAuthenticityTest, AFolderWithoutUsableKeysOrToolsRefusesEverything) {
  const Manifest_Claims claims = signed_manifest("<sha256>" + kDigest + "</sha256>");
  // openssl is found on neither entry, so verifier_refusal stops at its last check.
  search_path_ = "/nonexistent:relative/bin";
  EXPECT_EQ(refusal(claims),
            "openssl is not an executable file on PATH, so no signature can be verified");
  // The checks run in order, so each step below makes an earlier one refuse: with no keys the key
  // message wins over the missing tool, and keys that cannot be read win over both.
  keys_.keys.clear();
  EXPECT_EQ(refusal(claims),
            "no trusted key in /etc/mtd-update/keys: every package is refused until one is "
            "installed");
  keys_unread_ = Problem("Permission denied");
  EXPECT_EQ(refusal(claims),
            "the trusted keys in /etc/mtd-update/keys cannot be read (Permission denied)");
}

TEST_F(PackageAuthenticityTest, TheImageMustBeTheOneTheSignatureVouchesFor) {
  Image_File image;
  // seal_bytes gives an image holding the three bytes "abc", whose SHA-256 is the value below.
  ASSERT_EQ(seal_bytes("abc", &image).sentence(), "");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Set by hand so signed_image_refusal is tested without authenticity_refusal.
  authenticity_.required = true;
  authenticity_.sha256 = abc;
  EXPECT_EQ(signed_image_refusal(verifier_, image, authenticity_).sentence(), "");
  authenticity_.sha256 = kDigest;
  EXPECT_EQ(signed_image_refusal(verifier_, image, authenticity_).sentence(),
            "the content's SHA-256 " + abc + " differs from the signed sha256 " + kDigest);
  // Without keys no digest is asked for, whatever the manifest says.
  authenticity_.required = false;
  EXPECT_EQ(signed_image_refusal(verifier_, image, authenticity_).sentence(), "");
}

TEST(RollbackRefusalTest, NeverOlderAndNeverUnversionedOnceAVersionIsRecorded) {
  struct Case {
    std::optional<std::uint64_t> version;
    const char* recorded;
    const char* refusal;  // "" for none
  };
  // Equal versions pass, as after a failed write; lower ones fail, compared as numbers so 9 is
  // below 10. An empty record accepts any package, a recorded version refuses an unversioned
  // package, and a record that parses as no version refuses every package.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {0, "", ""},
      {5, "5", ""},  // the same release again, as after a failed write
      {6, "5", ""},
      {999999999999999999, "999999999999999998", ""},
      {4, "5", "version 4 is older than the recorded firmware_version 5"},
      {9, "10", "version 9 is older than the recorded firmware_version 10"},
      {std::nullopt, "0",
       "the signed manifest has no version, and the device records firmware_version 0"},
      {7, "x", "the recorded firmware_version x is not a decimal integer"},
      {7, "-1", "the recorded firmware_version -1 is not a decimal integer"},
      // A pack of old wrote versions of 19 digits; such a record is not some other number.
      {7, "1000000000000000000",
       "the recorded firmware_version 1000000000000000000 is not a version: at most 18 decimal "
       "digits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rollback_refusal(c.version, c.recorded).sentence(), c.refusal) << c.recorded;
  }
}

}  // namespace
