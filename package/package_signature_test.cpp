/*
 * Runs the real openssl tool, through std::system and popen, in a scratch folder to check which
 * keys are accepted, that signatures verify only the exact bytes signed, how the trusted-key
 * folder is read, and the image digest. The fixture's make_key leaves NAME.key and NAME.pem in
 * folder_, and sign reads NAME.key, so each key must be made before anything is signed with it.
 * describe feeds a public key to the same openssl command the device uses, so key_kind is tested
 * on real output.
 */
#include "package/package_signature.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scratch_files.h"

namespace {

// Key pairs and signatures made with the openssl tool, as a device builder makes them.
class PackageSignatureTest : public testing::Test {
 protected:
  // Makes the key pair `name` of `algorithm` options; returns the public key's PEM text.
  std::string make_key(const std::string& name, const std::string& algorithm) {
    // The path without an extension: NAME.key holds the private key and NAME.pem the public one.
    const std::string key = folder_.path() + "/" + name;
    // The && means the public key is only derived once the private key was written; any failure
    // makes the exit status nonzero.
    EXPECT_EQ(run("openssl genpkey " + algorithm + " -out " + key + ".key && openssl pkey -in " +
                  key + ".key -pubout -out " + key + ".pem"),
              0)
        << name;
    return read_whole_file(key + ".pem");
  }

  // The signature `name`'s private key makes over `text`, as the documented commands make it.
  std::string sign(const std::string& name, const std::string& text, bool ed25519) {
    // Every call writes the same "message" and "message.sig" files, so a signature is read back
    // before the next call overwrites it.
    const std::string message = folder_.write("message", text);
    const std::string key = folder_.path() + "/" + name + ".key";
    const std::string signature = folder_.path() + "/message.sig";
    // Ed25519 signs the raw message itself (-rawin); P-256 and RSA keys sign a SHA-256 digest
    // through dgst.
    const std::string command =
        ed25519 ? "openssl pkeyutl -sign -rawin -inkey " + key + " -in " + message + " -out " +
                      signature
                : "openssl dgst -sha256 -sign " + key + " -out " + signature + " " + message;
    EXPECT_EQ(run(command), 0) << command;
    return read_whole_file(signature);
  }

  static int run(const std::string& command) {
    // The braces group the whole command, so 2>/dev/null silences both halves of an && chain;
    // std::system returns 0 only when the last command ran and succeeded.
    return std::system(("{ " + command + "; } 2>/dev/null").c_str());
  }

  // The description the device reads of a public key.
  std::string describe(const std::string& pem) {
    // openssl's errors go to /dev/null, so a PEM that holds no public key comes back as "".
    const std::string file = folder_.write("described.pem", pem);
    FILE* pipe =
        popen(("openssl pkey -pubin -in " + file + " -noout -text 2>/dev/null").c_str(), "r");
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    pclose(pipe);
    return text;
  }

  // Holds every key, message and signature the fixture makes; a name that is used again overwrites
  // the earlier file.
  Scratch_Folder folder_;
};

constexpr const char* kEd25519 = "-algorithm ed25519";
constexpr const char* kP256 = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";

TEST_F(PackageSignatureTest, AcceptsEd25519P256AndRsaOf2048BitsOnly) {
  struct Case {
    const char* algorithm;
    std::optional<Key_Kind> kind;
  };
  const Case cases[] = {
      {kEd25519, Key_Kind::kEd25519},
      {kP256, Key_Kind::kEcdsaP256},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", Key_Kind::kRsa},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:1024", std::nullopt},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3", std::nullopt},
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", std::nullopt},
      {"-algorithm ed448", std::nullopt},
  };
  // Each case makes a new pair under "k", overwriting the last one, and classifies openssl's own
  // description of it.
  for (const Case& c : cases) {
    EXPECT_EQ(key_kind(describe(make_key("k", c.algorithm))), c.kind) << c.algorithm;
  }
  // What openssl says of a file that holds no public key.
  EXPECT_EQ(key_kind(""), std::nullopt);
  // A bit count without its closing ")" is refused.
  EXPECT_EQ(key_kind("Public-Key: (2048 bit\nModulus:\n"), std::nullopt);
  // A 256-bit key is refused when its curve is not P-256.
  EXPECT_EQ(key_kind("Public-Key: (256 bit)\nASN1 OID: secp256k1\n"), std::nullopt);
  // An exponent of 1 makes any padded digest its own signature; openssl makes no such key,
  // but describes one.
  const std::string rsa = "Public-Key: (2048 bit)\nModulus:\n    00:c3:5a\n";
  EXPECT_EQ(key_kind(rsa + "Exponent: 65537 (0x10001)\n"), Key_Kind::kRsa);
  EXPECT_EQ(key_kind(rsa + "Exponent: 1 (0x1)\n"), std::nullopt);
  // With no exponent line at all the key is refused, so the exponent must be stated, not assumed.
  EXPECT_EQ(key_kind(rsa), std::nullopt);
}

TEST_F(PackageSignatureTest, AnyTrustedKeyVerifiesTheExactBytes) {
  const std::string manifest = "<manifest><checksum>x</checksum></manifest>\n";
  // The P-256 key comes first, so for the Ed25519 signature the first key fails and the second is
  // named.
  const std::vector<Trusted_Key> keys = {{"a-p256.pem", make_key("p256", kP256)},
                                         {"b-ed25519.pem", make_key("ed", kEd25519)}};
  std::string signer;
  EXPECT_EQ(signature_refusal(keys, manifest, sign("ed", manifest, true), &signer).sentence(), "");
  EXPECT_EQ(signer, "b-ed25519.pem");
  // The same `signer` is reused; it is overwritten with the name of the P-256 key.
  EXPECT_EQ(signature_refusal(keys, manifest, sign("p256", manifest, false), &signer).sentence(),
            "");
  EXPECT_EQ(signer, "a-p256.pem");

  const std::string none = "no trusted key verifies manifest.xml.sig over manifest.xml";
  std::string tampered = manifest;
  // Index 11 is the "c" of "<checksum>"; flipping its low bit turns 0x63 into 0x62, "b", so the
  // text differs by a single byte.
  tampered[11] ^= 1;
  EXPECT_EQ(signature_refusal(keys, tampered, sign("ed", manifest, true), &signer).sentence(),
            none);
  EXPECT_EQ(
      signature_refusal(keys, manifest + " ", sign("p256", manifest, false), &signer).sentence(),
      none);
  // Made only so that sign can find stranger.key; its public key is in no trusted list.
  make_key("stranger", kEd25519);
  EXPECT_EQ(signature_refusal(keys, manifest, sign("stranger", manifest, true), &signer).sentence(),
            none);
  // An empty signature is refused like any other that fails to verify.
  EXPECT_EQ(signature_refusal(keys, manifest, "", &signer).sentence(), none);
}

TEST_F(PackageSignatureTest, AKeyThatIsNoAcceptedPublicKeyRefusesEveryPackage) {
  const std::string manifest = "<manifest/>";
  const Trusted_Key good = {"good.pem", make_key("good", kEd25519)};
  const std::string signature = sign("good", manifest, true);
  // The private key's PEM, not a public key, is offered as a trusted key below.
  make_key("private", kEd25519);
  const std::vector<Trusted_Key> bad = {
      {"empty.pem", ""},
      {"garbled.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"private.pem", read_whole_file(folder_.path() + "/private.key")},
      {"rsa1024.pem", make_key("rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024")},
  };
  for (const Trusted_Key& key : bad) {
    // Fresh for each case, so the check at the end shows that no signer was written.
    std::string signer;
    // The good key comes first and would verify, yet the refusal names the bad key, so one
    // unusable key anywhere in the list refuses every package.
    EXPECT_EQ(signature_refusal({good, key}, manifest, signature, &signer).sentence(),
              "the trusted key " + key.name +
                  " is not an Ed25519, ECDSA P-256 or RSA public key of 2048 bits or more with "
                  "exponent 65537");
    EXPECT_EQ(signer, "");
  }
}

TEST_F(PackageSignatureTest, TrustedKeysAreThePemFilesOfTheFolder) {
  Trusted_Keys absent;
  // folder_ exists but has no "keys" in it, which is the only case where no signature is required.
  EXPECT_EQ(read_trusted_keys(folder_.path() + "/keys", &absent).sentence(), "");
  EXPECT_FALSE(absent.required);
  EXPECT_TRUE(absent.keys.empty());

  // An empty folder is enough to require signatures, with no keys to satisfy them.
  ASSERT_EQ(mkdir((folder_.path() + "/keys").c_str(), 0755), 0);
  Trusted_Keys empty;
  EXPECT_EQ(read_trusted_keys(folder_.path() + "/keys", &empty).sentence(), "");
  EXPECT_TRUE(empty.required);
  EXPECT_TRUE(empty.keys.empty());

  // Written out of name order, to show that the keys come back sorted by name; notes.txt and
  // c.pem.orig do not end in ".pem", so they are skipped.
  folder_.write("keys/b.pem", "B");
  folder_.write("keys/a.pem", "A");
  folder_.write("keys/notes.txt", "not a key");
  folder_.write("keys/c.pem.orig", "old");
  Trusted_Keys found;
  EXPECT_EQ(read_trusted_keys(folder_.path() + "/keys", &found).sentence(), "");
  EXPECT_TRUE(found.required);
  ASSERT_EQ(found.keys.size(), 2U);
  // Names and contents are joined in order, so a wrong order, a wrong name or a swapped content
  // all change the text.
  EXPECT_EQ(found.keys[0].name + found.keys[0].pem + found.keys[1].name + found.keys[1].pem,
            "a.pemAb.pemB");

  // A key that cannot be read is a fault of the device, not a key to pass over.
  ASSERT_EQ(mkdir((folder_.path() + "/keys/d.pem").c_str(), 0755), 0);
  Trusted_Keys unreadable;
  EXPECT_EQ(read_trusted_keys(folder_.path() + "/keys", &unreadable).sentence(),
            "d.pem is not a regular file");
  EXPECT_TRUE(unreadable.required);
}

// Only nothing at all, in a folder that is there, means a device without keys: whatever
// else stands at the path, or on the way to it, requires signatures and refuses every
// package when no keys can be read from it.
TEST_F(PackageSignatureTest, AKeysPathThatDoesNotResolveStillRequiresSignatures) {
  struct Case {
    const char* what;
    const char* make;  // run in a fresh folder; the keys are looked for at etc/keys
    bool required;
    const char* problem;  // "" for none
  };
  // clang-format off
  const Case cases[] = {
      {"nothing in the holding folder", "mkdir etc", false, ""},
      {"no holding folder", "true", false, ""},
      {"a link to a folder of keys", "mkdir -p etc real && ln -s ../real etc/keys", true, ""},
      {"a link that leads nowhere", "mkdir etc && ln -s ../gone etc/keys", true, "No such file or directory"},
      {"a link to itself", "mkdir etc && ln -s keys etc/keys", true, "Too many levels of symbolic links"},
      {"a file", "mkdir etc && echo x >etc/keys", true, "Not a directory"},
      {"a holding folder that is a link leading nowhere", "ln -s gone etc", true, "No such file or directory"},
      {"a holding folder that is a file", "echo x >etc", true, "Not a directory"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A fresh root for each case, so what one case builds at etc never reaches the next.
    SCOPED_TRACE(c.what);
    const Scratch_Folder root;
    // "true" builds nothing, so etc itself is missing.
    ASSERT_EQ(run("cd " + root.path() + " && " + c.make), 0);
    Trusted_Keys keys;
    // The problem expected is the system's own error text for the path.
    EXPECT_EQ(read_trusted_keys(root.path() + "/etc/keys", &keys).sentence(), c.problem);
    EXPECT_EQ(keys.required, c.required);
    EXPECT_TRUE(keys.keys.empty());
  }
}

TEST_F(PackageSignatureTest, ImageSha256IsReadThroughItsDescriptor) {
  Image_File image;
  // ASSERT, because a digest is pointless without a sealed image.
  ASSERT_EQ(seal_bytes("abc", &image).sentence(), "");
  std::string digest;
  EXPECT_EQ(get_image_sha256(image, &digest).sentence(), "");
  // Lowercase hexadecimal, 64 digits, with nothing around them.
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
