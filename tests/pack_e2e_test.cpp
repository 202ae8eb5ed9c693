// The installed mtd-update-pack: a package it makes is one the installed mtd-update writes to
// the simulated device, and what it refuses leaves the folder as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/sim_device.h"
#include "tests/update_bench.h"

namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

// What a file holds, short enough to read in a failure message.
std::string summary(const std::string& content) {
  // Stands in for the content in snapshots and failure messages. Two equal contents always give
  // equal summaries. Both sides of each comparison are computed in this test process, so the hash
  // only has to agree within one run. For example, an empty file gives "0 bytes, hash " and then
  // the hash of "".
  return std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(content));
}

// Every file under `folder` with a summary of its content; "(none)" when the folder does
// not exist.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  // A missing folder gives one sentinel entry rather than an empty map. A test can then tell
  // "never made" from "made and left empty" (1223 wants the latter), and 1966 accepts either.
  if (!fs::exists(folder)) return {{"(none)", ""}};
  // Entries are keyed by their path relative to `folder`, such as "sub/file". This lets the
  // snapshots of two different workbenches, or of one folder at two times, compare equal.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // Only regular files are read. A FIFO such as the one made at 1377 is listed but never opened,
    // so taking a snapshot cannot block on it. is_regular_file follows a symbolic link, so a link
    // to a regular file is summarised by its target's content.
    files[name] =
        entry.is_regular_file() ? summary(read_whole_file(entry.path().string())) : "(not a file)";
  }
  return files;
}

// Given on a packing run that lacks --page-size. The check run has its own wording (735), and the
// expected warnings are built from these texts, so any change to the pack's wording must be made
// here too.
const std::string kNoPageSizeWarning =
    "mtd-update-pack: warning: no --page-size: the copy is not padded, and the device refuses an "
    "image that is not a whole number of its pages\n";
const std::string kNoPageSizeCheckWarning =
    "mtd-update-pack: warning: no --page-size: whole pages are not checked, and the device refuses "
    "an image that is not a whole number of its pages\n";
// The count of 1784 eraseblocks in this text is the same count that the size cases below check
// against.
const std::string kNoEraseSizeWarning =
    "mtd-update-pack: warning: no --erase-size: the fit in the 1784 eraseblocks the device erases "
    "is not checked\n";

// Tests whether an option starts with `name`, since rfind at position 0 is a prefix test. Both
// forms count: {"--page-size", "2048"} matches on its first word, and {"--page-size=2048"} matches
// too.
bool has_option(const Arguments& options, const std::string& name) {
  return std::any_of(options.begin(), options.end(),
                     [&](const std::string& option) { return option.rfind(name, 0) == 0; });
}

// The warnings a run with `options` gives for the sizes it was not told, `page_warning` for
// the page size.
std::string warnings_without_sizes(const Arguments& options, const std::string& page_warning) {
  // The page warning comes before the erase warning, because the pack prints them in that order.
  // For example, options {"--erase-size", "8192"} give only `page_warning`, and empty options give
  // both.
  return (has_option(options, "--page-size") ? "" : page_warning) +
         (has_option(options, "--erase-size") ? "" : kNoEraseSizeWarning);
}

// A manifest as the updater has always read it: the checksum text alone.
std::string manifest_naming(const std::string& digest) {
  // Gives the manifest that tests write by hand: only a checksum element, then a newline. It
  // differs from manifest_made_for, which adds sha256.
  return "<manifest><checksum>" + digest + "</checksum></manifest>\n";
}

// The MD5 digest of `content`, as md5sum tells it.
std::string digest_of(const Sim_Device& device, const std::string& content) {
  // The throwaway folder goes when the function returns. Only the name that write_image returns
  // for the content is kept, and tests use it as the expected file name in a package.
  const Scratch_Folder aside;
  return device.write_image(aside, content);
}

// The digest of `content` by `algorithm` ("md5", "sha256"), as openssl tells it. No device
// is made for it: a new one would take over the system root of the test's own.
std::string openssl_digest(const std::string& algorithm, const std::string& content) {
  const Scratch_Folder aside;
  aside.write("content", content);
  // `-r` makes openssl print the digest, a space, and then the file name. When openssl prints
  // nothing, find gives npos, and the substring is the whole empty output, so the result is empty.
  const std::string line =
      run_command({"openssl", "dgst", "-" + algorithm, "-r", "content"}, aside.path(), {}).out;
  return line.substr(0, line.find(' '));
}

// The manifest mtd-update-pack writes for the copy `copy`, with `version` when one is given.
std::string manifest_made_for(const std::string& copy, const std::string& version = "") {
  // The elements are checksum, sha256 and then the optional version, with a newline at the end.
  // Tests compare the pack's manifest with this one byte for byte, so the order and spacing here
  // must match what the pack writes.
  return "<manifest><checksum>" + openssl_digest("md5", copy) + "</checksum><sha256>" +
         openssl_digest("sha256", copy) + "</sha256>" +
         (version.empty() ? "" : "<version>" + version + "</version>") + "</manifest>\n";
}

// The pack is a shell script that starts its reader, built for the target: under qemu-user
// without binfmt_misc (a cross build's tests) the kernel cannot start it, so these tests
// run on the build machine's own builds only.
class PackEndToEnd : public testing::Test {
 protected:
  // A GTEST_SKIP in SetUp ends the test before its body runs.
  void SetUp() override {
#ifdef MTD_UPDATE_TARGET_EMULATED
    GTEST_SKIP() << "the pack's reader is built for the target and no shell can start it here";
#endif
  }
};

// A work folder for images and packages.
class Workbench {
 public:
  // Runs the pack with the work folder as its current folder. Relative operands such as
  // "image.bin" and "package" therefore resolve inside the workbench.
  [[nodiscard]] Program_Result pack(
      const Arguments& arguments,
      const std::map<std::string, std::string>& environment = {}) const {
    Arguments command{MTD_UPDATE_PACK_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, work.path(), environment);
  }

  // The absolute path of `name` inside the work folder. Its files are written relative to the work
  // folder through `work`.
  [[nodiscard]] std::string path(const std::string& name) const { return work.path() + "/" + name; }

  // A folder of tools that stand first on PATH for one run, each in front of the real one.
  [[nodiscard]] std::map<std::string, std::string> with_tools(
      const std::map<std::string, std::string>& tools) const {
    // Each script is given a shebang line and made executable. A PATH lookup then finds it in
    // tools/ before the real program of the same name.
    for (const auto& [name, script] : tools) {
      const std::string wrapper = work.write("tools/" + name, "#!/bin/sh\n" + script);
      chmod(wrapper.c_str(), 0755);
    }
    // The tools folder goes first. The inherited PATH stays after it so that the pack still finds
    // every other program, and a fixed fallback is used when this process has no PATH.
    const char* inherited = std::getenv("PATH");
    return {
        {"PATH", work.path() + "/tools:" + (inherited != nullptr ? inherited : "/usr/bin:/bin")}};
  }

  // An environment whose sync first notes what the folder `package` holds, name and size,
  // each time data is flushed.
  [[nodiscard]] std::map<std::string, std::string> recording_flushes() const {
    // The real sync is named by its absolute path. The wrapper named sync would otherwise find
    // itself first on PATH and call itself without end.
    const std::string real_sync = fs::exists("/usr/bin/sync") ? "/usr/bin/sync" : "/bin/sync";
    // The second glob, .[!.]*, catches the pack's temporary files, whose names begin with a dot;
    // it skips "." and "..". The test `[ -e ]` drops a glob that matched nothing and so stays
    // literal. Each flush appends one line of "name:size " pairs: non-dot names first, dot names
    // after them.
    std::string script =
        "for f in \"$PACK_FOLDER\"/* \"$PACK_FOLDER\"/.[!.]*; do\n"
        "  [ -e \"$f\" ] && printf '%s:%s ' \"${f##*/}\" \"$(wc -c <\"$f\")\"\n"
        "done >>\"$PACK_FOLDER.flushes\"\n"
        "echo >>\"$PACK_FOLDER.flushes\"\n";
    // After the note is taken, the real sync still runs with the pack's own arguments, so the
    // flush still takes place.
    script += "exec " + real_sync + " \"$@\"\n";
    auto environment = with_tools({{"sync", script}});
    // Set apart from PATH because the script reads the folder from the environment. The notes go
    // to a file beside the package folder, not inside it, so they never show up in the package's
    // own listing.
    environment["PACK_FOLDER"] = path("package");
    return environment;
  }

  // What the folder held at each flush, one line each; the six characters no one can
  // predict that end a temporary name show as XXXXXX.
  [[nodiscard]] std::string flushes() const {
    // Only the six random characters that follow ".mtd-update-pack.<kind>." and come before the
    // colon are masked. For example, ".mtd-update-pack.image.a1B2c3:8192" becomes
    // ".mtd-update-pack.image.XXXXXX:8192", while the kind and the size stay in the text that is
    // compared.
    return std::regex_replace(read_whole_file(path("package.flushes")),
                              std::regex(R"((\.mtd-update-pack\.\w+\.)\w{6}:)"), "$1XXXXXX:");
  }

  // Public, so that tests can plant files directly. It lives as long as the Workbench, so each
  // case's files go away with its bench.
  Scratch_Folder work;
};

TEST_F(PackEndToEnd, PackagesItMakesUpdateTheDeviceAndReadBackEqual) {
  // 3 * 2048 + 100 = 6244 bytes, which is three whole pages and 100 bytes of a fourth.
  const std::string three_pages_and_a_bit = make_image(4, 3).substr(0, 3 * 2048 + 100);
  // 6244 + (2048 - 100) = 8192 bytes, four whole pages, padded with 0xFF. This is the copy that
  // --page-size 2048 must produce.
  const std::string padded = three_pages_and_a_bit + std::string(2048 - 100, '\xff');
  // `image` is what the pack is given and `copy` is what the package must hold. `version` is the
  // version as the pack prints it and writes it to the manifest, with "" meaning no version
  // element.
  struct Case {
    const char* what;
    std::string image;
    Arguments options;
    std::string copy;
    std::string version;
  };
  // clang-format off
  const Case cases[] = {
      {"no options: copied as it is", make_image(5, 7), {}, make_image(5, 7), ""},
      {"padded to whole pages with 0xFF", three_pages_and_a_bit, {"--page-size", "2048"}, padded, ""},
      {"whole pages need no padding", make_image(4, 8), {"--page-size", "2048"}, make_image(4, 8), ""},
      {"an odd length stays without --page-size", three_pages_and_a_bit, {"--erase-size", "8192"},
       three_pages_and_a_bit, ""},
      // 1784 eraseblocks of 4 bytes: exactly the largest image allowed.
      {"exactly 1784 eraseblocks fit", make_image(4, 9).substr(0, 1784 * 4UL),
       {"--page-size", "4", "--erase-size", "4"}, make_image(4, 9).substr(0, 1784 * 4UL), ""},
      {"leading zeros are decimal, not octal", three_pages_and_a_bit,
       {"--page-size", "02048", "--erase-size", "0131072"}, padded, ""},
      {"sizes given as --option=N", three_pages_and_a_bit, {"--page-size=2048", "--erase-size=131072"}, padded, ""},
      {"version 0", make_image(2, 7), {"--version", "0", "--page-size", "2048"}, make_image(2, 7), "0"},
      // One spelling for each version, whatever the leading zeros.
      {"leading zeros of the version go", make_image(2, 7), {"--version=000120", "--page-size", "2048"},
       make_image(2, 7), "120"},
      // The longest version, its leading zero aside.
      {"a version of 18 digits", make_image(2, 7), {"--version", "0999999999999999999"}, make_image(2, 7),
       "999999999999999999"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const Sim_Device device;
    bench.work.write("image.bin", c.image);
    // The expected name is the digest of the expected copy, not of the input. In the padded cases
    // these differ, so a pack that named the unpadded input would fail here.
    const std::string digest = digest_of(device, c.copy);
    Arguments arguments = c.options;
    arguments.insert(arguments.end(), {"image.bin", "package"});

    // The operands go last, after the options. This matters because a --version left as the final
    // argument asks for the program's own version (see 2368).
    const Program_Result packed = bench.pack(arguments);

    ASSERT_EQ(packed.status, 0) << packed.err;
    // Compared exactly: the warnings for the sizes that were not given, and nothing else.
    EXPECT_EQ(packed.err, warnings_without_sizes(c.options, kNoPageSizeWarning));
    EXPECT_NE(packed.out.find("package/" + digest), std::string::npos) << packed.out;
    // The note is ", version V" when a version is given and empty otherwise. For example,
    // "--version=000120" is expected to print ", version 120".
    const std::string version_note = c.version.empty() ? "" : ", version " + c.version;
    EXPECT_NE(packed.out.find("package/manifest.xml names it" + version_note + "\n"),
              std::string::npos)
        << packed.out;
    EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")),
              manifest_made_for(c.copy, c.version));
    // Exactly two files: the manifest and the digest-named copy. A temporary file left behind, or
    // a stray signature, would add an entry and fail the comparison.
    const std::map<std::string, std::string> package{
        {"manifest.xml", summary(manifest_made_for(c.copy, c.version))}, {digest, summary(c.copy)}};
    EXPECT_EQ(snapshot(bench.path("package")), package);

    // The device's pages are 2048 bytes; the updater refuses a copy of any other length.
    if (c.copy.size() % 2048 != 0) continue;
    // Only copies of whole 2048-byte pages get this far. The updater then has to write them,
    // record the digest and read back the same bytes from flash.
    const Program_Result updated =
        run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(own_lines(updated.out), log_line(""));
    EXPECT_EQ(device.record(), digest);
    EXPECT_EQ(device.read_flash(c.copy.size()), c.copy);
  }
}

TEST_F(PackEndToEnd, MakingTheSamePackageAgainIsFine) {
  const Workbench bench;
  // make_image(2, 4) is two pages, so no padding is involved. The second run meets an identical
  // package.
  bench.work.write("image.bin", make_image(2, 4));
  const Program_Result first = bench.pack({"image.bin", "package"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto made = snapshot(bench.path("package"));

  // The trailing slash checks that "package/" is taken to mean the same folder as "package".
  const Program_Result second = bench.pack({"image.bin", "package/"});

  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, kNoPageSizeWarning + kNoEraseSizeWarning);
  // The content hashes are compared too. Writing the same files again is allowed, but they must
  // end up with the same bytes.
  EXPECT_EQ(snapshot(bench.path("package")), made);
}

// Whatever cuts the packing short, a folder with a manifest holds the whole image: the copy
// is made and flushed under a temporary name before anything names it.
TEST_F(PackEndToEnd, TheManifestAppearsOnlyOnceTheImageIsCompleteAndFlushed) {
  const Workbench bench;
  // 3 * 2048 + 10 = 6154 bytes. With --page-size 2048 it is padded by 2038 bytes to the 8192 that
  // every flush line shows.
  const std::string image = make_image(4, 6).substr(0, 3 * 2048 + 10);
  const std::string copy = image + std::string(2048 - 10, '\xff');
  // A temporary Sim_Device is used only to get the digest.
  const std::string digest = digest_of(Sim_Device(), copy);
  bench.work.write("image.bin", image);

  const Program_Result packed =
      bench.pack({"--page-size", "2048", "image.bin", "package"}, bench.recording_flushes());

  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string manifest_size = std::to_string(manifest_made_for(copy).size());
  // There are three flushes. At the first, the folder holds only the temporary image. At the
  // second, the image has its digest name and the manifest is still temporary. At the third, the
  // manifest has its name. So manifest.xml is only named after the image has been flushed under
  // its final name.
  EXPECT_EQ(bench.flushes(), ".mtd-update-pack.image.XXXXXX:8192 \n" + digest +
                                 ":8192 .mtd-update-pack.manifest.XXXXXX:" + manifest_size + " \n" +
                                 digest + ":8192 manifest.xml:" + manifest_size + " \n");
}

// Makes the public key `public_key` of the workbench one that `device` trusts, as NAME.pem.
void trust(const Sim_Device& device, const Workbench& bench, const std::string& public_key,
           const std::string& name) {
  // Creates the device's key folder when it is missing. overwrite_existing lets a second trust on
  // the same device with the same name replace the key, not fail.
  fs::create_directories(device.trusted_keys());
  fs::copy_file(bench.path(public_key), device.trusted_keys() + "/" + name + ".pem",
                fs::copy_options::overwrite_existing);
}

// Keys of each kind as a builder makes them with plain openssl: `NAME.pem`, the private key,
// and `NAME.pub`, its public half, in the workbench.
const Arguments kEd25519{"-algorithm", "ed25519"};
// The same key kinds that the pack and the devices accept. The refusal tests change one parameter
// of these, such as the curve, the bit count or the exponent.
const Arguments kEcdsaP256{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
const Arguments kRsa2048{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};

// Writes NAME.pem and then derives NAME.pub from it. An ASSERT failure here returns from make_key
// only: the calling test goes on and fails later on the missing files.
void make_key(const Workbench& bench, const std::string& name, const Arguments& kind) {
  Arguments generate{"openssl", "genpkey"};
  generate.insert(generate.end(), kind.begin(), kind.end());
  generate.insert(generate.end(), {"-out", name + ".pem"});
  const Program_Result made = run_command(generate, bench.work.path(), {});
  ASSERT_EQ(made.status, 0) << made.err;
  const Program_Result public_half =
      run_command({"openssl", "pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"},
                  bench.work.path(), {});
  ASSERT_EQ(public_half.status, 0) << public_half.err;
}

// Whether openssl verifies the signature `signature` over `manifest` with the public key
// `public_key`, by the command a builder checks a signature of that kind with.
bool openssl_verifies(const Workbench& bench, const Arguments& kind, const std::string& public_key,
                      const std::string& manifest, const std::string& signature) {
  // Ed25519 signs the manifest bytes themselves, so pkeyutl verifies over the raw input. ECDSA and
  // RSA sign its SHA-256, so dgst hashes first. Equality with kEd25519 chooses between them, so a
  // kind written out by hand that equals kEd25519 verifies the same way.
  const Arguments command =
      kind == kEd25519
          ? Arguments{"openssl", "pkeyutl", "-verify", "-pubin",   "-inkey", public_key,
                      "-rawin",  "-in",     manifest,  "-sigfile", signature}
          : Arguments{"openssl",  "dgst",       "-sha256", "-verify",
                      public_key, "-signature", signature, manifest};
  // openssl exits with 0 only when the signature verifies. Any failure, including a missing file,
  // counts as "does not verify".
  return run_command(command, bench.work.path(), {}).status == 0;
}

TEST_F(PackEndToEnd, SignedPackagesCarryASignatureOpensslVerifiesWithThePublicKey) {
  const std::string image = make_image(3, 11);
  struct Case {
    const char* what;
    Arguments kind;
    Arguments options;
    std::string version;
  };
  const Case cases[] = {
      {"Ed25519, version 7", kEd25519, {"--version", "7"}, "7"},
      {"ECDSA P-256, no version", kEcdsaP256, {}, ""},
      {"RSA of 2048 bits, version 0 given as --version=0", kRsa2048, {"--version=0"}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    // make_image(3, ...) is three whole pages, 6144 bytes, and --page-size 2048 adds nothing. So
    // the digest of the input is also the digest of the copy.
    const std::string digest = digest_of(Sim_Device(), image);
    bench.work.write("image.bin", image);
    make_key(bench, "key", c.kind);
    Arguments arguments{"--page-size", "2048", "--sign", "key.pem"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {"image.bin", "package"});

    const Program_Result packed = bench.pack(arguments);

    ASSERT_EQ(packed.status, 0) << packed.err;
    // --page-size is given, so only the erase-size warning is expected.
    EXPECT_EQ(packed.err, kNoEraseSizeWarning);
    EXPECT_EQ(packed.out,
              "package/" + digest +
                  ": 6144 bytes of image.bin, read back and checked\n"
                  "package/manifest.xml names it" +
                  (c.version.empty() ? "" : ", version " + c.version) +
                  "\n"
                  "package/manifest.xml.sig: signed with key.pem, verified with its public key\n");
    EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")),
              manifest_made_for(image, c.version));
    const auto files = snapshot(bench.path("package"));
    // Three files: the image, the manifest and the signature.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.count("manifest.xml.sig"), 1u);
    EXPECT_TRUE(openssl_verifies(bench, c.kind, "key.pub", "package/manifest.xml",
                                 "package/manifest.xml.sig"));
    // The signature is over these bytes and no others: a manifest that names a newer version does
    // not verify.
    bench.work.write("altered.xml", manifest_made_for(image, "8"));
    // The signature must fail over another manifest, so it covers exactly these bytes and not,
    // say, only the checksum.
    EXPECT_FALSE(
        openssl_verifies(bench, c.kind, "key.pub", "altered.xml", "package/manifest.xml.sig"));

    // A device that trusts the key writes it and records the version.
    const Sim_Device device;
    trust(device, bench, "key.pub", "release");
    const Program_Result updated =
        run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    // Besides writing the image, the device reports which trusted key file verified it, by the
    // name given in `trust`, and the version.
    EXPECT_EQ(summary_line(updated.err), "updated: " + digest +
                                             " (6144 bytes) written, read back equal, recorded; "
                                             "signed by release.pem" +
                                             (c.version.empty() ? "" : ", version " + c.version))
        << updated.err;
    EXPECT_EQ(device.record(), digest);
    // Without --version the variable is expected to read back as empty.
    EXPECT_EQ(device.variable("firmware_version"), c.version);
  }
}

// A PATH that finds every program this process's PATH finds but openssl.
std::map<std::string, std::string> without_openssl(const Workbench& bench) {
  // The folder is created before it is handed to search_path_without, which builds the PATH from
  // the inherited one, or from a fallback when there is none.
  const std::string folder = bench.path("no-openssl");
  fs::create_directory(folder);
  const char* path = std::getenv("PATH");
  return {
      {"PATH", search_path_without(path != nullptr ? path : "/usr/bin:/bin", "openssl", folder)}};
}

// A key the devices would not accept, or one openssl cannot use, is refused before the folder
// is made: no package with a signature no device takes.
TEST_F(PackEndToEnd, UnusableSigningKeysAreRefusedBeforeAnythingIsWritten) {
  using Plant = std::function<void(const Workbench&)>;
  // Each Plant puts key.pem into the workbench before the pack runs. key_of makes a real key of
  // `kind`, one that the pack must refuse as a kind that devices do not accept.
  const auto key_of = [](const Arguments& kind) -> Plant {
    return [kind](const Workbench& b) { make_key(b, "key", kind); };
  };
  const Plant nothing = [](const Workbench&) {};
  // Every key that openssl cannot read as a private key without asking anything gets this one
  // message: a public key, plain text, or an encrypted key.
  const std::string not_private =
      "mtd-update-pack: key.pem: not a private key that openssl reads without a passphrase\n";
  const std::string not_accepted =
      "mtd-update-pack: key.pem: not an Ed25519, ECDSA P-256 or RSA private key of 2048 bits or "
      "more with exponent 65537\n";
  struct Case {
    const char* what;
    Plant plant;
    std::string key;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"no such file", nothing, "key.pem", "mtd-update-pack: key.pem: no such file\n"},
      {"a folder", [](const Workbench& b) { fs::create_directory(b.path("key.pem")); }, "key.pem",
       "mtd-update-pack: key.pem: not a regular file\n"},
      {"not a key", [](const Workbench& b) { b.work.write("key.pem", "a key\n"); }, "key.pem", not_private},
      {"a public key", [&](const Workbench& b) {
         // A real public key under the private key's name checks that the pack looks at what the
         // file holds, not at its name.
         make_key(b, "pair", kEd25519);
         fs::rename(b.path("pair.pub"), b.path("key.pem"));
       }, "key.pem", not_private},
      // Asked for nowhere: a build without a terminal would wait for ever.
      {"a key behind a passphrase", [](const Workbench& b) {
         // Its status is not checked. If generation fails, key.pem is missing and the message
         // changes, which the comparison at 1109 catches.
         run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:secret", "-out",
                      "key.pem"}, b.work.path(), {});
       }, "key.pem", not_private},
      {"ECDSA P-384", key_of({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}), "key.pem", not_accepted},
      {"RSA of 1024 bits", key_of({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}), "key.pem",
       not_accepted},
      {"RSA-PSS", key_of({"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"}), "key.pem", not_accepted},
      {"RSA with exponent 3", key_of({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt", "rsa_keygen_pubexp:3"}),
       "key.pem", not_accepted},
      {"Ed448", key_of({"-algorithm", "ed448"}), "key.pem", not_accepted},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", make_image(2, 3));
    c.plant(bench);
    // Taken after the key is planted, so the pack must leave even the planted files as they were,
    // and must not create the package folder.
    const auto before = snapshot(bench.work.path());

    // A pack that prompted for the passphrase would wait. timeout then ends it with its own status
    // of 124, not 1, so a hang fails the status check instead of stalling the test.
    const Program_Result refused = run_command(
        {"timeout", "20", MTD_UPDATE_PACK_PROGRAM, "--sign", c.key, "image.bin", "package"},
        bench.work.path(), {});

    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.message);
    EXPECT_EQ(refused.out, "");
    // Equal snapshots of the whole work folder mean nothing was created, removed or changed,
    // including the folder "package".
    EXPECT_EQ(snapshot(bench.work.path()), before);
  }

  const Workbench bench;
  bench.work.write("image.bin", make_image(2, 3));
  make_key(bench, "key", kEd25519);
  // A usable Ed25519 key is present, so the only thing missing is openssl. The pack must notice
  // that before it creates the folder.
  const Program_Result refused =
      bench.pack({"--sign", "key.pem", "image.bin", "package"}, without_openssl(bench));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mtd-update-pack: --sign needs openssl, which is not on PATH\n");
  EXPECT_FALSE(fs::exists(bench.path("package")));
}

// A folder never holds a manifest beside a signature made over another manifest: the new
// signature is flushed and named before its manifest, and whenever the signature changes or
// goes, the earlier manifest goes first.
TEST_F(PackEndToEnd, TheSignatureLandsBeforeItsManifestAndAnEarlierManifestGoesFirst) {
  const std::string image = make_image(4, 6).substr(0, 3 * 2048 + 10);
  const std::string copy = image + std::string(2048 - 10, '\xff');
  const std::string digest = digest_of(Sim_Device(), copy);
  const std::string signed_1 = std::to_string(manifest_made_for(copy, "1").size());
  const std::string signed_2 = std::to_string(manifest_made_for(copy, "2").size());
  // The sizes differ from manifest to manifest because of the version element. Each is computed
  // and not written out, so a change in manifest format shows up as a content difference, not as a
  // size mismatch.
  const std::string unsigned_0 = std::to_string(manifest_made_for(copy).size());
  // After the first flush, every line begins with the digest-named image. The shell lists non-dot
  // names before the dot-named temporary files, so "d" comes first.
  const std::string d = digest + ":8192 ";
  // What an earlier signed version-1 package leaves in the folder. Ed25519 signatures are 64
  // bytes, so "manifest.xml.sig:64" holds for every signature here.
  const std::string earlier = d + "manifest.xml:" + signed_1 + " manifest.xml.sig:64 ";
  struct Case {
    const char* what;
    Arguments earlier;
    Arguments now;
    std::string flushes;
    std::string manifest;
    std::string warning;
  };
  // clang-format off
  const Case cases[] = {
      {"a new signed package", {}, {"--sign", "key.pem", "--version", "2"},
       ".mtd-update-pack.image.XXXXXX:8192 \n" +
           d + ".mtd-update-pack.manifest.XXXXXX:" + signed_2 + " .mtd-update-pack.signature.XXXXXX:64 \n" +
           d + "manifest.xml.sig:64 .mtd-update-pack.manifest.XXXXXX:" + signed_2 + " \n" +
           d + "manifest.xml:" + signed_2 + " manifest.xml.sig:64 \n",
       manifest_made_for(copy, "2"), ""},
      {"signed again, a newer version", {"--sign", "key.pem", "--version", "1"},
       {"--sign", "key.pem", "--version", "2"},
       earlier + ".mtd-update-pack.image.XXXXXX:8192 \n" +
           earlier + ".mtd-update-pack.manifest.XXXXXX:" + signed_2 + " .mtd-update-pack.signature.XXXXXX:64 \n" +
           d + "manifest.xml.sig:64 .mtd-update-pack.manifest.XXXXXX:" + signed_2 +
           " .mtd-update-pack.signature.XXXXXX:64 \n" +
           d + "manifest.xml.sig:64 .mtd-update-pack.manifest.XXXXXX:" + signed_2 + " \n" +
           d + "manifest.xml:" + signed_2 + " manifest.xml.sig:64 \n",
       manifest_made_for(copy, "2"), ""},
      {"made again without --sign", {"--sign", "key.pem", "--version", "1"}, {},
       earlier + ".mtd-update-pack.image.XXXXXX:8192 \n" +
           earlier + ".mtd-update-pack.manifest.XXXXXX:" + unsigned_0 + " \n" +
           d + "manifest.xml.sig:64 .mtd-update-pack.manifest.XXXXXX:" + unsigned_0 + " \n" +
           d + ".mtd-update-pack.manifest.XXXXXX:" + unsigned_0 + " \n" +
           d + "manifest.xml:" + unsigned_0 + " \n",
       manifest_made_for(copy),
       "mtd-update-pack: warning: package/manifest.xml.sig of the earlier package removed: this package is not "
       "signed, and a device that holds trusted keys refuses it\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", image);
    // Ed25519 signatures are 64 bytes, whatever they sign.
    make_key(bench, "key", kEd25519);
    // Both sizes are always given, so no size warnings appear. The case's `warning` is then the
    // whole of stderr.
    const auto pack_with = [&](const Arguments& options,
                               const std::map<std::string, std::string>& environment) {
      Arguments arguments{"--page-size", "2048", "--erase-size", "131072"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      arguments.insert(arguments.end(), {"image.bin", "package"});
      return bench.pack(arguments, environment);
    };
    // The earlier package is made without the recording sync. package.flushes then holds only the
    // run being checked.
    if (!c.earlier.empty()) {
      ASSERT_EQ(pack_with(c.earlier, {}).status, 0);
    }

    const Program_Result packed = pack_with(c.now, bench.recording_flushes());

    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, c.warning);
    EXPECT_EQ(bench.flushes(), c.flushes);
    EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")), c.manifest);
    // In these cases, a non-empty `now` is the one with --sign, so it tells whether a signature
    // should remain.
    const bool signs = !c.now.empty();
    EXPECT_EQ(file_exists(bench.path("package/manifest.xml.sig")), signs);
    if (signs) {
      EXPECT_TRUE(openssl_verifies(bench, kEd25519, "key.pub", "package/manifest.xml",
                                   "package/manifest.xml.sig"));
    }
  }
}

// The copy is read back under its final name: a medium that hands back other data than was
// written (a failing stick, a cache that lies) leaves no package and no copy behind.
TEST_F(PackEndToEnd, ACopyThatReadsBackOtherwiseIsRemovedAndNeverNamed) {
  const Workbench bench;
  bench.work.write("image.bin", make_image(3, 4));
  // The wrapper calls the real mv by its absolute path, for the same reason as sync at 822.
  const std::string real_mv = fs::exists("/usr/bin/mv") ? "/usr/bin/mv" : "/bin/mv";
  // Renames as asked, then changes one byte of the renamed copy.
  const auto environment = bench.with_tools(
      {{"mv", "for last; do :; done\n" + real_mv +
                  " \"$@\" || exit\n"
                  "case $last in\n"
                  "  */manifest.xml) ;;\n"
                  "  *) printf '?' | dd of=\"$last\" bs=1 seek=100 conv=notrunc 2>/dev/null ;;\n"
                  "esac\n"}});

  // The wrapper's `for last; do :; done` leaves the last argument, the destination, in $last.
  // After the real rename it writes '?' at offset 100 of any destination other than manifest.xml,
  // so the renamed copy no longer has the digest it was named by.
  const Program_Result packed = bench.pack({"image.bin", "package"}, environment);

  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find(": read back with another digest\n"), std::string::npos) << packed.err;
  // An empty map, not "(none)": the folder was made, but the read-back failure removed the copy,
  // and no manifest was ever written.
  EXPECT_EQ(snapshot(bench.path("package")), (std::map<std::string, std::string>{}));
}

TEST_F(PackEndToEnd, PackingCutOffLeavesNoManifestAndTheNextRunCompletesIt) {
  struct Case {
    const char* what;
    const char* tool;
    std::string script;
  };
  // $PPID in the tool's script is the process that started the tool, here the pack. SIGKILL cannot
  // be caught, so the pack gets no chance to clean up. `exit 1` ends the tool itself.
  const std::string kill_packer = "kill -KILL \"$PPID\"; exit 1\n";
  // clang-format off
  const Case cases[] = {
      {"mid-copy", "cat",
       "if [ \"$1\" = image.bin ]; then head -c 5000 image.bin; " + kill_packer + "fi\n"
       "exec /bin/cat \"$@\"\n"},
      {"before the first flush", "sync", kill_packer},
  };
  // clang-format on
  for (const Case& c : cases) {
    // In the "mid-copy" case, the cat wrapper hands over the first 5000 bytes of image.bin and
    // then kills the pack. Any other use of cat goes through to /bin/cat, so only reading the
    // image is cut short.
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const std::string image = make_image(6, 2);
    bench.work.write("image.bin", image);
    const std::string digest = digest_of(Sim_Device(), image);

    const Program_Result cut =
        bench.pack({"image.bin", "package"}, bench.with_tools({{c.tool, c.script}}));

    // The test expects 128 + 9, the shell's convention for a process killed by SIGKILL (signal 9).
    EXPECT_EQ(cut.status, 128 + 9);
    EXPECT_FALSE(file_exists(bench.path("package/manifest.xml")));
    // Nothing carries a final name. Whatever the killed run left behind can only be under a
    // temporary name.
    EXPECT_FALSE(file_exists(bench.path("package/" + digest)));

    const Program_Result again = bench.pack({"image.bin", "package"});
    EXPECT_EQ(again.status, 0) << again.err;
    const std::map<std::string, std::string> package{
        {"manifest.xml", summary(manifest_made_for(image))}, {digest, summary(image)}};
    // Exactly two files. The next run must finish the package and also leave no temporary file
    // from the cut run beside it.
    EXPECT_EQ(snapshot(bench.path("package")), package);
  }
}

TEST_F(PackEndToEnd, RefusalsSayWhyAndLeaveTheFolderAsItWas) {
  struct Case {
    const char* what;
    Arguments arguments;
    int status;
    std::string message;
  };
  // The name used for the other package planted at 1378.
  const std::string kOtherDigest = "0f343b0931126a20f133d67c2b018a3b";
  const std::string usage = "Try 'mtd-update-pack --help'.\n";
  // Each message is the option and the quoted value, followed by this tail. For example,
  // "--page-size" with "0" gives "mtd-update-pack: --page-size: '0' is not a positive decimal
  // integer" followed by the usage hint.
  const std::string not_a_number = "' is not a positive decimal integer\n" + usage;
  const std::string not_a_version = "' is not a non-negative decimal integer\n" + usage;
  const std::string too_long_version = "' is not a version: at most 18 decimal digits\n" + usage;
  const std::string one_key =
      "mtd-update-pack: --sign-command needs one --key PUB, the public key that verifies "
      "its signature\n" +
      usage;
  // clang-format off
  const Case cases[] = {
      {"missing image", {"missing.bin", "package"}, 1, "mtd-update-pack: missing.bin: no such file\n"},
      {"folder as image", {"a-folder", "package"}, 1, "mtd-update-pack: a-folder: not a regular file\n"},
      {"FIFO as image", {"fifo", "package"}, 1, "mtd-update-pack: fifo: not a regular file\n"},
      {"empty image", {"empty.bin", "package"}, 1,
       "mtd-update-pack: empty.bin: empty; the updater never writes an empty image\n"},
      {"page size 0", {"--page-size", "0", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '0" + not_a_number},
      {"page size -1", {"--page-size", "-1", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '-1" + not_a_number},
      {"page size abc", {"--page-size", "abc", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: 'abc" + not_a_number},
      {"page size 12k", {"--page-size", "12k", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '12k" + not_a_number},
      {"empty page size", {"--page-size", "", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '" + not_a_number},
      {"erase size 000", {"--erase-size", "000", "image.bin", "package"}, 2,
       "mtd-update-pack: --erase-size: '000" + not_a_number},
      {"erase size 1.5", {"--erase-size", "1.5", "image.bin", "package"}, 2,
       "mtd-update-pack: --erase-size: '1.5" + not_a_number},
      {"erase size beyond the shell's numbers", {"--erase-size", "99999999999999999999", "image.bin", "package"},
       2, "mtd-update-pack: --erase-size: '99999999999999999999' is too large\n" + usage},
      {"eraseblock not whole pages", {"--page-size", "2048", "--erase-size", "3000", "image.bin", "package"}, 2,
       "mtd-update-pack: an eraseblock of 3000 bytes is not a whole number of 2048-byte pages\n" + usage},
      {"larger than 1784 eraseblocks", {"--erase-size", "2", "image.bin", "package"}, 1,
       "mtd-update-pack: image.bin: 6144 bytes do not fit in 1784 eraseblocks of 2 bytes (3568 bytes)\n"},
      {"larger than 1784 eraseblocks once padded", {"--page-size", "4", "--erase-size", "4", "large.bin", "package"},
       1, "mtd-update-pack: large.bin: 7140 bytes (padded from 7137) do not fit in 1784 eraseblocks of 4 bytes "
          "(7136 bytes)\n"},
      {"folder under a regular file", {"image.bin", "image.bin/package"}, 1,
       "mtd-update-pack: image.bin/package: cannot create the folder\n"},
      {"folder is a regular file", {"image.bin", "empty.bin"}, 1, "mtd-update-pack: empty.bin: not a folder\n"},
      {"folder holds another package", {"image.bin", "other-package"}, 1,
       "mtd-update-pack: other-package already holds another package: its manifest.xml names " +
           kOtherDigest + ", not "},
      {"no arguments", {}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"no folder", {"image.bin"}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"three operands", {"image.bin", "package", "more"}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"unknown option", {"--pagesize", "2048", "image.bin", "package"}, 2,
       "mtd-update-pack: unknown option '--pagesize'\n" + usage},
      {"option without its number", {"image.bin", "package", "--page-size"}, 2,
       "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"number missing at the end", {"--erase-size"}, 2, "mtd-update-pack: --erase-size needs a number\n" + usage},
      {"empty --page-size=", {"--page-size=", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '" + not_a_number},
      {"--erase-size=N not a number", {"--erase-size=1e6", "image.bin", "package"}, 2,
       "mtd-update-pack: --erase-size: '1e6" + not_a_number},
      {"--check with an image too", {"--check", "image.bin", "package"}, 2,
       "mtd-update-pack: --check needs a FOLDER and nothing else\n" + usage},
      {"--check without a folder", {"--check"}, 2, "mtd-update-pack: --check needs a FOLDER and nothing else\n" + usage},
      // Taken as it stands, an empty name would be the root folder.
      {"an empty folder name", {"image.bin", ""}, 2, "mtd-update-pack: the FOLDER is an empty name\n" + usage},
      {"--check of an empty folder name", {"--check", ""}, 2,
       "mtd-update-pack: the FOLDER is an empty name\n" + usage},
      {"version -1", {"--version", "-1", "image.bin", "package"}, 2, "mtd-update-pack: --version: '-1" + not_a_version},
      {"version +1", {"--version", "+1", "image.bin", "package"}, 2, "mtd-update-pack: --version: '+1" + not_a_version},
      {"version 1.5", {"--version", "1.5", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: '1.5" + not_a_version},
      {"version 0x10", {"--version", "0x10", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: '0x10" + not_a_version},
      {"version with a space", {"--version", " 7", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: ' 7" + not_a_version},
      {"empty version", {"--version=", "image.bin", "package"}, 2, "mtd-update-pack: --version: '" + not_a_version},
      // The operand after a --version that is not the last argument is its number.
      {"version without its number", {"--version", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: 'image.bin" + not_a_version},
      {"version of 19 digits", {"--version", "1000000000000000000", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: '1000000000000000000" + too_long_version},
      {"version past 2^64", {"--version=18446744073709551616", "image.bin", "package"}, 2,
       "mtd-update-pack: --version: '18446744073709551616" + too_long_version},
      {"--sign without its key", {"--sign"}, 2, "mtd-update-pack: --sign needs a file\n" + usage},
      {"an empty --sign=", {"--sign=", "image.bin", "package"}, 2, "mtd-update-pack: --sign needs a file\n" + usage},
      {"--sign with --check", {"--sign", "image.bin", "--check", "package"}, 2,
       "mtd-update-pack: --sign makes a package; --check takes the public key as --key\n" + usage},
      {"--version with --check", {"--version", "3", "--check", "package"}, 2,
       "mtd-update-pack: --version V makes a package; it does not go with --check\n" + usage},
      {"--key without --check", {"--key", "image.bin", "image.bin", "package"}, 2,
       "mtd-update-pack: --key goes with --check or --sign-command; a package is signed with --sign\n" + usage},
      {"--sign-command without --key", {"--sign-command", "cat", "image.bin", "package"}, 2, one_key},
      {"--sign-command with two keys", {"--sign-command", "cat", "--key", "a.pub", "--key=b.pub", "image.bin",
       "package"}, 2, one_key},
      {"--sign-command at the end", {"--sign-command"}, 2, "mtd-update-pack: --sign-command needs a command\n" + usage},
      {"an empty --sign-command=", {"--sign-command=", "--key", "a.pub", "image.bin", "package"}, 2,
       "mtd-update-pack: --sign-command needs a command\n" + usage},
      {"--sign-command with --sign", {"--sign", "a.key", "--sign-command", "cat", "--key", "a.pub", "image.bin",
       "package"}, 2, "mtd-update-pack: --sign and --sign-command do not go together\n" + usage},
      {"--sign-command with --check", {"--sign-command", "cat", "--check", "package"}, 2,
       "mtd-update-pack: --sign-command makes a package; --check takes the public key as --key\n" + usage},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    // The fixture covers every case. image.bin is 6144 bytes, which overflows 1784 eraseblocks of
    // 2 bytes (3568). large.bin is 7137 bytes, padded to 7140, which overflows 1784 blocks of 4
    // bytes (7136). There is an empty file, a folder, a FIFO and a second package.
    bench.work.write("image.bin", make_image(3, 1));
    bench.work.write("large.bin", std::string(7137, 'x'));
    bench.work.write("empty.bin", "");
    bench.work.write("a-folder/file", "x");
    // A FIFO as the image must be refused as not a regular file. snapshot lists it without opening
    // it, so taking the before and after snapshots does not block.
    ASSERT_EQ(mkfifo(bench.path("fifo").c_str(), 0644), 0);
    bench.work.write("other-package/manifest.xml", manifest_naming(kOtherDigest));
    bench.work.write("other-package/" + kOtherDigest, "another image");
    const auto before = snapshot(bench.work.path());

    const Program_Result refused = bench.pack(c.arguments);

    EXPECT_EQ(refused.status, c.status);
    // Matched with find, not equality. Some expected messages are prefixes: "other-package already
    // holds..." ends at "not ", before this image's digest.
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    // Every refusal, whether of usage (status 2) or of input (status 1), must leave the work
    // folder as it was. This includes not creating "package".
    EXPECT_EQ(snapshot(bench.work.path()), before);
  }
}

// Two packs of different images into one folder at once take turns: the first makes its
// package, the second finds it and refuses, and the manifest names a whole copy of one input.
TEST_F(PackEndToEnd, TwoPacksIntoOneFolderAtOnceTakeTurns) {
  // 4 MiB each: the copies take long enough to overlap when nothing keeps them apart.
  const std::string images[] = {make_image(2048, 21), make_image(2048, 22)};
  const Workbench bench;
  std::map<std::string, std::string> input_of_digest;
  std::map<std::string, std::string> manifest_of_digest;
  for (const std::string& image : images) {
    // The digest is the key, so once the manifest shows which digest won, the loop at 1420 can
    // find the input and the manifest expected for it.
    input_of_digest[digest_of(Sim_Device(), image)] = image;
    manifest_of_digest[digest_of(Sim_Device(), image)] = manifest_made_for(image);
  }
  bench.work.write("a.bin", images[0]);
  bench.work.write("b.bin", images[1]);
  // sh -c takes the word after the script as $0, so "$0" is the pack program. Each pack runs in
  // its own background subshell and writes its output, errors and status to files. `wait` returns
  // only when both have ended.
  const std::string both_at_once =
      "(\"$0\" a.bin package >a.out 2>a.err; echo $? >a.status) & "
      "(\"$0\" b.bin package >b.out 2>b.err; echo $? >b.status) & wait";

  // One round may not overlap the two packs. Twenty rounds give a clash many chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(bench.path("package"));

    // Bounded, so a pack that waits for ever on the other fails the round instead of hanging the
    // test.
    const Program_Result both =
        run_command({"timeout", "120", "sh", "-c", both_at_once, MTD_UPDATE_PACK_PROGRAM},
                    bench.work.path(), {});

    ASSERT_EQ(both.status, 0) << both.err;
    const std::string manifest = read_whole_file(bench.path("package/manifest.xml"));
    std::string named;
    for (const auto& [digest, input] : input_of_digest) {
      if (manifest == manifest_of_digest[digest]) named = digest;
    }
    // The manifest must equal one of the two expected manifests byte for byte. A mixture, or one
    // naming a partly written copy, matches neither.
    ASSERT_NE(named, "") << manifest;
    EXPECT_EQ(summary(read_whole_file(bench.path("package/" + named))),
              summary(input_of_digest[named]));
    int made = 0;
    for (const std::string run : {"a", "b"}) {
      const std::string err = read_whole_file(bench.path(run + ".err"));
      // echo writes the status followed by a newline, so a pack that succeeded leaves "0\n".
      if (read_whole_file(bench.path(run + ".status")) == "0\n") {
        ++made;
        EXPECT_NE(read_whole_file(bench.path(run + ".out")).find("package/" + named + ":"),
                  std::string::npos)
            << run;
      } else {
        EXPECT_NE(
            err.find("package already holds another package: its manifest.xml names " + named),
            std::string::npos)
            << run << ": " << err;
      }
    }
    // Exactly one pack succeeds. The other must find the winner's package and refuse, naming the
    // winner's digest.
    EXPECT_EQ(made, 1);
  }
}

// A folder others can write may hold symbolic links planted where a pack writes; root packing
// there must never write through one.
TEST_F(PackEndToEnd, PlantedSymbolicLinksAreNeverWrittenThrough) {
  const std::string image = make_image(3, 5);
  const std::string digest = digest_of(Sim_Device(), image);
  struct Case {
    const char* what;
    std::string planted;
    int status;
  };
  const Case cases[] = {
      {"the temporary image's old fixed name", ".mtd-update-pack.image", 0},
      {"the temporary manifest's old fixed name", ".mtd-update-pack.manifest", 0},
      {"the image's own name", digest, 0},
      {"the manifest, which is then not a manifest", "manifest.xml", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", image);
    const std::string precious = "a file only root may write\n";
    // The link target lives outside the package folder. Its content must be the same after the run
    // whatever the case.
    const std::string target = bench.work.write("precious", precious);
    fs::create_directory(bench.path("package"));
    // The link is made where the pack would write: under an old fixed temporary name, under the
    // image's final name, or as manifest.xml.
    fs::create_symlink(target, bench.path("package/" + c.planted));

    const Program_Result packed = bench.pack({"image.bin", "package"});

    EXPECT_EQ(packed.status, c.status) << packed.err;
    // Compared for every case, including the refused one. Refusing must not write through the link
    // either.
    EXPECT_EQ(summary(read_whole_file(target)), summary(precious));
    if (c.status != 0) continue;
    // symlink_status does not follow links, so this requires real regular files where the links
    // stood, not the links left in place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.path("package/manifest.xml"))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.path("package/" + digest))));
    EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")), manifest_made_for(image));
    EXPECT_EQ(summary(read_whole_file(bench.path("package/" + digest))), summary(image));
  }
}

// An existing manifest is read only when it is a regular file, and no more of it than the
// updater reads: anything else is refused at once and left as it is.
TEST_F(PackEndToEnd, AnExistingManifestIsReadOnlyWhenARegularFileWithinTheBound) {
  const std::string image = make_image(2, 6);
  const std::string digest = digest_of(Sim_Device(), image);
  // The manifest naming this image, padded with spaces to exactly 65536 bytes, the largest that is
  // still read. One more byte makes the "past 64 KiB" case.
  const std::string at_the_bound =
      manifest_naming(digest) + std::string(65536 - manifest_naming(digest).size(), ' ');
  struct Case {
    const char* what;
    std::function<void(const Workbench&)> plant;
    int status;
    std::string message;
  };
  const std::string manifest = "package/manifest.xml";
  // clang-format off
  const Case cases[] = {
      {"a FIFO", [&](const Workbench& b) { mkfifo(b.path(manifest).c_str(), 0644); }, 1,
       "mtd-update-pack: package: manifest.xml is not a regular file; not replaced\n"},
      {"a symbolic link to /dev/zero", [&](const Workbench& b) { fs::create_symlink("/dev/zero", b.path(manifest)); },
       1, "mtd-update-pack: package: manifest.xml is not a regular file; not replaced\n"},
      {"a dangling symbolic link", [&](const Workbench& b) { fs::create_symlink("nowhere", b.path(manifest)); }, 1,
       "mtd-update-pack: package: manifest.xml is missing; not replaced\n"},
      {"a folder", [&](const Workbench& b) { fs::create_directory(b.path(manifest)); }, 1,
       "mtd-update-pack: package: manifest.xml is not a regular file; not replaced\n"},
      {"one byte past 64 KiB", [&](const Workbench& b) { b.work.write(manifest, at_the_bound + " "); }, 1,
       "mtd-update-pack: package: manifest.xml is larger than 65536 bytes; not replaced\n"},
      {"exactly 64 KiB naming this image", [&](const Workbench& b) { b.work.write(manifest, at_the_bound); }, 0, ""},
      {"no checksum text", [&](const Workbench& b) { b.work.write(manifest, "<manifest><checksum/></manifest>"); },
       1, "mtd-update-pack: package: manifest.xml has no checksum text; not replaced\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", image);
    fs::create_directory(bench.path("package"));
    c.plant(bench);
    // Taken after planting, so a refusal must leave the FIFO, the link, the folder or the
    // oversized file just as planted.
    const auto before = snapshot(bench.path("package"));

    // Bounded here so that a pack that hangs on the manifest fails the test instead of stalling it.
    const Program_Result packed = run_command(
        {"timeout", "20", MTD_UPDATE_PACK_PROGRAM, "image.bin", "package"}, bench.work.path(), {});

    EXPECT_EQ(packed.status, c.status) << packed.err;
    EXPECT_NE(packed.err.find(c.message), std::string::npos) << packed.err;
    // Only a refusal promises an unchanged folder. The accepted 64 KiB manifest is replaced by the
    // pack's own.
    if (c.status != 0) {
      EXPECT_EQ(snapshot(bench.path("package")), before);
    }
  }
}

// Where flock(1) is missing, as in many busybox builds, or cannot lock the folder, the pack
// goes on, says that two packs at once are not kept out, and still catches another pack's
// manifest written meanwhile.
TEST_F(PackEndToEnd, WithoutALockItWarnsAndChecksTheManifestItWrote) {
  if (!file_exists("/bin/busybox")) GTEST_SKIP() << "no /bin/busybox";
  const Workbench bench;
  fs::create_directory(bench.path("busybox"));
  // `--install -s` creates a symbolic link for each applet that this busybox has. A folder of them
  // then stands in for a system with only busybox's tools.
  const Program_Result installed = run_command(
      {"/bin/busybox", "--install", "-s", bench.path("busybox")}, bench.work.path(), {});
  ASSERT_EQ(installed.status, 0) << installed.err;
  // The test depends on a busybox without flock. A busybox that has one would lock, and the
  // warnings expected below would not appear.
  ASSERT_FALSE(fs::exists(fs::symlink_status(bench.path("busybox/flock"))))
      << "this busybox has flock";
  const std::string image = make_image(3, 7);
  const std::string digest = digest_of(Sim_Device(), image);
  bench.work.write("image.bin", image);
  const std::string no_flock =
      "mtd-update-pack: warning: no flock here; another mtd-update-pack into package at the same "
      "time is not kept out\n";
  // The last flush, of the folder alone, stands for another pack renaming its manifest in.
  const std::string another_pack_meanwhile =
      "if [ \"$#\" = 1 ] && [ -d \"$1\" ]; then\n"
      "  echo '<manifest><checksum>other</checksum></manifest>' >\"$1/other\" && mv \"$1/other\" "
      "\"$1/manifest.xml\"\n"
      "fi\n"
      "exec sync \"$@\"\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> tools;
    int status;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"no flock", {}, 0, no_flock},
      {"no flock, another pack's manifest renamed in meanwhile", {{"sync", another_pack_meanwhile}}, 1,
       no_flock + "mtd-update-pack: package/manifest.xml: names other, not " + digest +
           ": another mtd-update-pack wrote it meanwhile\n"},
      {"a folder flock cannot lock", {{"flock", "exit 1\n"}}, 0,
       "mtd-update-pack: waiting for another mtd-update-pack to finish in package\n"
       "mtd-update-pack: warning: package cannot be locked; another mtd-update-pack into it at the same time is "
       "not kept out\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One bench is shared by all cases, so the package and the tools from the last case are
    // removed first.
    fs::remove_all(bench.path("package"));
    fs::remove_all(bench.path("tools"));
    for (const auto& [name, script] : c.tools) {
      // The PATH line points each wrapper at busybox alone. In the second case's sync, when called
      // with a single folder argument, that stands for the flush of the folder itself, and it
      // renames another manifest into place. Its `exec sync` then finds busybox's sync, not the
      // wrapper.
      const std::string tool = bench.work.write(
          "tools/" + name, "#!/bin/sh\nPATH=" + bench.path("busybox") + "\n" + script);
      chmod(tool.c_str(), 0755);
    }

    // With only tools/ and busybox on PATH, no flock from the host is found. In the third case,
    // the flock wrapper's failure is the only lock there is.
    const Program_Result packed = bench.pack(
        {"image.bin", "package"}, {{"PATH", bench.path("tools") + ":" + bench.path("busybox")}});

    EXPECT_EQ(packed.status, c.status) << packed.err;
    // Exact: both size warnings, then the case's lines. This checks both their wording and their
    // order.
    EXPECT_EQ(packed.err, kNoPageSizeWarning + kNoEraseSizeWarning + c.message);
    // The image is in place in every case, including the one where the manifest is refused.
    EXPECT_EQ(summary(read_whole_file(bench.path("package/" + digest))), summary(image));
  }
}

// Digest-named files the new manifest does not name are images of an earlier package: the
// pack says so, and leaves them, since they are not its own.
TEST_F(PackEndToEnd, PackingSaysWhichImagesOfAnEarlierPackageTheFolderHolds) {
  const Workbench bench;
  const std::string image = make_image(2, 8);
  const std::string digest = digest_of(Sim_Device(), image);
  bench.work.write("image.bin", image);
  const std::string earlier = "0f343b0931126a20f133d67c2b018a3b";
  // An image of an earlier package under a name shaped like a digest, which the new manifest will
  // not name. The pack must warn about it and leave it.
  bench.work.write("package/" + earlier, "an image of an earlier package");
  // The copy under its own digest is there already, so the pack meets it instead of creating it.
  bench.work.write("package/" + digest, image);
  // Not digest names: one hexadecimal digit short, capitals, a suffix.
  bench.work.write("package/0f343b0931126a20f133d67c2b018a3", "x");
  // Not a digest name: capital letters. This and the lines around it must draw no warning, so
  // stderr at 1614 holds exactly one.
  bench.work.write("package/0F343B0931126A20F133D67C2B018A3B", "x");
  bench.work.write("package/" + earlier + ".txt", "x");
  // A folder, even with a digest name, is not an image and draws no warning.
  fs::create_directory(bench.path("package/1f343b0931126a20f133d67c2b018a3b"));

  const Program_Result packed = bench.pack({"--page-size", "2048", "image.bin", "package"});

  EXPECT_EQ(packed.status, 0) << packed.err;
  // Only `earlier` is warned about. The pack's own image, the names that are not digests and the
  // folder are all passed over.
  EXPECT_EQ(packed.err,
            kNoEraseSizeWarning + "mtd-update-pack: warning: package/" + earlier +
                ": an image of an earlier package, which the new manifest does not name\n");
  EXPECT_EQ(read_whole_file(bench.path("package/" + earlier)), "an image of an earlier package");
  EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")), manifest_made_for(image));
}

// --check judges a finished package as the updater will: wherever it says usable with no sizes
// given, the updater writes and records the image; wherever it refuses, the updater does too.
TEST_F(PackEndToEnd, CheckJudgesAPackageAsTheUpdaterWill) {
  const std::string image = make_image(4, 9);
  const std::string digest = digest_of(Sim_Device(), image);
  using Change = std::function<void(const Workbench&)>;
  // Each Change alters the freshly packed folder before --check runs. `manifest` replaces
  // manifest.xml with the given text.
  const auto manifest = [](const std::string& content) -> Change {
    return [content](const Workbench& b) { b.work.write("package/manifest.xml", content); };
  };
  const Change as_made = [](const Workbench&) {};
  struct Case {
    const char* what;
    Change change;
    Arguments options;
    int status;
    std::string message;
  };
  // The start of every passing verdict. make_image(4, 9) is four pages, 8192 bytes.
  const std::string named =
      "package: manifest.xml names package/" + digest + ", 8192 bytes named by their MD5 digest";
  // The name given to an empty file in the "the image empty" case. The check must refuse it as
  // empty, not accept it because its name matches its content.
  const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string other = "0f343b0931126a20f133d67c2b018a3b";
  // What the updater would say, after the folder.
  const std::string refused = "mtd-update-pack: package: update file checksum error: ";
  const std::string no_text = "mtd-update-pack: package: manifest.xml has no checksum text\n";
  // clang-format off
  const Case cases[] = {
      {"as made", as_made, {}, 0, named + "\n"},
      {"whole pages that fit", as_made, {"--page-size", "2048", "--erase-size", "131072"}, 0,
       named + ", whole 2048-byte pages, within 1784 eraseblocks of 131072 bytes\n"},
      {"sizes given as --option=N", as_made, {"--page-size=4096", "--erase-size=8192"}, 0,
       named + ", whole 4096-byte pages, within 1784 eraseblocks of 8192 bytes\n"},
      {"not whole pages", as_made, {"--page-size", "3000"}, 1,
       "mtd-update-pack: package/" + digest + ": 8192 bytes are not a whole number of 3000-byte pages\n"},
      {"larger than 1784 eraseblocks", as_made, {"--erase-size", "4"}, 1,
       "mtd-update-pack: package/" + digest + ": 8192 bytes do not fit in 1784 eraseblocks of 4 bytes (7136 bytes)\n"},
      {"a hand-written manifest", manifest("<?xml version=\"1.0\"?>\n<!-- by hand -->\n<manifest version=\"2\">\n"
                                           "  <checksum id=\"1\">" + digest + "</checksum>\n</manifest>\n"),
       {}, 0, named + "\n"},
      {"another top-level element first", manifest("<other/><manifest><checksum>" + digest +
                                                    "</checksum></manifest>"),
       {}, 0, named + "\n"},
      {"an absolute path", [&](const Workbench& b) {
         // An absolute path in the checksum. The verdict is matched from "/package/" on, since the
         // start of the path differs from run to run.
         b.work.write("package/manifest.xml", manifest_naming(b.path("package/" + digest)));
       }, {}, 0, "/package/" + digest + ", 8192 bytes named by their MD5 digest\n"},
      // The updater reads XML, comments and all; a scan for tags took the first of these.
      {"a checksum in a comment first", manifest("<manifest><!-- <checksum>" + digest + "</checksum> -->"
                                                  "<checksum>" + other + "</checksum></manifest>"),
       {}, 1, refused + "no such file: " + other + "\n"},
      {"no </manifest>", manifest("<manifest><checksum>" + digest + "</checksum>\n"), {}, 1,
       "mtd-update-pack: package: manifest.xml is not well-formed XML\n"},
      {"a character reference in the name", manifest("<manifest><checksum>" + digest.substr(0, 31) + "&#" +
                                                     std::to_string(static_cast<int>(digest[31])) +
                                                     ";</checksum></manifest>"),
       {}, 0, named + "\n"},
      {"a path with white space", [&](const Workbench& b) {
         // A valid image under a path containing a space. It is refused for the space alone, as
         // the updater refuses it.
         fs::create_directory(b.path("package/a b"));
         fs::rename(b.path("package/" + digest), b.path("package/a b/" + digest));
         b.work.write("package/manifest.xml", manifest_naming("a b/" + digest));
       }, {}, 1, refused + "the path holds white space\n"},
      {"a line feed after the name", manifest("<manifest><checksum>" + digest + "\n</checksum></manifest>"), {}, 1,
       refused + "the path holds white space\n"},
      {"no folder", [](const Workbench& b) { fs::remove_all(b.path("package")); }, {}, 1,
       "mtd-update-pack: package: no such folder\n"},
      {"no manifest", [](const Workbench& b) { fs::remove(b.path("package/manifest.xml")); }, {}, 1,
       "mtd-update-pack: package: manifest.xml is missing\n"},
      {"a FIFO manifest", [](const Workbench& b) {
         fs::remove(b.path("package/manifest.xml"));
         mkfifo(b.path("package/manifest.xml").c_str(), 0644);
       }, {}, 1, "mtd-update-pack: package: manifest.xml is not a regular file\n"},
      {"a manifest past 64 KiB", manifest(manifest_naming(digest) + std::string(65536, ' ')), {}, 1,
       "mtd-update-pack: package: manifest.xml is larger than 65536 bytes\n"},
      {"no manifest element", manifest("<Manifest><checksum>" + digest + "</checksum></Manifest>"), {}, 1,
       no_text},
      {"no checksum element", manifest("<manifest><sum>" + digest + "</sum></manifest>"), {}, 1, no_text},
      {"a checksum only after the manifest", manifest("<manifest/><checksum>" + digest + "</checksum>"), {}, 1,
       no_text},
      {"an empty checksum first", manifest("<manifest><checksum/><checksum>" + digest + "</checksum></manifest>"),
       {}, 1, no_text},
      {"a blank checksum", manifest("<manifest><checksum> </checksum></manifest>"), {}, 1,
       refused + "the path holds white space\n"},
      {"the image missing", [&](const Workbench& b) { fs::remove(b.path("package/" + digest)); }, {}, 1,
       refused + "no such file: " + digest + "\n"},
      {"the image a folder", [&](const Workbench& b) {
         fs::remove(b.path("package/" + digest));
         fs::create_directory(b.path("package/" + digest));
       }, {}, 1, refused + "not a regular file: " + digest + "\n"},
      {"the image empty", [&](const Workbench& b) {
         b.work.write("package/" + empty_digest, "");
         b.work.write("package/manifest.xml", manifest_naming(empty_digest));
       }, {}, 1, refused + "not stored data: " + empty_digest + " is empty\n"},
      {"the image damaged", [&](const Workbench& b) {
         // Replaces one byte at offset 100. The name and size stay the same, so only the digest of
         // the content gives it away.
         b.work.write("package/" + digest, std::string(image).replace(100, 1, "?"));
       }, {}, 1, refused + "the content's digest "},
      {"the name in capitals", [&](const Workbench& b) {
         std::string upper = digest;
         // The hex digits in capitals are still the same digest value. Both the check and the
         // updater refuse it because the name is not an MD5 digest in the expected form.
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         fs::rename(b.path("package/" + digest), b.path("package/" + upper));
         b.work.write("package/manifest.xml", manifest_naming(upper));
       }, {}, 1, refused + "the name is not an MD5 digest: "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const Sim_Device device;
    bench.work.write("image.bin", image);
    // Every case starts from a package that passes, so the Change is the only thing that differs.
    ASSERT_EQ(bench.pack({"--page-size", "2048", "image.bin", "package"}).status, 0);
    c.change(bench);
    Arguments arguments{"timeout", "20", MTD_UPDATE_PACK_PROGRAM};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {"--check", "package"});

    const Program_Result checked = run_command(arguments, bench.work.path(), {});

    EXPECT_EQ(checked.status, c.status) << checked.err;
    // Warnings first, for the sizes not given; then the verdict.
    const std::string warnings = warnings_without_sizes(c.options, kNoPageSizeCheckWarning);
    EXPECT_EQ(checked.err.substr(0, warnings.size()), warnings);
    // A passing verdict is on stdout. A refusal is the rest of stderr after the warnings.
    const std::string verdict = c.status == 0 ? checked.out : checked.err.substr(warnings.size());
    EXPECT_NE(verdict.find(c.message), std::string::npos) << checked.out << checked.err;
    // On a pass, stderr holds only the warnings. On a refusal, stdout is empty.
    EXPECT_EQ(c.status == 0 ? checked.err : checked.out, c.status == 0 ? warnings : "");
    // Cases with sizes are not run through the updater, since it is not given those sizes. A
    // missing folder gives it nothing to run on.
    if (!c.options.empty() || !fs::exists(bench.path("package"))) continue;
    run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    // The image counts as written only when the device has a record and the flash holds the image.
    // A record alone is not enough.
    const bool written = device.has_record() && device.read_flash(image.size()) == image;
    // The check and the updater must agree: the updater writes the image exactly when --check
    // passed it.
    EXPECT_EQ(written, c.status == 0) << device.record();
  }
}

// --check --key judges a signed package as a device that trusts the key: wherever it says
// usable, that device writes the package; wherever it refuses, so does the device.
TEST_F(PackEndToEnd, CheckWithAKeyJudgesTheSignatureAsADeviceThatTrustsIt) {
  const std::string image = make_image(4, 12);
  // openssl is used here so that no Sim_Device is made before the loop makes its own.
  const std::string digest = openssl_digest("md5", image);
  using Change = std::function<void(const Workbench&)>;
  const Change as_made = [](const Workbench&) {};
  // Replaces the manifest with `content`, signed by the package's key.
  const auto signed_manifest = [](const std::string& content) -> Change {
    // The replacement manifest is signed with key.pem, which is Ed25519 here, over its raw bytes.
    // The signature itself is then valid, and only the manifest's content can be at fault. An
    // ASSERT failure here returns from this lambda only.
    return [content](const Workbench& b) {
      b.work.write("package/manifest.xml", content);
      ASSERT_EQ(run_command({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", "key.pem", "-in",
                             "package/manifest.xml", "-out", "package/manifest.xml.sig"},
                            b.work.path(), {})
                    .status,
                0);
    };
  };
  struct Case {
    const char* what;
    Change change;
    std::string key;
    int status;
    std::string message;
  };
  const std::string refused = "mtd-update-pack: package: update file checksum error: ";
  const std::string no_key_verifies =
      refused + "no trusted key verifies manifest.xml.sig over manifest.xml\n";
  // The start of a manifest that has the right checksum and opens a sha256 element. The cases
  // finish it with a wrong, a right or a missing value.
  const std::string with_sha256 = "<manifest><checksum>" + digest + "</checksum><sha256>";
  // clang-format off
  const Case cases[] = {
      {"signed with the key", as_made, "key.pub", 0,
       "package: manifest.xml names package/" + digest +
           ", 8192 bytes named by their MD5 digest, whole 2048-byte pages, within 1784 eraseblocks of 131072 bytes, "
           "signature verified with key.pub, version 5\n"},
      {"signed with another key", as_made, "other.pub", 1, no_key_verifies},
      {"no signature", [](const Workbench& b) { fs::remove(b.path("package/manifest.xml.sig")); }, "key.pub", 1,
       refused + "manifest.xml.sig is missing: this device requires a signed package\n"},
      {"the manifest changed after signing",
       [&](const Workbench& b) { b.work.write("package/manifest.xml", manifest_made_for(image, "6")); }, "key.pub", 1,
       no_key_verifies},
      {"a signed sha256 that is not the image's", signed_manifest(with_sha256 + std::string(64, 'a') +
                                                                  "</sha256></manifest>\n"),
       "key.pub", 1, refused + "the content's SHA-256 " + openssl_digest("sha256", image) +
                         " differs from the signed sha256 " + std::string(64, 'a') + "\n"},
      {"a signed manifest without sha256", signed_manifest(manifest_naming(digest)), "key.pub", 1,
       refused + "the signed manifest has no sha256 text\n"},
      {"a signed version that is no number", signed_manifest(with_sha256 + openssl_digest("sha256", image) +
                                                             "</sha256><version>-1</version></manifest>\n"),
       "key.pub", 1, refused + "the signed manifest's version is not a non-negative decimal integer\n"},
      {"a signed version of 19 digits", signed_manifest(with_sha256 + openssl_digest("sha256", image) +
                                                        "</sha256><version>1000000000000000000</version></manifest>\n"),
       "key.pub", 1, refused + "the signed manifest's version 1000000000000000000 is not a version: at most 18 "
                               "decimal digits\n"},
      {"a key no device accepts", as_made, "p384.pub", 1,
       refused + "the trusted key p384.pub is not an Ed25519, ECDSA P-256 or RSA public key of 2048 bits or more with exponent 65537\n"},
      {"no such key", as_made, "missing.pub", 1, "mtd-update-pack: package: the key missing.pub is missing\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", image);
    make_key(bench, "key", kEd25519);
    make_key(bench, "other", kEd25519);
    make_key(bench, "p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    // Version 5 and a signature by key.pem. The passing case expects "version 5" back.
    ASSERT_EQ(bench
                  .pack({"--page-size", "2048", "--version", "5", "--sign", "key.pem", "image.bin",
                         "package"})
                  .status,
              0);
    c.change(bench);

    const Program_Result checked = bench.pack(
        {"--page-size", "2048", "--erase-size", "131072", "--key", c.key, "--check", "package"});

    EXPECT_EQ(checked.status, c.status) << checked.err;
    // Each verdict is compared exactly on its own stream, and the other stream must be empty.
    EXPECT_EQ(c.status == 0 ? checked.out : checked.err, c.message);
    EXPECT_EQ(c.status == 0 ? checked.err : checked.out, "");
    // A missing key cannot be put on a device, so the device step is skipped for that case alone.
    if (!fs::exists(bench.path(c.key))) continue;
    const Sim_Device device;
    trust(device, bench, c.key, "release");
    run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    // A device that trusts the same key must write the package exactly when --check passed it.
    EXPECT_EQ(device.has_record(), c.status == 0) << device.record();
  }

  // Without --key the signature is not looked at, and the check says so.
  const Workbench bench;
  bench.work.write("image.bin", image);
  make_key(bench, "key", kEd25519);
  ASSERT_EQ(bench.pack({"--page-size", "2048", "--sign", "key.pem", "image.bin", "package"}).status,
            0);
  // A signature cut to 10 bytes cannot verify. The check still passes, because without --key it
  // does not look at the signature, and it only warns.
  fs::resize_file(bench.path("package/manifest.xml.sig"), 10);
  const Program_Result unkeyed =
      bench.pack({"--page-size", "2048", "--erase-size", "131072", "--check", "package"});
  EXPECT_EQ(unkeyed.status, 0);
  EXPECT_EQ(unkeyed.err,
            "mtd-update-pack: warning: no --key: package/manifest.xml.sig is not checked, and a "
            "device that holds trusted keys checks it\n");
}

// The signing commands a release engineer gives --sign-command for a key in a file, as
// mtd-update-pack(1) shows them; a token or a signing server reads and writes the same way.
const std::string kSignRaw = "openssl pkeyutl -sign -rawin -inkey key.pem -in /dev/stdin";
// Both commands read the manifest from standard input and write the signature to standard output.
// kSignRaw signs the raw bytes for Ed25519, and kSignSha256 signs their SHA-256 for ECDSA and RSA.
const std::string kSignSha256 = "openssl dgst -sha256 -sign key.pem";

TEST_F(PackEndToEnd, ASignCommandSignsAndTheDeviceWritesWhatItSigned) {
  const std::string image = make_image(3, 13);
  struct Case {
    const char* what;
    Arguments kind;
    std::string command;
  };
  const Case cases[] = {
      {"Ed25519 over the manifest", kEd25519, kSignRaw},
      {"ECDSA P-256 over its SHA-256, DER", kEcdsaP256, kSignSha256},
      {"RSA PKCS#1 v1.5 over its SHA-256", kRsa2048, kSignSha256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const std::string digest = openssl_digest("md5", image);
    bench.work.write("image.bin", image);
    make_key(bench, "key", c.kind);

    // --key names the public half, which the pack uses to verify what the command wrote before
    // naming anything.
    const Program_Result packed =
        bench.pack({"--page-size", "2048", "--version", "4", "--sign-command", c.command, "--key",
                    "key.pub", "image.bin", "package"});

    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, kNoEraseSizeWarning);
    // The third line says the signature came from the command and was verified with key.pub.
    EXPECT_EQ(packed.out, "package/" + digest +
                              ": 6144 bytes of image.bin, read back and checked\n"
                              "package/manifest.xml names it, version 4\n"
                              "package/manifest.xml.sig: signed by --sign-command, verified with "
                              "key.pub\n");
    EXPECT_EQ(read_whole_file(bench.path("package/manifest.xml")), manifest_made_for(image, "4"));
    EXPECT_TRUE(openssl_verifies(bench, c.kind, "key.pub", "package/manifest.xml",
                                 "package/manifest.xml.sig"));

    const Sim_Device device;
    trust(device, bench, "key.pub", "release");
    const Program_Result updated =
        run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    EXPECT_EQ(summary_line(updated.err), "updated: " + digest +
                                             " (6144 bytes) written, read back equal, recorded; "
                                             "signed by release.pem, version 4")
        << updated.err;
    EXPECT_EQ(device.variable("firmware_version"), "4");
  }
}

// A command that fails, or whose signature the public key does not verify, leaves no package:
// a new folder holds nothing, and a folder with an earlier package keeps it as it was.
TEST_F(PackEndToEnd, ASignCommandThatFailsOrDoesNotVerifyLeavesNoPackage) {
  struct Case {
    const char* what;
    Arguments kind;  // of key.pem and key.pub
    std::string command;
    std::string key;
    // `said` is the text the command must have put on stderr before the pack's closing message.
    // Empty means the command said nothing.
    std::string said;  // by the command, before the pack's line
    std::string message;
  };
  const std::string unverified =
      "mtd-update-pack: the signature --sign-command wrote does not verify with key.pub; no "
      "package made\n";
  // clang-format off
  const Case cases[] = {
      {"the command fails and says why", kEd25519, "echo 'token not present' >&2; exit 3", "key.pub",
       "token not present\n", "mtd-update-pack: --sign-command exited with status 3; no package made\n"},
      // The shell's own words for a missing command differ from shell to shell.
      {"a command that cannot start", kEd25519, "no-such-signer", "key.pub", "no-such-signer",
       "mtd-update-pack: --sign-command exited with status 127; no package made\n"},
      {"nothing written", kEd25519, "cat >/dev/null", "key.pub", "",
       "mtd-update-pack: --sign-command wrote no signature; no package made\n"},
      {"signed with another key", kEd25519, "openssl pkeyutl -sign -rawin -inkey other.pem -in /dev/stdin",
       "key.pub", "", unverified},
      // Only SHA-256 is accepted, as on the device.
      {"ECDSA over SHA-1", kEcdsaP256, "openssl dgst -sha1 -sign key.pem", "key.pub", "", unverified},
      {"RSA-PSS padding", kRsa2048, "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sign key.pem", "key.pub",
       "", unverified},
      {"no such public key", kEd25519, kSignRaw, "missing.pub", "", "mtd-update-pack: missing.pub: no such file\n"},
      {"a private key for the public one", kEd25519, kSignRaw, "key.pem", "",
       "mtd-update-pack: key.pem: not a public key that openssl reads\n"},
      {"a public key no device accepts", kEd25519, kSignRaw, "p384.pub", "",
       "mtd-update-pack: p384.pub: not an Ed25519, ECDSA P-256 or RSA public key of 2048 bits or more with exponent 65537\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", make_image(3, 14));
    make_key(bench, "key", c.kind);
    make_key(bench, "other", kEd25519);
    make_key(bench, "p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    // An earlier signed package, version 1, gives each refusal a folder whose package must survive
    // unchanged.
    ASSERT_EQ(bench
                  .pack({"--page-size", "2048", "--version", "1", "--sign", "key.pem", "image.bin",
                         "earlier"})
                  .status,
              0);
    const auto earlier = snapshot(bench.path("earlier"));

    // Each refusal runs twice: into a new folder and over the earlier package.
    for (const std::string folder : {"new", "earlier"}) {
      const Program_Result refused =
          bench.pack({"--page-size", "2048", "--erase-size", "131072", "--version", "2",
                      "--sign-command", c.command, "--key", c.key, "image.bin", folder});

      EXPECT_EQ(refused.status, 1) << folder;
      // What the command said comes first, as it said it; the pack's reason closes.
      ASSERT_GE(refused.err.size(), c.message.size()) << refused.err;
      // Everything before the closing message is what the command said. For example, "token not
      // present\n" followed by the status-3 message.
      const std::string said = refused.err.substr(0, refused.err.size() - c.message.size());
      EXPECT_EQ(refused.err.substr(said.size()), c.message) << folder;
      EXPECT_EQ(said.empty(), c.said.empty()) << said;
      // find is used because a shell words a missing command in its own way. Only the command's
      // name is sure to appear.
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(refused.out, "") << folder;
    }
    const auto made = snapshot(bench.path("new"));
    // The new folder is either never made or left empty.
    EXPECT_TRUE(made.empty() || made.count("(none)") == 1) << made.begin()->first;
    EXPECT_EQ(snapshot(bench.path("earlier")), earlier);
  }
}

// --check takes the keys a device would hold: several files, folders of *.pem files, and
// passes a package exactly when such a device writes it, naming the key file that verified.
TEST_F(PackEndToEnd, CheckTakesSeveralKeysAndFoldersOfKeysAsADeviceHoldsThem) {
  const std::string image = make_image(4, 15);
  const std::string digest = openssl_digest("md5", image);
  struct Case {
    const char* what;
    Arguments version;  // the package's
    Arguments keys;     // each given as --key
    int status;
    std::string message;
  };
  const std::string passed = "package: manifest.xml names package/" + digest +
                             ", 8192 bytes named by their MD5 digest, whole 2048-byte pages, "
                             "signature verified with ";
  const std::string refused = "mtd-update-pack: package: ";
  // clang-format off
  const Case cases[] = {
      {"the second of two keys", {"--version", "5"}, {"other.pub", "key.pub"}, 0, passed + "key.pub, version 5\n"},
      {"the first of two keys", {"--version", "5"}, {"key.pub", "other.pub"}, 0, passed + "key.pub, version 5\n"},
      {"a folder of keys", {"--version", "5"}, {"keys"}, 0, passed + "keys/release.pem, version 5\n"},
      {"a key and a folder", {}, {"other.pub", "keys/"}, 0, passed + "keys/release.pem, without a version\n"},
      {"none of them", {"--version", "5"}, {"other.pub", "others"}, 1,
       refused + "update file checksum error: no trusted key verifies manifest.xml.sig over manifest.xml\n"},
      {"a folder without keys", {"--version", "5"}, {"empty"}, 1,
       refused + "the key folder empty holds no *.pem file\n"},
      // As on the device, a key of a kind no device accepts is a fault, not a key passed over.
      {"a folder with a key no device accepts", {"--version", "5"}, {"mixed"}, 1,
       refused + "update file checksum error: the trusted key mixed/old.pem is not an Ed25519, ECDSA P-256 or RSA "
                 "public key of 2048 bits or more with exponent 65537\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", image);
    make_key(bench, "key", kEd25519);
    make_key(bench, "other", kEcdsaP256);
    make_key(bench, "p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    // key is Ed25519 and other is ECDSA P-256. keys/ holds a rotated-out key and the release key.
    // others/ holds the release key as .pub, which is not a key to a device, and the other key as
    // .pem. mixed/ holds the release key beside a P-384 key that no device accepts.
    for (const char* folder : {"empty", "keys", "others", "mixed"}) {
      fs::create_directories(bench.path(folder));
    }
    // Only *.pem files are keys: the device passes over the rest of its folder.
    fs::copy_file(bench.path("other.pub"), bench.path("keys/a-rotated-out.pem"));
    fs::copy_file(bench.path("key.pub"), bench.path("keys/release.pem"));
    fs::copy_file(bench.path("key.pub"), bench.path("others/release.pub"));
    fs::copy_file(bench.path("other.pub"), bench.path("others/other.pem"));
    fs::copy_file(bench.path("key.pub"), bench.path("mixed/release.pem"));
    fs::copy_file(bench.path("p384.pub"), bench.path("mixed/old.pem"));
    Arguments pack{"--page-size", "2048", "--sign", "key.pem"};
    pack.insert(pack.end(), c.version.begin(), c.version.end());
    pack.insert(pack.end(), {"image.bin", "package"});
    ASSERT_EQ(bench.pack(pack).status, 0);
    Arguments check{"--page-size", "2048"};
    // Each entry in the case's list becomes its own --key. The order matters only in that "the
    // first of two keys" must pass as well as "the second of two keys".
    for (const std::string& key : c.keys) check.insert(check.end(), {"--key", key});
    check.insert(check.end(), {"--check", "package"});

    const Program_Result checked = bench.pack(check);

    EXPECT_EQ(checked.status, c.status) << checked.err;
    EXPECT_EQ(checked.out, c.status == 0 ? c.message : "");
    EXPECT_EQ(checked.err, kNoEraseSizeWarning + (c.status == 0 ? "" : c.message));
    // A device that holds the same keys, each file as a *.pem of its own, agrees.
    const Sim_Device device;
    // The device gets the same keys: a single file as given-<name>.pem, and each file in a folder
    // under its own name. others/release.pub therefore stays a .pub there too.
    fs::create_directories(device.trusted_keys());
    for (const std::string& key : c.keys) {
      const std::string path = bench.path(key);
      // A path given with a trailing slash, such as "keys/", is still a folder here.
      if (!fs::is_directory(path)) {
        fs::copy_file(path, device.trusted_keys() + "/given-" + key + ".pem");
        continue;
      }
      for (const auto& entry : fs::directory_iterator(path)) {
        fs::copy_file(entry.path(), device.trusted_keys() + "/" + entry.path().filename().string());
      }
    }
    run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    // The device writes exactly the packages that the check passed.
    EXPECT_EQ(device.has_record(), c.status == 0) << device.record();
  }

  // A key file that is missing is refused, though another would verify.
  const Workbench bench;
  // A fresh bench, since the one in the loop is gone. The package is signed with no version.
  bench.work.write("image.bin", image);
  make_key(bench, "key", kEd25519);
  ASSERT_EQ(bench.pack({"--page-size", "2048", "--sign", "key.pem", "image.bin", "package"}).status,
            0);
  const Program_Result missing =
      bench.pack({"--erase-size", "131072", "--page-size", "2048", "--key", "key.pub", "--key",
                  "missing.pub", "--check", "package"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, refused + "the key missing.pub is missing\n");
}

// The pack and the device take the same versions, and refuse a longer one in the same words:
// what the pack refuses to write, a hand-written signed manifest cannot bring to the device,
// and a record of such a version is not read as some other number.
TEST_F(PackEndToEnd, AVersionOfNineteenDigitsIsRefusedByThePackAndTheDeviceInTheSameWords) {
  const std::string nineteen = "1000000000000000000";
  const std::string words = " is not a version: at most 18 decimal digits";
  const std::string image = make_image(2, 16);
  const std::string digest = openssl_digest("md5", image);
  const Workbench bench;
  bench.work.write("image.bin", image);
  make_key(bench, "key", kEd25519);

  // A 19-digit version is refused as usage (status 2) before anything is made, including the
  // folder.
  const Program_Result packed =
      bench.pack({"--version", nineteen, "--sign", "key.pem", "image.bin", "package"});

  EXPECT_EQ(packed.status, 2);
  EXPECT_EQ(split_lines(packed.err).front(),
            "mtd-update-pack: --version: '" + nineteen + "'" + words);
  EXPECT_FALSE(fs::exists(bench.path("package")));

  // The same version written by hand, and signed.
  ASSERT_EQ(bench
                .pack({"--page-size", "2048", "--version", "999999999999999999", "--sign",
                       "key.pem", "image.bin", "package"})
                .status,
            0);
  // The pack will not write this version, so a manifest naming it is written over a valid package
  // and then signed by hand. Only the version is wrong.
  bench.work.write("package/manifest.xml", manifest_made_for(image, nineteen));
  ASSERT_EQ(run_command({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", "key.pem", "-in",
                         "package/manifest.xml", "-out", "package/manifest.xml.sig"},
                        bench.work.path(), {})
                .status,
            0);
  const Sim_Device device;
  trust(device, bench, "key.pub", "release");
  const Program_Result refused =
      run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
  // The device's summary goes on to its next step.
  EXPECT_EQ(summary_line(refused.err),
            "update file checksum error: the signed manifest's version " + nineteen + words +
                "; nothing was written; check the package with mtd-update-pack --check and --key "
                "/etc/mtd-update/keys as this device holds it");
  EXPECT_FALSE(device.has_record());

  // A device whose record holds such a version refuses the longest version a package has.
  ASSERT_EQ(bench
                .pack({"--page-size", "2048", "--version", "999999999999999999", "--sign",
                       "key.pem", "image.bin", "package"})
                .status,
            0);
  // The package is repacked with version 999999999999999999, the longest allowed. The recorded
  // version is then set to 19 digits, so it is the record, not the package, that cannot be read.
  device.set_variable("firmware_version", nineteen);
  const Program_Result unreadable =
      run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
  EXPECT_EQ(summary_line(unreadable.err),
            "update file checksum error: the recorded firmware_version " + nineteen + words +
                "; nothing was written; set firmware_version to the installed release's version "
                "with mtd_setxenv2str.bash");
  EXPECT_FALSE(device.has_record());
  // The refusal leaves the recorded version as it was.
  EXPECT_EQ(device.variable("firmware_version"), nineteen);

  // Put right, the record lets the same package through.
  device.set_variable("firmware_version", "7");
  // With "7" recorded, the package's version is higher. It is written, and the record takes the
  // package's version. make_image(2, 16) is two pages, 4096 bytes.
  const Program_Result updated =
      run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
  EXPECT_EQ(summary_line(updated.err),
            "updated: " + digest +
                " (4096 bytes) written, read back equal, recorded; signed by release.pem, version "
                "999999999999999999");
  EXPECT_EQ(device.variable("firmware_version"), "999999999999999999");
}

// The raw-to-der recipe of mtd-update-pack(1), as printed there: the lines between its
// markers in the page's source, with the roff escapes read as man shows them.
std::string raw_to_der_recipe() {
  // The page source holds the recipe between two roff comment markers, inside an example block.
  // Only the lines between the markers are taken.
  const std::string page = read_whole_file(SOURCE_DIR "/man/mtd-update-pack.1.in");
  const std::string begin = ".\\\" raw-to-der begin\n.EX\n";
  const std::string end = ".EE\n.\\\" raw-to-der end\n";
  const std::size_t from = page.find(begin);
  const std::size_t to = page.find(end);
  // Returns "" when a marker is missing. save_raw_to_der then fails its shebang check and shows
  // the empty recipe.
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string recipe = page.substr(from + begin.size(), to - from - begin.size());
  // The three escapes are read in order, with \e last. The backslash that \e leaves behind is
  // never read again as the start of another escape.
  for (const auto& [roff, text] :
       {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}}) {
    // The search resumes just after the text that was put in. For example, "\(aq" becomes "'", and
    // the next search starts after that quote.
    for (std::size_t at = recipe.find(roff); at != std::string::npos;
         at = recipe.find(roff, at + text.size())) {
      recipe.replace(at, roff.size(), text);
    }
  }
  return recipe;
}

// Writes the recipe into the workbench as the executable `raw-to-der` the page tells of.
void save_raw_to_der(const Workbench& bench) {
  const std::string recipe = raw_to_der_recipe();
  // The recipe must be a whole script starting with its shebang line. A failure here returns from
  // this helper only.
  ASSERT_EQ(recipe.rfind("#!/bin/sh\n", 0), 0U) << recipe;
  ASSERT_EQ(chmod(bench.work.write("raw-to-der", recipe).c_str(), 0755), 0);
}

// Turns pairs of hex digits into bytes. For example, "0a7f" gives the bytes 0x0a and 0x7f. A last
// odd digit is dropped by the loop's i + 1 test, and a pair that is not hex makes std::stoi throw.
std::string hex_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// For example, repeated("7f", 3) is "7f7f7f". The cases use it to build raw and DER texts.
std::string repeated(const std::string& hex, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += hex;
  return text;
}

// DER gives each INTEGER in the fewest bytes, with a zero byte in front of a high bit that
// would otherwise make it negative; a signature the recipe encodes otherwise verifies nowhere.
TEST_F(PackEndToEnd, TheRawToDerRecipeEncodesEcdsaSignaturesAsDer) {
  // In the first case, 64 bytes of 0x7f split into r and s of 32 bytes each. Each needs no leading
  // zero, so each INTEGER is 02 20 and 32 bytes, and the sequence holds 2 * 34 = 68 = 0x44 bytes.
  // In the second case, 0x80 bytes need a leading zero: 2 * 35 = 70 = 0x46. In the third case, r
  // drops two zero bytes down to 30 (0x1e), and s keeps one zero before 0xff, giving 32 (0x20). 63
  // or 65 bytes cannot split into two 32-byte halves and are refused.
  struct Case {
    const char* what;
    std::string raw;  // r then s, in hexadecimal
    std::string der;  // in hexadecimal; "" for a refusal
  };
  // clang-format off
  const Case cases[] = {
      {"high bits clear", repeated("7f", 64), "3044" "0220" + repeated("7f", 32) + "0220" + repeated("7f", 32)},
      {"high bits set", repeated("80", 64), "3046" "0221" "00" + repeated("80", 32) + "0221" "00" + repeated("80", 32)},
      {"leading zero bytes dropped, one kept before a high bit", "0000" + repeated("11", 30) + "00ff" + repeated("22", 30),
       "3042" "021e" + repeated("11", 30) + "0220" "00ff" + repeated("22", 30)},
      {"63 bytes", repeated("11", 63), ""},
      {"65 bytes", repeated("11", 65), ""},
  };
  // clang-format on
  const Workbench bench;
  save_raw_to_der(bench);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bench.work.write("raw", hex_bytes(c.raw));

    // Run through sh so that the raw bytes reach the recipe on standard input from a file.
    const Program_Result converted =
        run_command({"sh", "-c", "./raw-to-der <raw"}, bench.work.path(), {});

    // A refusal is expected exactly when the case gives no DER.
    EXPECT_EQ(converted.status == 0, !c.der.empty()) << converted.err;
    if (!c.der.empty()) EXPECT_EQ(converted.out, hex_bytes(c.der));
  }

  // A signature openssl makes, taken apart into r and s, comes back byte for byte.
  make_key(bench, "key", kEcdsaP256);
  // An ECDSA signature changes from one signing to the next. Eight signings give r and s of
  // varying shapes, such as a high first bit or a short value.
  bench.work.write("manifest.xml", manifest_made_for("an image"));
  for (int i = 0; i < 8; ++i) {
    const Program_Result der =
        run_command({"sh", "-c", "openssl dgst -sha256 -sign key.pem manifest.xml >der && cat der"},
                    bench.work.path(), {});
    ASSERT_EQ(der.status, 0) << der.err;
    // asn1parse prints r and s as hex with no leading zeros. printf '%64s' right-aligns each to 64
    // characters, and tr turns the padding into zeros. So each becomes exactly 32 bytes of hex,
    // 128 characters in all.
    const Program_Result raw =
        run_command({"sh", "-c",
                     "openssl asn1parse -inform DER -in der | sed -n 's/.*INTEGER *://p' | "
                     "while read -r n; do printf '%64s' \"$n\"; done | tr ' ' 0"},
                    bench.work.path(), {});
    ASSERT_EQ(raw.out.size(), 128U) << raw.out;
    bench.work.write("raw", hex_bytes(raw.out));
    const Program_Result back =
        run_command({"sh", "-c", "./raw-to-der <raw"}, bench.work.path(), {});
    // The DER rebuilt from r and s must equal openssl's own byte for byte. The recipe must use the
    // same minimal encoding that openssl does.
    EXPECT_EQ(back.out, der.out);
  }
}

// Whether scripts/test.sh, the whole test run, installs each of `packages` before the tests.
bool test_run_installs(const std::vector<std::string>& packages) {
  // Every word of every line that starts with "ensure_packages " is collected, the command itself
  // included. A package is counted as installed when any such line names it.
  std::istringstream script(read_whole_file(SOURCE_DIR "/scripts/test.sh"));
  std::vector<std::string> installed;
  for (std::string line; std::getline(script, line);) {
    if (line.rfind("ensure_packages ", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) installed.push_back(word);
  }
  return std::all_of(packages.begin(), packages.end(), [&](const std::string& package) {
    return std::find(installed.begin(), installed.end(), package) != installed.end();
  });
}

// A release key that never leaves its token: SoftHSM2 keeps the token in the workbench, and
// the sign command reaches it through OpenSC's pkcs11-tool, as mtd-update-pack(1) shows.
TEST_F(PackEndToEnd, ASignCommandSignsThroughAPkcs11TokenAndTheDeviceWritesThePackage) {
  // The module's path is fixed. Where it is missing, the test counts the tools as not installed.
  const std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  const bool tools =
      fs::exists(module) &&
      run_command({"sh", "-c", "command -v softhsm2-util && command -v pkcs11-tool"}, "/", {})
              .status == 0;
  // The test may be skipped only when scripts/test.sh would install both packages. A full test run
  // therefore always runs it.
  if (!tools) {
    // Skipped only where a test run would have installed them: the test run never skips it.
    ASSERT_TRUE(test_run_installs({"softhsm2", "opensc"}))
        << "scripts/test.sh must install softhsm2 and opensc";
    GTEST_SKIP() << "softhsm2 or opensc is not installed; scripts/test.sh installs them";
  }
  const Workbench bench;
  fs::create_directories(bench.path("tokens"));
  // The token files are kept in the workbench, so each run starts with a new token and leaves
  // nothing behind on the machine.
  bench.work.write("softhsm2.conf", "directories.tokendir = " + bench.path("tokens") +
                                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // Both commands and the pack run with only this environment. The PIN reaches pkcs11-tool through
  // "$PIN" in the commands.
  const std::map<std::string, std::string> token{{"SOFTHSM2_CONF", bench.path("softhsm2.conf")},
                                                 {"PIN", "1234"}};
  const std::string tool =
      "pkcs11-tool --module " + module + " --token-label release --login --pin \"$PIN\" ";
  // Creates the token "release" and two key pairs: ECDSA P-256 with id 01 and RSA 2048 with id 02.
  // It exports each public key as DER and converts it to 01.pem and 02.pem. `|| exit` ends the
  // loop with the failing command's status.
  const Program_Result made = run_command(
      {"sh", "-c",
       "softhsm2-util --init-token --free --label release --pin \"$PIN\" --so-pin 5678 && " + tool +
           "--keypairgen --key-type EC:prime256v1 --id 01 --label ec && " + tool +
           "--keypairgen --key-type rsa:2048 --id 02 --label rsa && "
           "for id in 01 02; do pkcs11-tool --module " +
           module +
           " --token-label release --read-object --type pubkey --id $id -o $id.der && "
           "openssl pkey -pubin -inform DER -in $id.der -out $id.pem || exit; done"},
      bench.work.path(), token);
  ASSERT_EQ(made.status, 0) << made.err;
  save_raw_to_der(bench);
  // openssl hashes the manifest with SHA-256, and the token signs that hash with plain ECDSA. The
  // token returns raw r and s, which the first case pipes through raw-to-der.
  const std::string hashed_for_ecdsa =
      "openssl dgst -sha256 -binary | " + tool + "--sign -m ECDSA --id 01";
  struct Case {
    const char* what;
    std::string command;
    std::string key;
    bool verifies;
    unsigned seed;  // of the image
  };
  // Each case has its own seed, so each writes a different image. The shared bench's package
  // folder is also removed before each case.
  const Case cases[] = {
      {"ECDSA P-256, its raw r and s turned into DER", hashed_for_ecdsa + " | ./raw-to-der",
       "01.pem", true, 21},
      {"RSA, PKCS#1 v1.5 with SHA-256", tool + "--sign -m SHA256-RSA-PKCS --id 02", "02.pem", true,
       22},
      // The token's own ECDSA output is no encoding a device accepts; the pack says so.
      {"ECDSA P-256, raw r and s as the token gives them", hashed_for_ecdsa, "01.pem", false, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = make_image(4, c.seed);
    const std::string digest = openssl_digest("md5", image);
    bench.work.write("image.bin", image);
    fs::remove_all(bench.path("package"));

    const Program_Result packed =
        bench.pack({"--page-size", "2048", "--erase-size", "131072", "--version", "3",
                    "--sign-command", c.command, "--key", c.key, "image.bin", "package"},
                   token);

    if (!c.verifies) {
      EXPECT_EQ(packed.status, 1);
      // Checks the last line of stderr only. Whatever pkcs11-tool itself printed comes before it.
      EXPECT_EQ(split_lines(packed.err).back(),
                "mtd-update-pack: the signature --sign-command wrote does not verify with " +
                    c.key + "; no package made");
      // The folder exists but is empty: the unverified signature left no package.
      EXPECT_EQ(snapshot(bench.path("package")), (std::map<std::string, std::string>{}));
      continue;
    }
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(split_lines(packed.out).back(),
              "package/manifest.xml.sig: signed by --sign-command, verified with " + c.key);
    const Sim_Device device;
    // The key is trusted as hsm.pem, which the updater's summary names back.
    trust(device, bench, c.key, "hsm");
    const Program_Result updated =
        run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    EXPECT_EQ(summary_line(updated.err), "updated: " + digest +
                                             " (8192 bytes) written, read back equal, recorded; "
                                             "signed by hsm.pem, version 3")
        << updated.err;
    EXPECT_EQ(device.record(), digest);
    EXPECT_EQ(device.read_flash(image.size()), image);
    EXPECT_EQ(device.variable("firmware_version"), "3");
  }
}

// Root reads any file whatever its mode, so as root the packer runs without the
// capabilities that let it.
TEST_F(PackEndToEnd, AnUnreadableImageIsRefused) {
  const Workbench bench;
  bench.work.write("image.bin", make_image(1, 1));
  // Mode 0 leaves no read permission. A process without root's capabilities cannot open the file.
  chmod(bench.path("image.bin").c_str(), 0);
  Arguments command{MTD_UPDATE_PACK_PROGRAM, "image.bin", "package"};
  // Root passes over file modes through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH. Removing both
  // from the bounding set makes the mode apply to the pack as well.
  if (geteuid() == 0) {
    const Arguments without_reading_all{"setpriv", "--bounding-set",
                                        "-dac_override,-dac_read_search"};
    Arguments can_drop = without_reading_all;
    can_drop.push_back("true");
    // Tries setpriv on `true` first. If setpriv cannot drop the capabilities, the test is skipped
    // instead of failing on root's ability to read the file.
    if (run_command(can_drop, bench.work.path(), {}).status != 0) {
      GTEST_SKIP() << "root, and setpriv cannot drop its capabilities";
    }
    // The setpriv words go in front of the pack's command, so the pack runs without those two
    // capabilities.
    command.insert(command.begin(), without_reading_all.begin(), without_reading_all.end());
  }

  const Program_Result refused = run_command(command, bench.work.path(), {});

  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mtd-update-pack: image.bin: cannot be read\n");
  // The unreadable image is refused before the folder is created.
  EXPECT_FALSE(file_exists(bench.path("package")));
}

TEST_F(PackEndToEnd, HelpAndVersion) {
  const Workbench bench;
  const Program_Result help = bench.pack({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind at 0 is a starts-with test: the help must begin with this usage line.
  EXPECT_EQ(
      help.out.rfind(
          "Usage: mtd-update-pack [--page-size N] [--erase-size N] [--version V] [--sign KEY] "
          "IMAGE FOLDER\n",
          0),
      0u);
  EXPECT_NE(help.out.find("mtd-update-pack(1)"), std::string::npos) << help.out;

  // --version is the program's own as the last argument, the package's before an operand.
  for (const Arguments& arguments :
       {Arguments{"--version"}, Arguments{"--page-size", "2048", "--version"}}) {
    // In both argument lists --version is the last argument, so it asks for the program's version,
    // not a package version. The second list checks that an option given before it does not change
    // that.
    const Program_Result version = bench.pack(arguments);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "mtd-update-pack " MTD_UPDATE_VERSION "\n");
    EXPECT_EQ(version.err, "");
  }
}

}  // namespace
