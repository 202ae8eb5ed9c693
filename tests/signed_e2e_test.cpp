// The installed program on a simulated device that holds trusted keys: packages signed with
// the plain openssl commands a device builder uses are written; every other package is
// refused before anything on the device is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

// Key pairs made once for every test: "ed" (Ed25519), "ec" (ECDSA P-256) and "stranger"
// (Ed25519, trusted by no device).
class SignedEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new Scratch_Folder;
    const std::string made =
        "cd " + keys_->path() +
        " && openssl genpkey -algorithm ed25519 -out ed.key"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key"
        " && openssl genpkey -algorithm ed25519 -out stranger.key"
        " && for k in ed ec stranger; do openssl pkey -in $k.key -pubout -out $k.pem; done";
    ASSERT_EQ(std::system(("{ " + made + "; } 2>/dev/null").c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // Makes `key` ("ed" or "ec") one the device trusts, under the file name `name`.
  static void trust(const Bench& bench, const std::string& key, const std::string& name) {
    ASSERT_EQ(std::system(("mkdir -p " + bench.device.trusted_keys() + " && cp " + keys_->path() +
                           "/" + key + ".pem " + bench.device.trusted_keys() + "/" + name)
                              .c_str()),
              0);
  }

  // Writes the package's manifest naming `image` with `inner` after the checksum.
  static void write_manifest(const Bench& bench, const std::string& image,
                             const std::string& inner) {
    bench.package.write("manifest.xml", "<?xml version=\"1.0\"?>\n<manifest>\n  <checksum>" +
                                            image + "</checksum>\n" + inner + "</manifest>\n");
  }

  // The `sha256` element for `content`, as openssl computes it.
  static std::string sha256_element(const std::string& content) {
    Scratch_Folder folder;
    const std::string file = folder.write("content", content);
    FILE* pipe = popen(("openssl dgst -sha256 -r " + file + " | cut -d' ' -f1").c_str(), "r");
    char digest[80] = {};
    EXPECT_NE(fgets(digest, sizeof(digest), pipe), nullptr);
    pclose(pipe);
    return "  <sha256>" + std::string(digest, 64) + "</sha256>\n";
  }

  // Signs manifest.xml with `key` as the documented openssl commands do.
  static void sign_with(const Bench& bench, const std::string& key) {
    const std::string private_key = keys_->path() + "/" + key + ".key";
    const std::string command = key == "ec" ? "openssl dgst -sha256 -sign " + private_key +
                                                  " -out manifest.xml.sig manifest.xml"
                                            : "openssl pkeyutl -sign -rawin -inkey " + private_key +
                                                  " -in manifest.xml -out manifest.xml.sig";
    ASSERT_EQ(std::system(("cd " + bench.package.path() + " && " + command).c_str()), 0);
  }

  // A device that trusts "ed" as builder.pem and runs an older image recorded with
  // firmware_version 5; returns that image.
  static std::string install_signed_release(Bench& bench) {
    std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    bench.device.set_variable("firmware_version", "5");
    trust(bench, "ed", "builder.pem");
    return old_image;
  }

  static Program_Result run(const Bench& bench, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment) {
    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, environment);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, bench.package.path(), environment);
  }
  static Program_Result run(const Bench& bench, const std::vector<std::string>& arguments) {
    return run(bench, arguments, bench.environment());
  }

  static Scratch_Folder* keys_;
};

Scratch_Folder* SignedEndToEnd::keys_ = nullptr;

TEST_F(SignedEndToEnd, SignedPackagesAreWrittenAndTheirVersionRecorded) {
  struct Case {
    const char* what;
    const char* key;
    const char* version;  // nullptr: the manifest has none
    const char* summary_end;
  };
  const Case cases[] = {
      {"Ed25519", "ed", "2", "; signed by builder.pem, version 2"},
      {"ECDSA P-256", "ec", "2", "; signed by builder.pem, version 2"},
      {"without a version", "ed", nullptr, "; signed by builder.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    trust(bench, c.key, "builder.pem");
    const std::string image = bench.image(4, 2);
    const std::string version =
        c.version != nullptr ? "  <version>" + std::string(c.version) + "</version>\n" : "";
    write_manifest(bench, image, sha256_element(bench.contents[image]) + version);
    sign_with(bench, c.key);

    const Program_Result check = run(bench, {"--check", "--exit-code"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(split_lines(check.out).back(),
              "mtd-update: would write " + image + " (8192 bytes) to /dev/mtd5" + c.summary_end);

    const Program_Result update = run(bench, {"--exit-code"});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(
        summary_line(update.err),
        "updated: " + image + " (8192 bytes) written, read back equal, recorded" + c.summary_end);
    EXPECT_EQ(bench.device.record(), image);
    EXPECT_EQ(bench.device.variable("firmware_version"), c.version != nullptr ? c.version : "");
    EXPECT_EQ(bench.flash_of(image), bench.contents[image]);
    // The version is recorded before the checksum: a recorded checksum means the flash holds
    // that image, and its version is already there with it.
    const Lines commands = bench.device.commands();
    const auto set_version =
        std::find(commands.begin(), commands.end(), "mtd_setxenv2str.bash firmware_version 2");
    const auto set_checksum =
        std::find(commands.begin(), commands.end(), "mtd_setxenv2str.bash checksum " + image);
    EXPECT_NE(set_checksum, commands.end());
    if (c.version != nullptr) {
      EXPECT_LT(set_version, set_checksum);
    }
  }
}

// How a refused package's summary ends: with the next step for whoever can mend it.
const std::string kCheckTheSignature =
    "; nothing was written; check the package with mtd-update-pack --check and --key "
    "/etc/mtd-update/keys as this device holds it";
const std::string kMendTheDevice =
    "; nothing was written; no package passes until the device's keys and openssl are put right "
    "(mtd-update(8), SIGNED PACKAGES)";
const std::string kGetItAgain =
    "; nothing was written; get the package again and check it with mtd-update-pack --check";
const std::string kNotOlderThan5 =
    "; nothing was written; install a signed release of version 5 or later";

// Each refusal happens before the record is removed: the record, the version and the flash
// stay as they were, and the summary says which check failed.
TEST_F(SignedEndToEnd, EveryOtherPackageIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* what;
    std::function<void(const Bench&, const std::string& image, const std::string& sha256)> prepare;
    const char* reason;
    std::string next_step;  // how the summary ends
  };
  const auto signed_as = [](const char* key, const char* version) {
    return [key, version](const Bench& bench, const std::string& image, const std::string& sha) {
      write_manifest(bench, image, sha + "  <version>" + version + "</version>\n");
      sign_with(bench, key);
    };
  };
  // clang-format off
  const Case cases[] = {
      {"unsigned",
       [](const Bench& bench, const std::string& image, const std::string& sha) {
         write_manifest(bench, image, sha);
       },
       "manifest.xml.sig is missing: this device requires a signed package", kCheckTheSignature},
      {"one byte of the manifest changed after signing",
       [](const Bench& bench, const std::string& image, const std::string& sha) {
         write_manifest(bench, image, sha + "  <version>7</version>\n");
         sign_with(bench, "ed");
         write_manifest(bench, image, sha + "  <version>8</version>\n");
       },
       "no trusted key verifies manifest.xml.sig over manifest.xml", kCheckTheSignature},
      {"signed by a key the device does not trust", signed_as("stranger", "7"),
       "no trusted key verifies manifest.xml.sig over manifest.xml", kCheckTheSignature},
      {"the SHA-256 of another image",
       [](const Bench& bench, const std::string& image, const std::string&) {
         write_manifest(bench, image, sha256_element("another image") + "  <version>7</version>\n");
         sign_with(bench, "ed");
       },
       "the content's SHA-256 ", kGetItAgain},
      {"no sha256",
       [](const Bench& bench, const std::string& image, const std::string&) {
         write_manifest(bench, image, "  <version>7</version>\n");
         sign_with(bench, "ed");
       },
       "the signed manifest has no sha256 text", kCheckTheSignature},
      {"an older version", signed_as("ed", "4"),
       "version 4 is older than the recorded firmware_version 5", kNotOlderThan5},
      {"no version once one is recorded",
       [](const Bench& bench, const std::string& image, const std::string& sha) {
         write_manifest(bench, image, sha);
         sign_with(bench, "ed");
       },
       "the signed manifest has no version, and the device records firmware_version 5",
       kNotOlderThan5},
      {"an empty keys folder",
       [signed_as](const Bench& bench, const std::string& image, const std::string& sha) {
         signed_as("ed", "7")(bench, image, sha);
         ASSERT_EQ(std::system(("rm " + bench.device.trusted_keys() + "/*").c_str()), 0);
       },
       "no trusted key in /etc/mtd-update/keys: every package is refused until one is installed",
       kMendTheDevice},
      {"a key file that is no public key",
       [signed_as](const Bench& bench, const std::string& image, const std::string& sha) {
         signed_as("ed", "7")(bench, image, sha);
         ASSERT_EQ(std::system(("echo damaged >" + bench.device.trusted_keys() + "/old.pem")
                                   .c_str()),
                   0);
       },
       "the trusted key old.pem is not an Ed25519, ECDSA P-256 or RSA public key of 2048 bits "
       "or more", kCheckTheSignature},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string old_image = install_signed_release(bench);
    const std::string image = bench.image(4, 2);
    c.prepare(bench, image, sha256_element(bench.contents[image]));
    bench.device.forget_commands();

    const Program_Result check = run(bench, {"--check"});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    const Program_Result update = run(bench, {"--exit-code"});
    EXPECT_EQ(update.status, 1) << update.out << update.err;
    const std::string summary = "update file checksum error: " + std::string(c.reason);
    const std::string line = summary_line(update.err);
    EXPECT_EQ(line.rfind(summary, 0), 0U) << update.err;
    EXPECT_TRUE(line.size() >= c.next_step.size() &&
                line.compare(line.size() - c.next_step.size(), std::string::npos, c.next_step) == 0)
        << line;
    EXPECT_EQ(split_lines(check.out).back().rfind("mtd-update: " + summary, 0), 0U) << check.out;
    EXPECT_EQ(own_lines(update.out), log_line(old_image) + kChecksumError);
    for (const char* step :
         {"mtd_unsetxenv2.bash", "flash_erase", "nandwrite", "mtd_setxenv2str.bash"}) {
      EXPECT_FALSE(ran(bench.device.commands(), step)) << step;
    }
    EXPECT_EQ(bench.device.record(), old_image);
    EXPECT_EQ(bench.device.variable("firmware_version"), "5");
    EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]);
  }
}

TEST_F(SignedEndToEnd, OpensslMissingRefusesAndADeviceWithoutKeysTakesSignedPackages) {
  Bench bench;
  const std::string old_image = bench.image(6, 1);
  bench.install(old_image);
  const std::string image = bench.image(4, 2);
  write_manifest(bench, image, sha256_element(bench.contents[image]) + "  <version>3</version>\n");
  sign_with(bench, "ed");
  trust(bench, "ed", "builder.pem");
  const Scratch_Folder without_openssl;
  const Program_Result refused =
      run(bench, {"--exit-code"}, bench.environment_without("openssl", without_openssl));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(summary_line(refused.err),
            "update file checksum error: openssl is not an executable file on PATH, so no "
            "signature can be verified" +
                kMendTheDevice);
  EXPECT_EQ(bench.device.record(), old_image);

  // The same package on a device without keys: signing adds to the package format.
  ASSERT_EQ(std::system(("rm -r " + bench.device.trusted_keys()).c_str()), 0);
  const Program_Result updated = run(bench, {"--exit-code"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(summary_line(updated.err),
            "updated: " + image + " (8192 bytes) written, read back equal, recorded");
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_EQ(bench.device.variable("firmware_version"), "");
}

// Keys are rotated by adding the new one beside the old: a package signed by either is
// written, and the summary names the key that verified it.
TEST_F(SignedEndToEnd, AnyOfSeveralTrustedKeysVerifies) {
  Bench bench;
  trust(bench, "ed", "2025.pem");
  trust(bench, "ec", "2026.pem");
  for (const char* key : {"ec", "ed"}) {
    const std::string image = bench.image(3, key[1]);
    write_manifest(bench, image, sha256_element(bench.contents[image]));
    sign_with(bench, key);
    const Program_Result result = run(bench, {"--exit-code"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summary_line(result.err),
              "updated: " + image + " (6144 bytes) written, read back equal, recorded; signed by " +
                  (key == std::string("ec") ? "2026.pem" : "2025.pem"));
    EXPECT_EQ(bench.device.record(), image);
  }
}

// Where signatures are required the flash is read back by the signed SHA-256: what reads
// back otherwise is not recorded.
TEST_F(SignedEndToEnd, AReadBackThatDiffersIsNotRecorded) {
  Bench bench;
  trust(bench, "ed", "builder.pem");
  const std::string image = bench.image(4, 2);
  const std::string sha = sha256_element(bench.contents[image]);
  write_manifest(bench, image, sha + "  <version>1</version>\n");
  sign_with(bench, "ed");
  bench.device.fail("nanddump");
  const Program_Result result = run(bench, {"--exit-code"});
  EXPECT_EQ(result.status, 4) << result.err;
  // The digest of nothing, by SHA-256, against the signed one.
  const std::string nothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(summary_line(result.err), "write failed: /dev/mtd5 reads back as " + nothing +
                                          ", not the image's digest " + sha.substr(10, 64) +
                                          "; nothing was recorded; do not reboot: the device "
                                          "holds no valid image; run the update again, and if it "
                                          "fails the same way again, the flash needs service");
  EXPECT_FALSE(bench.device.has_record());
  EXPECT_EQ(bench.device.variable("firmware_version"), "");
}

// Where anything stands at the keys path, or the way to it cannot be followed, the device
// holds keys that cannot be read: every package is refused, unsigned ones first of all. A
// keys partition that failed to mount never turns signatures off.
TEST_F(SignedEndToEnd, AKeysPathThatDoesNotResolveRefusesEveryPackage) {
  struct Case {
    const char* what;
    const char* make;  // run in the device's /etc
    const char* reason;
  };
  // clang-format off
  const Case cases[] = {
      {"keys a link that leads nowhere", "mkdir mtd-update && ln -s /gone/keys mtd-update/keys", "No such file or directory"},
      {"keys a link to itself", "mkdir mtd-update && ln -s keys mtd-update/keys", "Too many levels of symbolic links"},
      {"keys a file", "mkdir mtd-update && echo x >mtd-update/keys", "Not a directory"},
      {"/etc/mtd-update a link that leads nowhere", "ln -s /gone/mtd-update mtd-update", "No such file or directory"},
      {"/etc/mtd-update a file", "echo x >mtd-update", "Not a directory"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    const std::string keys = bench.device.trusted_keys();
    std::string make = "mkdir -p " + keys.substr(0, keys.rfind("/mtd-update/keys"));
    make += " && cd " + keys.substr(0, keys.rfind("/mtd-update/keys"));
    make += " && ";
    make += c.make;
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string image = bench.image(4, 2);
    write_manifest(bench, image, "");

    const Program_Result result = run(bench, {"--exit-code"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(
        summary_line(result.err),
        "update file checksum error: the trusted keys in /etc/mtd-update/keys cannot be read (" +
            std::string(c.reason) + ")" + kMendTheDevice);
    EXPECT_FALSE(ran(bench.device.commands(), "flash_erase"));
    EXPECT_EQ(bench.device.record(), old_image);
    EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]);
  }
}

// An RSA public key with exponent 1 "verifies" the padded digest of any manifest as its
// signature, which anyone can make without a private key. Such a key refuses every package.
TEST_F(SignedEndToEnd, AnRsaKeyWithExponentOneIsNoTrustedKey) {
  Bench bench;
  const std::string old_image = bench.image(6, 1);
  bench.install(old_image);
  const std::string image = bench.image(4, 2);
  write_manifest(bench, image,
                 sha256_element(bench.contents[image]) + "  <version>999</version>\n");
  ASSERT_EQ(std::system(("mkdir -p " + bench.device.trusted_keys()).c_str()), 0);
  // The key: a 2048-bit modulus with its top bit set, exponent 1. The "signature": the
  // PKCS#1 v1.5 encoding of the manifest's SHA-256, which is below the modulus.
  const std::string forge = R"(
import base64, hashlib, sys
def length(n):
    if n < 128: return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b
def tlv(tag, body): return bytes([tag]) + length(len(body)) + body
def integer(x): return tlv(2, x.to_bytes(x.bit_length() // 8 + 1, "big"))
n = (1 << 2047) | int.from_bytes(hashlib.sha512(b"modulus").digest() * 4, "big") | 1
rsa = tlv(0x30, integer(n) + integer(1))
spki = tlv(0x30, tlv(0x30, bytes.fromhex("06092a864886f70d0101010500")) + tlv(3, b"\0" + rsa))
pem = base64.encodebytes(spki).decode().replace("\n", "")
with open(sys.argv[1], "w") as out:
    out.write("-----BEGIN PUBLIC KEY-----\n")
    out.write("".join(pem[i:i + 64] + "\n" for i in range(0, len(pem), 64)))
    out.write("-----END PUBLIC KEY-----\n")
digest = hashlib.sha256(open(sys.argv[2], "rb").read()).digest()
info = bytes.fromhex("3031300d060960864801650304020105000420") + digest
open(sys.argv[3], "wb").write(b"\0\1" + b"\xff" * (256 - 3 - len(info)) + b"\0" + info)
)";
  const std::string script = keys_->write("forge.py", forge);
  ASSERT_EQ(std::system(("python3 " + script + " " + bench.device.trusted_keys() + "/forged.pem " +
                         bench.package.path() + "/manifest.xml " + bench.package.path() +
                         "/manifest.xml.sig")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("openssl pkey -pubin -in " + bench.device.trusted_keys() +
                         "/forged.pem -noout -text 2>/dev/null | grep -qx 'Exponent: 1 (0x1)'")
                            .c_str()),
            0)
      << "openssl reads the forged key as one of exponent 1";

  const Program_Result result = run(bench, {"--exit-code"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(summary_line(result.err),
            "update file checksum error: the trusted key forged.pem is not an Ed25519, ECDSA "
            "P-256 or RSA public key of 2048 bits or more with exponent 65537" +
                kCheckTheSignature);
  EXPECT_FALSE(ran(bench.device.commands(), "flash_erase"));
  EXPECT_EQ(bench.device.record(), old_image);
  EXPECT_EQ(bench.device.variable("firmware_version"), "");
}

// Without room for a private copy the image would be read from the medium again by the
// flash tools, after its digests: a medium that then serves other bytes would put unsigned
// bytes on the flash. A device with keys refuses before it reads the image at all.
TEST_F(SignedEndToEnd, ADeviceWithKeysAndNoRoomForACopyRefusesBeforeReadingTheImage) {
  Bench bench;
  const std::string old_image = install_signed_release(bench);
  const std::string image = bench.image(4, 2);
  write_manifest(bench, image, sha256_element(bench.contents[image]) + "  <version>6</version>\n");
  sign_with(bench, "ed");
  bench.device.set_available_memory(8 << 20);
  // What a medium that changes its bytes once they were read would serve the flash tools.
  bench.add_tool("nandwrite", "#!/bin/sh\necho other bytes >" + bench.package.path() + "/" + image +
                                  "\nexec \"$(PATH=${PATH#*:} command -v nandwrite)\" \"$@\"\n");
  bench.device.forget_commands();

  const std::string reason =
      "not written: this device requires signed packages, which are written only from a "
      "private copy in memory: 8388608 bytes of memory available, fewer than the image's 8192 "
      "and a margin of 16777216";
  const Program_Result check = run(bench, {"--check", "--exit-code"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_EQ(split_lines(check.out).back(), "mtd-update: " + reason);
  const Program_Result update = run(bench, {"--exit-code"});
  EXPECT_EQ(update.status, 1) << update.err;
  EXPECT_EQ(summary_line(update.err), reason);
  EXPECT_EQ(own_lines(update.out), log_line(old_image) + kWriteError);
  EXPECT_EQ(own_reasons(update.err), "mtd-update: " + reason + "\n");
  // Nothing was touched, and the image was not digested: nothing read it yet.
  for (const char* step :
       {"md5sum", "mtd_unsetxenv2.bash", "flash_erase", "nandwrite", "mtd_setxenv2str.bash"}) {
    EXPECT_FALSE(ran(bench.device.commands(), step)) << step;
  }
  EXPECT_EQ(bench.device.record(), old_image);
  EXPECT_EQ(bench.device.variable("firmware_version"), "5");
  EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]);
}

// A bad release is withdrawn by signing the good image again with a higher version. Devices
// that run the good image take the new version as their floor without an erase, and the
// withdrawn release no longer installs on them.
TEST_F(SignedEndToEnd, ReReleasingTheInstalledImageRaisesTheFloor) {
  Bench bench;
  trust(bench, "ed", "builder.pem");
  const std::string good = bench.image(4, 2);
  const std::string good_sha = sha256_element(bench.contents[good]);
  write_manifest(bench, good, good_sha + "  <version>5</version>\n");
  sign_with(bench, "ed");
  ASSERT_EQ(run(bench, {"--exit-code"}).status, 0);
  bench.device.forget_commands();

  write_manifest(bench, good, good_sha + "  <version>14</version>\n");
  sign_with(bench, "ed");
  const Program_Result check = run(bench, {"--check", "--exit-code"});
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(split_lines(check.out).back(), "mtd-update: already installed: the device records " +
                                               good +
                                               "; firmware_version would be raised from 5 to 14");
  EXPECT_EQ(bench.device.variable("firmware_version"), "5");
  const Program_Result raised = run(bench, {"--exit-code"});
  EXPECT_EQ(raised.status, 3) << raised.err;
  EXPECT_EQ(summary_line(raised.err), "already installed: the device records " + good +
                                          "; firmware_version raised from 5 to 14");
  EXPECT_EQ(own_lines(raised.out), log_line(good) + kAlready);
  EXPECT_EQ(bench.device.variable("firmware_version"), "14");
  EXPECT_EQ(bench.device.record(), good);
  EXPECT_FALSE(ran(bench.device.commands(), "flash_erase"));

  // The withdrawn release, version 13.
  const std::string withdrawn = bench.image(4, 3);
  write_manifest(bench, withdrawn,
                 sha256_element(bench.contents[withdrawn]) + "  <version>13</version>\n");
  sign_with(bench, "ed");
  const Program_Result refused = run(bench, {"--exit-code"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      summary_line(refused.err),
      "update file checksum error: version 13 is older than the recorded firmware_version 14; "
      "nothing was written; install a signed release of version 14 or later");
  EXPECT_EQ(bench.device.record(), good);

  // A package of the good image that no trusted key signed raises nothing.
  write_manifest(bench, good, good_sha + "  <version>20</version>\n");
  sign_with(bench, "stranger");
  const Program_Result unsigned_raise = run(bench, {"--exit-code"});
  EXPECT_EQ(unsigned_raise.status, 3);
  EXPECT_EQ(summary_line(unsigned_raise.err), "already installed: the device records " + good);
  EXPECT_EQ(bench.device.variable("firmware_version"), "14");
}

// A device's own dump may ignore the name it is given and print every variable, in the
// "NAME = VALUE" form: the version is still read, so versions still only go up.
TEST_F(SignedEndToEnd, ADumpThatPrintsEveryVariableServesTheVersion) {
  Bench bench;
  install_signed_release(bench);
  bench.add_tool("mtd_dumpxenv2.bash",
                 "#!/bin/sh\n"
                 "dump=$(PATH=${PATH#*:} command -v mtd_dumpxenv2.bash)\n"
                 "echo 'bootdelay = 3'\n"
                 "for name in checksum firmware_version; do\n"
                 "  \"$dump\" $name | sed 's/ / = /' || exit\n"
                 "done\n"
                 "echo 'serial = 42'\n");
  struct Step {
    const char* version;
    int status;
    std::string recorded_version;
  };
  const Step steps[] = {{"4", 1, "5"}, {"6", 0, "6"}, {"5", 1, "6"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    const std::string image = bench.image(4, 10 + step.version[0]);
    write_manifest(
        bench, image,
        sha256_element(bench.contents[image]) + "  <version>" + step.version + "</version>\n");
    sign_with(bench, "ed");
    const Program_Result result = run(bench, {"--exit-code"});
    EXPECT_EQ(result.status, step.status) << result.err;
    EXPECT_EQ(bench.device.variable("firmware_version"), step.recorded_version);
  }
}

}  // namespace
