// The update sequence against a scripted device (main/fake_device.h): for
// every outcome, the verdict, the summary, the notice and the device's operations in order,
// without a process. The end-to-end tests prove the same outcomes on the simulated device.
#include "update/update_sequence.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/fake_device.h"
#include "tests/scratch_files.h"

namespace {

using Calls = std::vector<std::string>;

const std::string kName = "0123456789abcdef0123456789abcdef";
const std::string kPath = "images/" + kName;
const std::string kOldPath = "images/fedcba9876543210fedcba9876543210";
const std::string kSha256(64, 'a');
const std::string kOtherSha256(64, 'b');

// The device's operations as the fake logs them, for an image of 4096 bytes at kPath.
const std::string kDump = "get_mtd_firmware_checksum()";
const std::string kKeys = "read_trusted_keys()";
const std::string kOpenssl = "is_tool_on_path(openssl)";
const std::string kVerify = "signature_refusal()";
const std::string kVersion = "get_mtd_firmware_version()";
const std::string kOpen = "open_update_file(" + kPath + ")";
const std::string kTools = "missing_tool()";
const std::string kFits = "check_firmware_fits(4096)";
const std::string kCopy = "create_image_copy(4096)";
const std::string kFill = "fill_image_copy(package)";
const std::string kDigest = "image_digest_refusal(copy, " + kName + ")";
const std::string kDigestPackage = "image_digest_refusal(package, " + kName + ")";
const std::string kSha = "get_image_sha256(copy)";
const std::string kRemove = "set_mtd_firmware_checksum()";
const std::string kWrite = "write_mtd_firmware(copy, 4096)";
const std::string kWritePackage = "write_mtd_firmware(package, 4096)";
const std::string kReadMd5 = "read_mtd_firmware_md5(4096)";
const std::string kReadSha = "read_mtd_firmware_sha256(4096)";
const std::string kSetVersion = "set_mtd_firmware_version(7)";
const std::string kRecord = "set_mtd_firmware_checksum(" + kPath + ")";

// Every check of a package, up to the last of its digests, on a device without and with
// trusted keys.
const Calls kUnsignedChecks = {kDump, kKeys, kOpen, kTools, kFits, kCopy, kFill, kDigest};
const Calls kSignedChecks = {kDump,  kKeys, kOpenssl, kVerify, kVersion, kOpen,
                             kTools, kFits, kCopy,    kFill,   kDigest,  kSha};

Calls then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

std::string five_lines(const std::string& line) {
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += line + "\n";
  return lines;
}

const std::string kAlready = five_lines("firmware had already update!!!");
const std::string kChecksumError = five_lines("update file checksum error!!!");
const std::string kWriteError = five_lines("write new firware error!!!");

std::string checksum_refusal(const std::string& reason) {
  return "update file checksum error: " + reason;
}

// A refusal of an image that is not the one the package names, with its next step.
std::string refetch_refusal(const std::string& reason) {
  return checksum_refusal(reason) +
         "; nothing was written; get the package again and check it with mtd-update-pack --check";
}

// A refusal of a signed package on a device that can verify none, with its next step.
std::string unverifiable_refusal(const std::string& reason) {
  return checksum_refusal(reason) +
         "; nothing was written; no package passes until the device's keys and openssl are put "
         "right (mtd-update(8), SIGNED PACKAGES)";
}

// A refusal of a package's signature or signed manifest, with its next step.
std::string signature_refusal_of(const std::string& reason) {
  return checksum_refusal(reason) +
         "; nothing was written; check the package with mtd-update-pack --check and --key "
         "/etc/mtd-update/keys as this device holds it";
}

const std::string kUpdated =
    "updated: " + kPath + " (4096 bytes) written, read back equal, recorded";
const std::string kUnrecorded =
    "written but not recorded: " + kPath +
    " (4096 bytes) read back equal, but the record could not be written; the flash holds the "
    "image, but the next run writes it again: check mtd_setxenv2str.bash and /etc/fw_env.config";

// A write failure's summary, and the next step it ends with, where `again` is what failing
// again would mean.
std::string write_failed(const std::string& why,
                         const std::string& again = "it fails the same way again") {
  return "write failed: " + why +
         "; do not reboot: the device holds no valid image; run the update again, and if " + again +
         ", the flash needs service";
}

std::string record_unread(const std::string& found) {
  return "written but the record does not read back: " + kPath +
         " (4096 bytes) read back equal, but the device's environment gives back " + found +
         "; check /etc/fw_env.config";
}

// Where a run starts: the device, what the manifest claims, and whether the package holds
// a signature file.
struct Situation {
  Fake_Device device;
  Manifest_Claims claims{"<manifest/>", kSha256, "7"};
  bool signature_file = true;
};

// A device that records an older image and would take kPath; with keys, one that records
// version 6 and trusts the key that signed the package.
Situation ready_device(bool requires_signatures) {
  Situation situation;
  Fake_Device& device = situation.device;
  device.recorded_checksum = kOldPath;
  device.image_md5 = kName;
  device.image_sha256 = kSha256;
  if (requires_signatures) {
    device.keys.required = true;
    device.keys.keys = {{"ops.pem", "PEM"}};
    device.recorded_version = "6";
  }
  return situation;
}

struct Case {
  const char* what;
  bool requires_signatures;
  // How the situation differs from a ready device.
  std::function<void(Situation&)> change;
  Run_Verdict verdict;
  std::string summary;
  std::string notice;
  Calls calls;
};

const std::vector<Case>& outcome_cases() {
  // clang-format off
  static const std::vector<Case> cases = {
      {"already installed", false, [](Situation& s) { s.device.recorded_checksum = kPath; },
       Run_Verdict::kInstalled, "already installed: the device records " + kPath, kAlready,
       {kDump, kKeys}},
      {"image path refused", false,
       [](Situation& s) { s.device.open_problem = "the name is not an MD5 digest: x"; },
       Run_Verdict::kRefused, checksum_refusal("the name is not an MD5 digest: x"),
       kChecksumError, {kDump, kKeys, kOpen}},
      {"tool missing", false, [](Situation& s) { s.device.missing_tools = {"nandwrite"}; },
       Run_Verdict::kRefused,
       "not written: nandwrite is not an executable file on PATH; install it, or put its folder "
       "on PATH",
       kWriteError, {kDump, kKeys, kOpen, kTools}},
      {"image does not fit", false, [](Situation& s) { s.device.misfit = "too many bad blocks"; },
       Run_Verdict::kRefused,
       "not written: too many bad blocks; nothing was written; make the package again for this "
       "flash and check it with mtd-update-pack --check and the flash's --page-size and "
       "--erase-size",
       kWriteError,
       {kDump, kKeys, kOpen, kTools, kFits}},
      {"package cannot be read", false,
       [](Situation& s) { s.device.copy_problem = "the image ended after 2048 bytes"; },
       Run_Verdict::kRefused, checksum_refusal("the image ended after 2048 bytes"),
       kChecksumError, {kDump, kKeys, kOpen, kTools, kFits, kCopy, kFill}},
      {"digest differs from the name", false,
       [](Situation& s) { s.device.image_md5 = std::string(32, 'f'); },
       Run_Verdict::kRefused, refetch_refusal("digest " + std::string(32, 'f') + " is not " + kName),
       kChecksumError, kUnsignedChecks},
      {"record cannot be removed", false, [](Situation& s) { s.device.remove_fails = true; },
       Run_Verdict::kRefused,
       "not written: cannot remove the recorded checksum; nothing was erased; check "
       "mtd_unsetxenv2.bash and /etc/fw_env.config", kWriteError,
       then(kUnsignedChecks, {kRemove})},
      {"erase or write fails", false, [](Situation& s) { s.device.write_fails = true; },
       Run_Verdict::kFailed,
       write_failed("the flash tools failed on " + kPath + "; nothing is recorded"),
       kWriteError, then(kUnsignedChecks, {kRemove, kWrite})},
      {"write fails on named blocks", false,
       [](Situation& s) {
         s.device.write_fails = true;
         s.device.failed_blocks = {7, 12};
       },
       Run_Verdict::kFailed,
       write_failed("the flash tools failed on " + kPath + "; nothing is recorded",
                    "eraseblocks 7, 12 fail again"),
       kWriteError, then(kUnsignedChecks, {kRemove, kWrite})},
      {"flash reads back another image", false,
       [](Situation& s) { s.device.read_back = std::string(32, '0'); },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + std::string(32, '0') +
                    ", not the image's digest " + kName + "; nothing was recorded"),
       kWriteError, then(kUnsignedChecks, {kRemove, kWrite, kReadMd5})},
      {"a block the erase named reads back wrong", false,
       [](Situation& s) {
         s.device.failed_blocks = {3};
         s.device.read_back = std::string(32, '0');
       },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + std::string(32, '0') +
                        ", not the image's digest " + kName + "; nothing was recorded",
                    "eraseblock 3 fails again"),
       kWriteError, then(kUnsignedChecks, {kRemove, kWrite, kReadMd5})},
      {"flash cannot be read back", false, [](Situation& s) { s.device.read_back = ""; },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as nothing, not the image's digest " + kName +
                    "; nothing was recorded"),
       kWriteError, then(kUnsignedChecks, {kRemove, kWrite, kReadMd5})},
      {"checksum cannot be recorded", false,
       [](Situation& s) { s.device.checksum_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded, "", then(kUnsignedChecks, {kRemove, kWrite, kReadMd5, kRecord})},
      {"set script keeps nothing", false,
       [](Situation& s) { s.device.set_keeps_nothing = true; }, Run_Verdict::kNotRecorded,
       record_unread("no checksum"), "",
       then(kUnsignedChecks, {kRemove, kWrite, kReadMd5, kRecord, kDump})},
      {"updated", false, [](Situation&) {}, Run_Verdict::kUpdated, kUpdated, "",
       then(kUnsignedChecks, {kRemove, kWrite, kReadMd5, kRecord, kDump})},
      {"updated from the package: memory short", false,
       [](Situation& s) { s.device.memory_shortage = "too little memory"; },
       Run_Verdict::kUpdated, kUpdated, "",
       {kDump, kKeys, kOpen, kTools, kFits, kDigestPackage, kRemove, kWritePackage, kReadMd5,
        kRecord, kDump}},
      {"updated from the package: no sealed copy", false,
       [](Situation& s) { s.device.copy_unsupported = "no sealed memory file"; }, Run_Verdict::kUpdated, kUpdated,
       "",
       {kDump, kKeys, kOpen, kTools, kFits, kCopy, kDigestPackage, kRemove, kWritePackage,
        kReadMd5, kRecord, kDump}},

      {"signed: memory short", true,
       [](Situation& s) { s.device.memory_shortage = "too little memory"; },
       Run_Verdict::kRefused,
       "not written: this device requires signed packages, which are written only from a "
       "private copy in memory: too little memory",
       kWriteError, {kDump, kKeys, kOpenssl, kVerify, kVersion, kOpen, kTools, kFits}},
      {"signed: no sealed copy", true,
       [](Situation& s) { s.device.copy_unsupported = "no sealed memory file"; },
       Run_Verdict::kRefused,
       "not written: this device requires signed packages, which are written only from a "
       "private copy in memory: no sealed memory file",
       kWriteError, {kDump, kKeys, kOpenssl, kVerify, kVersion, kOpen, kTools, kFits, kCopy}},
      {"keys cannot be read", true,
       [](Situation& s) { s.device.keys.problem = "Permission denied"; }, Run_Verdict::kRefused,
       unverifiable_refusal("the trusted keys in /etc/mtd-update/keys cannot be read (Permission "
                            "denied)"),
       kChecksumError, {kDump, kKeys}},
      {"no trusted key", true, [](Situation& s) { s.device.keys.keys.clear(); },
       Run_Verdict::kRefused,
       unverifiable_refusal("no trusted key in /etc/mtd-update/keys: every package is refused "
                            "until one is installed"),
       kChecksumError, {kDump, kKeys}},
      {"openssl missing", true, [](Situation& s) { s.device.missing_tools = {"openssl"}; },
       Run_Verdict::kRefused,
       unverifiable_refusal("openssl is not an executable file on PATH, so no signature can be "
                            "verified"),
       kChecksumError, {kDump, kKeys, kOpenssl}},
      {"signature file missing", true, [](Situation& s) { s.signature_file = false; },
       Run_Verdict::kRefused,
       signature_refusal_of("manifest.xml.sig is missing: this device requires a signed package"),
       kChecksumError, {kDump, kKeys, kOpenssl}},
      {"no key verifies the signature", true,
       [](Situation& s) { s.device.signature_problem = "no trusted key verifies it"; },
       Run_Verdict::kRefused, signature_refusal_of("no trusted key verifies it"), kChecksumError,
       {kDump, kKeys, kOpenssl, kVerify}},
      {"signed manifest without sha256", true, [](Situation& s) { s.claims.sha256 = ""; },
       Run_Verdict::kRefused, signature_refusal_of("the signed manifest has no sha256 text"),
       kChecksumError, {kDump, kKeys, kOpenssl, kVerify}},
      {"recorded version cannot be read", true,
       [](Situation& s) { s.device.recorded_version = std::nullopt; }, Run_Verdict::kRefused,
       checksum_refusal("the recorded firmware_version cannot be read; nothing was written; "
                        "check /etc/fw_env.config"),
       kChecksumError,
       {kDump, kKeys, kOpenssl, kVerify, kVersion}},
      {"older version", true, [](Situation& s) { s.device.recorded_version = "8"; },
       Run_Verdict::kRefused,
       checksum_refusal("version 7 is older than the recorded firmware_version 8; nothing was "
                        "written; install a signed release of version 8 or later"),
       kChecksumError, {kDump, kKeys, kOpenssl, kVerify, kVersion}},
      {"no version over a recorded one", true, [](Situation& s) { s.claims.version = ""; },
       Run_Verdict::kRefused,
       checksum_refusal("the signed manifest has no version, and the device records "
                        "firmware_version 6; nothing was written; install a signed release of "
                        "version 6 or later"),
       kChecksumError, {kDump, kKeys, kOpenssl, kVerify, kVersion}},
      {"content differs from the signed sha256", true,
       [](Situation& s) { s.device.image_sha256 = kOtherSha256; }, Run_Verdict::kRefused,
       refetch_refusal("the content's SHA-256 " + kOtherSha256 +
                       " differs from the signed sha256 " + kSha256),
       kChecksumError, kSignedChecks},
      {"signed: flash reads back another image", true,
       [](Situation& s) { s.device.read_back = kOtherSha256; }, Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + kOtherSha256 + ", not the image's digest " +
                    kSha256 + "; nothing was recorded"),
       kWriteError, then(kSignedChecks, {kRemove, kWrite, kReadSha})},
      {"version cannot be recorded", true,
       [](Situation& s) { s.device.version_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded, "", then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion})},
      {"signed: checksum cannot be recorded", true,
       [](Situation& s) { s.device.checksum_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded, "", then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion, kVersion, kRecord})},
      {"signed: version set keeps nothing", true,
       [](Situation& s) { s.device.set_keeps_nothing = true; }, Run_Verdict::kNotRecorded,
       record_unread("firmware_version 6"), "",
       then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion, kVersion})},
      {"signed: checksum set keeps nothing", true,
       [](Situation& s) {
         s.device.set_keeps_nothing = true;
         s.device.recorded_version = "7";
       },
       Run_Verdict::kNotRecorded, record_unread("no checksum"), "",
       then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion, kVersion, kRecord, kDump})},
      {"signed: updated", true, [](Situation&) {}, Run_Verdict::kUpdated,
       kUpdated + "; signed by ops.pem, version 7", "",
       then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion, kVersion, kRecord, kDump})},
      {"signed: same version again", true, [](Situation& s) { s.device.recorded_version = "7"; },
       Run_Verdict::kUpdated, kUpdated + "; signed by ops.pem, version 7", "",
       then(kSignedChecks, {kRemove, kWrite, kReadSha, kSetVersion, kVersion, kRecord, kDump})},
      {"signed without version on a device without one", true,
       [](Situation& s) {
         s.claims.version = "";
         s.device.recorded_version = "";
       },
       Run_Verdict::kUpdated, kUpdated + "; signed by ops.pem", "",
       then(kSignedChecks, {kRemove, kWrite, kReadSha, kRecord, kDump})},
  };
  // clang-format on
  return cases;
}

Situation situation_of(const Case& c) {
  Situation s = ready_device(c.requires_signatures);
  c.change(s);
  return s;
}

// The log line every run prints first, with the record as it found it.
std::string log_line(const Situation& s) {
  return "get_mtd_firmware_checksum(" + s.device.recorded_checksum + ")\n";
}

// What a run left: its report, what it printed and the device after it.
struct Outcome {
  Run_Report report;
  std::string out;
  std::string err;
  Fake_Device device;
};

// The package folder is the working folder, where the signature file is looked for.
class UpdateSequenceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chdir(package_.path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  // With no console for progress: the fake device has no tools to show it.
  Outcome run(Run_Report (*step)(Device&, const std::string&, const Manifest_Claims&,
                                 const Progress_Console&),
              const Situation& s) {
    unlink("manifest.xml.sig");
    if (s.signature_file) package_.write("manifest.xml.sig", "signature");
    Fake_Device device = s.device;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run_Report report = step(device, kPath, s.claims, {});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {report, out, err, device};
  }

  Scratch_Folder package_;
};

TEST_F(UpdateSequenceTest, EachOutcomeTakesItsStepsInOrderAndSaysSo) {
  for (const Case& c : outcome_cases()) {
    SCOPED_TRACE(c.what);
    const Situation s = situation_of(c);
    const Outcome result = run(update_firmware, s);
    EXPECT_EQ(result.report.verdict, c.verdict);
    EXPECT_EQ(result.report.summary, c.summary);
    EXPECT_EQ(result.out, log_line(s) + c.notice);
    EXPECT_EQ(result.device.calls, c.calls);
    // A record names the image on the flash: the new one only once it read back equal, the
    // old one only while nothing was erased.
    switch (c.verdict) {
      case Run_Verdict::kUpdated: EXPECT_EQ(result.device.recorded_checksum, kPath); break;
      case Run_Verdict::kFailed:
      case Run_Verdict::kNotRecorded: EXPECT_EQ(result.device.recorded_checksum, ""); break;
      default: EXPECT_EQ(result.device.recorded_checksum, s.device.recorded_checksum);
    }
  }
}

// The check takes every step the update takes before it removes the record, and no other;
// whatever the update refused, the check refuses with the same summary, silently.
TEST_F(UpdateSequenceTest, CheckStopsWhereTheUpdateWouldTouchTheDevice) {
  for (const Case& c : outcome_cases()) {
    SCOPED_TRACE(c.what);
    const Situation s = situation_of(c);
    const Outcome result = run(check_firmware_update, s);
    const auto touching = std::find(c.calls.begin(), c.calls.end(), kRemove);
    EXPECT_EQ(result.device.calls, Calls(c.calls.begin(), touching));
    EXPECT_EQ(result.out, log_line(s));
    if (touching == c.calls.end()) {
      EXPECT_EQ(result.report.verdict, c.verdict);
      EXPECT_EQ(result.report.summary, c.summary);
    } else {
      EXPECT_EQ(result.report.verdict, Run_Verdict::kWritable);
      EXPECT_EQ(
          result.report.summary.rfind("would write " + kPath + " (4096 bytes) to /dev/mtd5", 0), 0u)
          << result.report.summary;
    }
  }
}

// Writing from the package leaves the firmware to a medium that can be pulled: the check
// says so, and the update says so before it removes the record.
TEST_F(UpdateSequenceTest, WritingFromThePackageIsSaid) {
  Situation s = ready_device(false);
  s.device.memory_shortage = "too little memory";

  const Outcome check = run(check_firmware_update, s);
  EXPECT_EQ(check.report.summary,
            "would write " + kPath +
                " (4096 bytes) to /dev/mtd5 directly from the package: too little memory");

  const Outcome update = run(update_firmware, s);
  EXPECT_EQ(update.report.verdict, Run_Verdict::kUpdated);
  EXPECT_EQ(update.err,
            "mtd-update: reading " + kPath +
                " (4096 bytes) for its digest\n"
                "mtd-update: writing directly from the package: too little memory; keep the medium "
                "in place until the update ends\n"
                "mtd-update: erasing /dev/mtd5: keep the power on until the update ends\n"
                "mtd-update: reading back 4096 bytes of /dev/mtd5\n");
}

// On a device with keys, a valid signature over the installed image with a higher version
// raises the recorded version and touches nothing else; a check says it would.
TEST_F(UpdateSequenceTest, AnInstalledImageSignedAgainWithAHigherVersionRaisesTheFloor) {
  const std::string installed = "already installed: the device records " + kPath;
  struct Case {
    const char* what;
    std::function<void(Situation&)> change;
    Run_Verdict verdict;
    std::string summary;
    std::string check_summary;
    std::string version_after;
    Calls calls;
  };
  const Calls checked = {kDump, kKeys, kOpenssl, kVerify, kVersion};
  // clang-format off
  const std::vector<Case> cases = {
      {"higher version", [](Situation&) {}, Run_Verdict::kInstalled,
       installed + "; firmware_version raised from 6 to 7",
       installed + "; firmware_version would be raised from 6 to 7", "7", then(checked, {kSetVersion})},
      {"no version recorded", [](Situation& s) { s.device.recorded_version = ""; },
       Run_Verdict::kInstalled, installed + "; firmware_version raised from none to 7",
       installed + "; firmware_version would be raised from none to 7", "7", then(checked, {kSetVersion})},
      {"the version cannot be recorded", [](Situation& s) { s.device.version_set_fails = true; },
       Run_Verdict::kNotRecorded,
       installed + ", but firmware_version could not be raised from 6 to 7; the flash is "
                   "unchanged, the next run tries again",
       installed + "; firmware_version would be raised from 6 to 7", "6", then(checked, {kSetVersion})},
      {"the same version", [](Situation& s) { s.device.recorded_version = "7"; },
       Run_Verdict::kInstalled, installed, installed, "7", checked},
      {"an older version", [](Situation& s) { s.device.recorded_version = "8"; },
       Run_Verdict::kInstalled, installed, installed, "8", checked},
      {"no version", [](Situation& s) { s.claims.version = ""; }, Run_Verdict::kInstalled,
       installed, installed, "6", checked},
      {"a signature no key verifies",
       [](Situation& s) { s.device.signature_problem = "no trusted key verifies it"; },
       Run_Verdict::kInstalled, installed, installed, "6", {kDump, kKeys, kOpenssl, kVerify}},
      {"unsigned", [](Situation& s) { s.signature_file = false; }, Run_Verdict::kInstalled,
       installed, installed, "6", {kDump, kKeys, kOpenssl}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Situation s = ready_device(true);
    s.device.recorded_checksum = kPath;
    c.change(s);

    const Outcome update = run(update_firmware, s);
    EXPECT_EQ(update.report.verdict, c.verdict);
    EXPECT_EQ(update.report.summary, c.summary);
    EXPECT_EQ(update.out, log_line(s) + kAlready);
    EXPECT_EQ(update.device.calls, c.calls);
    EXPECT_EQ(update.device.recorded_version, c.version_after);
    EXPECT_EQ(update.device.recorded_checksum, kPath);

    const Outcome check = run(check_firmware_update, s);
    EXPECT_EQ(check.report.verdict, Run_Verdict::kInstalled);
    EXPECT_EQ(check.report.summary, c.check_summary);
    EXPECT_EQ(check.out, log_line(s));
    EXPECT_EQ(check.device.recorded_version, s.device.recorded_version);
  }
}

// A dump that fails counts as nothing recorded, even over the installed image: the image is
// verified and written again. The run says why on standard error and at the end of its
// summary, the check at the end of its verdict.
TEST_F(UpdateSequenceTest, ARecordThatCannotBeReadIsSaidAndCountsAsNone) {
  const std::string failure = "mtd_dumpxenv2.bash exited 3";
  const std::string unread = "the device's environment could not be read (" + failure +
                             "): treated as nothing recorded; check /etc/fw_env.config";
  const Calls written = then(kUnsignedChecks, {kRemove, kWrite, kReadMd5, kRecord, kDump});
  struct Case {
    const char* what;
    std::string recorded;
    int failures;  // how many dumps fail, from the first
    Run_Verdict verdict;
    std::string summary;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"only the first dump fails", kOldPath, 1, Run_Verdict::kUpdated, kUpdated + "; " + unread},
      {"the installed image", kPath, 1, Run_Verdict::kUpdated, kUpdated + "; " + unread},
      {"every dump fails", kOldPath, 2, Run_Verdict::kNotRecorded,
       record_unread("nothing: " + failure) + "; " + unread},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Situation s = ready_device(false);
    s.device.recorded_checksum = c.recorded;
    s.device.checksum_dump_problems.assign(c.failures, failure);

    const Outcome update = run(update_firmware, s);
    EXPECT_EQ(update.report.verdict, c.verdict);
    EXPECT_EQ(update.report.summary, c.summary);
    EXPECT_EQ(update.out, "get_mtd_firmware_checksum()\n");
    EXPECT_EQ(update.err.rfind("mtd-update: " + unread + "\n", 0), 0u) << update.err;
    EXPECT_EQ(update.device.calls, written);
    EXPECT_EQ(update.device.recorded_checksum, kPath);

    const Outcome check = run(check_firmware_update, s);
    EXPECT_EQ(check.report.verdict, Run_Verdict::kWritable);
    std::string would_write = "would write " + kPath;
    would_write += " (4096 bytes) to /dev/mtd5; ";
    would_write += unread;
    EXPECT_EQ(check.report.summary, would_write);
    EXPECT_EQ(check.err.rfind("mtd-update: " + unread + "\n", 0), 0u) << check.err;
    EXPECT_EQ(check.device.calls, kUnsignedChecks);
    EXPECT_EQ(check.device.recorded_checksum, c.recorded);
  }
}

// The record is the store's text: the log line shows it escaped, as every outside text.
TEST_F(UpdateSequenceTest, TheLogLineShowsTheRecordEscaped) {
  Situation s = ready_device(false);
  s.device.recorded_checksum = "x\x1b[2J\n\xc2\x9b\xff";
  const Outcome result = run(check_firmware_update, s);
  EXPECT_EQ(result.out, "get_mtd_firmware_checksum(x\\x1b[2J\\n\\xc2\\x9b\\xff)\n");
}

}  // namespace
