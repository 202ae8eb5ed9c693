// The update sequence against a scripted device (update/fake_device.h), without a process: every
// scenario the sequence knows, each run held to the rules that hold for every run (what must
// come before what, what a verdict leaves on the device, how the outcome table says it ends),
// and the few call lists whose order is the behaviour, whole. The end-to-end tests prove the
// same outcomes on the simulated device.
#include "update/update_sequence.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/fake_device.h"
#include "update/outcomes.h"
#include "tests/scratch_files.h"

namespace {

using Calls = std::vector<std::string>;

const std::string kName = "0123456789abcdef0123456789abcdef";
const std::string kPath = "images/" + kName;
const std::string kOldPath = "images/fedcba9876543210fedcba9876543210";
const std::string kSha256(64, 'a');
const std::string kOtherSha256(64, 'b');

std::string checksum_refusal(const std::string& reason) { return kChecksumErrorSummary + reason; }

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
const std::string kRemovalRefused =
    "not written: cannot remove the recorded checksum; nothing was erased; check "
    "mtd_unsetxenv2.bash and /etc/fw_env.config";

// A write failure's summary, and the next step it ends with, where `again` is what failing
// again would mean.
std::string write_failed(const std::string& why,
                         const std::string& again = "it fails the same way again") {
  return "write failed: " + why +
         "; do not reboot: the device holds no valid image; run the update again, and if " + again +
         ", the flash needs service";
}

const std::string kToolsFailed =
    write_failed("the flash tools failed on " + kPath + "; nothing is recorded");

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

// One way a run can go: how the situation differs from a ready device, and how the update
// ends. Everything else the run must do follows from the rules in expect_update_rules.
struct Scenario {
  const char* what;
  bool requires_signatures;
  std::function<void(Situation&)> change;
  Run_Verdict verdict;
  std::string summary;
};

const std::vector<Scenario>& scenarios() {
  // clang-format off
  static const std::vector<Scenario> table = {
      {"already installed", false, [](Situation& s) { s.device.recorded_checksum = kPath; },
       Run_Verdict::kInstalled, "already installed: the device records " + kPath},
      {"image path refused", false,
       [](Situation& s) { s.device.open_problem = Problem("the name is not an MD5 digest: x"); },
       Run_Verdict::kRefused, checksum_refusal("the name is not an MD5 digest: x")},
      {"tool missing", false, [](Situation& s) { s.device.missing_tools = {"nandwrite"}; },
       Run_Verdict::kRefused,
       "not written: nandwrite is not an executable file on PATH; install it, or put its folder "
       "on PATH"},
      {"image does not fit", false, [](Situation& s) { s.device.misfit = Problem("too many bad blocks"); },
       Run_Verdict::kRefused,
       "not written: too many bad blocks; nothing was written; make the package again for this "
       "flash and check it with mtd-update-pack --check and the flash's --page-size and "
       "--erase-size"},
      {"package cannot be read", false,
       [](Situation& s) { s.device.copy_problem = Problem("the image ended after 2048 bytes"); },
       Run_Verdict::kRefused, checksum_refusal("the image ended after 2048 bytes")},
      {"digest differs from the name", false,
       [](Situation& s) { s.device.image_md5 = std::string(32, 'f'); },
       Run_Verdict::kRefused, refetch_refusal("digest " + std::string(32, 'f') + " is not " + kName)},
      {"record cannot be removed", false, [](Situation& s) { s.device.remove_fails = true; },
       Run_Verdict::kRefused, kRemovalRefused},
      {"erase or write fails", false, [](Situation& s) { s.device.write_fails = true; },
       Run_Verdict::kFailed, kToolsFailed},
      {"write fails on named blocks", false,
       [](Situation& s) {
         s.device.write_fails = true;
         s.device.failed_blocks = {7, 12};
       },
       Run_Verdict::kFailed,
       write_failed("the flash tools failed on " + kPath + "; nothing is recorded",
                    "eraseblocks 7, 12 fail again")},
      {"flash reads back another image", false,
       [](Situation& s) { s.device.read_back = std::string(32, '0'); },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + std::string(32, '0') +
                    ", not the image's digest " + kName + "; nothing was recorded")},
      {"a block the erase named reads back wrong", false,
       [](Situation& s) {
         s.device.failed_blocks = {3};
         s.device.read_back = std::string(32, '0');
       },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + std::string(32, '0') +
                        ", not the image's digest " + kName + "; nothing was recorded",
                    "eraseblock 3 fails again")},
      {"flash cannot be read back", false, [](Situation& s) { s.device.read_back = ""; },
       Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as nothing, not the image's digest " + kName +
                    "; nothing was recorded")},
      {"checksum cannot be recorded", false,
       [](Situation& s) { s.device.checksum_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded},
      {"set script keeps nothing", false,
       [](Situation& s) { s.device.set_keeps_nothing = true; }, Run_Verdict::kNotRecorded,
       record_unread("no checksum")},
      {"updated", false, [](Situation&) {}, Run_Verdict::kUpdated, kUpdated},
      {"updated from the package: memory short", false,
       [](Situation& s) { s.device.memory_shortage = Problem("too little memory"); },
       Run_Verdict::kUpdated, kUpdated},
      {"updated from the package: no sealed copy", false,
       [](Situation& s) { s.device.copy_unsupported = Problem("no sealed memory file"); },
       Run_Verdict::kUpdated, kUpdated},
      {"from the package: write fails", false,
       [](Situation& s) {
         s.device.memory_shortage = Problem("too little memory");
         s.device.write_fails = true;
       },
       Run_Verdict::kFailed, kToolsFailed},

      {"signed: memory short", true,
       [](Situation& s) { s.device.memory_shortage = Problem("too little memory"); },
       Run_Verdict::kRefused,
       "not written: this device requires signed packages, which are written only from a "
       "private copy in memory: too little memory"},
      {"signed: no sealed copy", true,
       [](Situation& s) { s.device.copy_unsupported = Problem("no sealed memory file"); },
       Run_Verdict::kRefused,
       "not written: this device requires signed packages, which are written only from a "
       "private copy in memory: no sealed memory file"},
      {"keys cannot be read", true,
       [](Situation& s) { s.device.keys_problem = Problem("Permission denied"); }, Run_Verdict::kRefused,
       unverifiable_refusal("the trusted keys in /etc/mtd-update/keys cannot be read (Permission "
                            "denied)")},
      {"no trusted key", true, [](Situation& s) { s.device.keys.keys.clear(); },
       Run_Verdict::kRefused,
       unverifiable_refusal("no trusted key in /etc/mtd-update/keys: every package is refused "
                            "until one is installed")},
      {"openssl missing", true, [](Situation& s) { s.device.missing_tools = {"openssl"}; },
       Run_Verdict::kRefused,
       unverifiable_refusal("openssl is not an executable file on PATH, so no signature can be "
                            "verified")},
      {"signature file missing", true, [](Situation& s) { s.signature_file = false; },
       Run_Verdict::kRefused,
       signature_refusal_of("manifest.xml.sig is missing: this device requires a signed package")},
      {"no key verifies the signature", true,
       [](Situation& s) { s.device.signature_problem = Problem("no trusted key verifies it"); },
       Run_Verdict::kRefused, signature_refusal_of("no trusted key verifies it")},
      {"signed manifest without sha256", true, [](Situation& s) { s.claims.sha256 = ""; },
       Run_Verdict::kRefused, signature_refusal_of("the signed manifest has no sha256 text")},
      {"recorded version cannot be read", true,
       [](Situation& s) { s.device.recorded_version = std::nullopt; }, Run_Verdict::kRefused,
       checksum_refusal("the recorded firmware_version cannot be read; nothing was written; "
                        "check /etc/fw_env.config")},
      {"older version", true, [](Situation& s) { s.device.recorded_version = "8"; },
       Run_Verdict::kRefused,
       checksum_refusal("version 7 is older than the recorded firmware_version 8; nothing was "
                        "written; install a signed release of version 8 or later")},
      {"no version over a recorded one", true, [](Situation& s) { s.claims.version = ""; },
       Run_Verdict::kRefused,
       checksum_refusal("the signed manifest has no version, and the device records "
                        "firmware_version 6; nothing was written; install a signed release of "
                        "version 6 or later")},
      {"signed: tool missing", true, [](Situation& s) { s.device.missing_tools = {"nandwrite"}; },
       Run_Verdict::kRefused,
       "not written: nandwrite is not an executable file on PATH; install it, or put its folder "
       "on PATH"},
      {"signed: digest differs from the name", true,
       [](Situation& s) { s.device.image_md5 = std::string(32, 'f'); },
       Run_Verdict::kRefused, refetch_refusal("digest " + std::string(32, 'f') + " is not " + kName)},
      {"content differs from the signed sha256", true,
       [](Situation& s) { s.device.image_sha256 = kOtherSha256; }, Run_Verdict::kRefused,
       refetch_refusal("the content's SHA-256 " + kOtherSha256 +
                       " differs from the signed sha256 " + kSha256)},
      {"signed: record cannot be removed", true, [](Situation& s) { s.device.remove_fails = true; },
       Run_Verdict::kRefused, kRemovalRefused},
      {"signed: erase or write fails", true, [](Situation& s) { s.device.write_fails = true; },
       Run_Verdict::kFailed, kToolsFailed},
      {"signed: flash reads back another image", true,
       [](Situation& s) { s.device.read_back = kOtherSha256; }, Run_Verdict::kFailed,
       write_failed("/dev/mtd5 reads back as " + kOtherSha256 + ", not the image's digest " +
                    kSha256 + "; nothing was recorded")},
      {"version cannot be recorded", true,
       [](Situation& s) { s.device.version_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded},
      {"signed: checksum cannot be recorded", true,
       [](Situation& s) { s.device.checksum_set_fails = true; }, Run_Verdict::kNotRecorded,
       kUnrecorded},
      {"signed: version set keeps nothing", true,
       [](Situation& s) { s.device.set_keeps_nothing = true; }, Run_Verdict::kNotRecorded,
       record_unread("firmware_version 6")},
      {"signed: checksum set keeps nothing", true,
       [](Situation& s) {
         s.device.set_keeps_nothing = true;
         s.device.recorded_version = "7";
       },
       Run_Verdict::kNotRecorded, record_unread("no checksum")},
      {"signed: updated", true, [](Situation&) {}, Run_Verdict::kUpdated,
       kUpdated + "; signed by ops.pem, version 7"},
      {"signed: same version again", true, [](Situation& s) { s.device.recorded_version = "7"; },
       Run_Verdict::kUpdated, kUpdated + "; signed by ops.pem, version 7"},
      {"signed without version on a device without one", true,
       [](Situation& s) {
         s.claims.version = "";
         s.device.recorded_version = "";
       },
       Run_Verdict::kUpdated, kUpdated + "; signed by ops.pem"},
  };
  // clang-format on
  return table;
}

const Scenario& scenario(const std::string& what) {
  const auto& table = scenarios();
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Scenario& s) { return s.what == what; });
  if (found == table.end()) throw std::logic_error("no scenario " + what);
  return *found;
}

Situation situation_of(const Scenario& c) {
  Situation s = ready_device(c.requires_signatures);
  c.change(s);
  return s;
}

// The line every run prints first, with the record as its first dump reads it.
std::string log_line(const Situation& s) {
  std::string line = kRecordedChecksumLine;
  const std::string recorded =
      s.device.checksum_dump_problems.empty() ? s.device.recorded_checksum : "";
  return line.replace(line.find("%s"), 2, recorded);
}

// What a run left: its report, what it printed and the device after it.
struct Ended_Run {
  Run_Report report;
  std::string out;
  std::string err;
  Fake_Device device;
};

// The fake's log, read by the rules: a call's name and its arguments.
std::string name_of(const std::string& call) { return call.substr(0, call.find('(')); }

std::string arguments_of(const std::string& call) {
  const std::size_t open = call.find('(');
  return call.substr(open + 1, call.size() - open - 2);
}

constexpr std::size_t kNever = std::string::npos;

// Where the first call from `from` on that `is` picks stands in `calls`; kNever for none.
template <typename Pick>
std::size_t first(const Calls& calls, Pick is, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (is(calls[i])) return i;
  }
  return kNever;
}

// Where the last call before `before` that `is` picks stands; kNever for none.
template <typename Pick>
std::size_t last(const Calls& calls, Pick is, std::size_t before) {
  std::size_t found = kNever;
  for (std::size_t i = 0; i < calls.size() && i < before; ++i) {
    if (is(calls[i])) found = i;
  }
  return found;
}

auto named(const std::string& name) {
  return [name](const std::string& call) { return name_of(call) == name; };
}

// The image a call names first ("copy" of "write_mtd_firmware(copy, 4096)"), or the one it
// names second; "none" for no call.
std::string image_at(const Calls& calls, std::size_t at, int nth = 0) {
  if (at == kNever) return "none";
  std::string arguments = arguments_of(calls[at]);
  if (nth == 1) arguments = arguments.substr(arguments.find(", ") + 2);
  return arguments.substr(0, arguments.find(", "));
}

const char* const kDeviceChecks[] = {"read_trusted_keys", "is_tool_on_path", "signature_refusal",
                                     "open_update_file",  "missing_tool",    "check_firmware_fits",
                                     "create_image_copy", "fill_image_copy", "image_digest_refusal",
                                     "get_image_sha256"};

bool is_check(const std::string& call) {
  return std::find(std::begin(kDeviceChecks), std::end(kDeviceChecks), name_of(call)) !=
         std::end(kDeviceChecks);
}

// What changes the device: the records and the flash (write_mtd_firmware erases first).
bool touches(const std::string& call) {
  const std::string name = name_of(call);
  return name == "set_mtd_firmware_checksum" || name == "set_mtd_firmware_version" ||
         name == "write_mtd_firmware";
}

bool removes_record(const std::string& call) { return call == "set_mtd_firmware_checksum()"; }

// A record of the new image: its version or its checksum.
bool records(const std::string& call) {
  return touches(call) && name_of(call) != "write_mtd_firmware" && !removes_record(call);
}

bool reads_back(const std::string& call) {
  return name_of(call) == "read_mtd_firmware_md5" || name_of(call) == "read_mtd_firmware_sha256";
}

// The answers by which the scripted device itself refuses the package, in words: where one
// stands, nothing on the device may be touched.
std::vector<std::string> refusing_answers(const Situation& s) {
  const Fake_Device& d = s.device;
  std::vector<std::string> found;
  const auto note = [&](bool stands, const char* what) {
    if (stands) found.emplace_back(what);
  };
  note(static_cast<bool>(d.open_problem), "the update file cannot be opened");
  note(!d.missing_tools.empty(), "a tool is missing");
  note(static_cast<bool>(d.misfit), "the image does not fit");
  note(static_cast<bool>(d.copy_problem), "the package cannot be copied");
  note(d.image_md5 != kName, "the image's MD5 digest is not its name");
  if (d.keys.required) {
    note(d.keys_problem || d.keys.keys.empty(), "no trusted key can be read");
    note(d.signature_problem || !s.signature_file, "the signature does not verify");
    note(!d.recorded_version, "the recorded version cannot be read");
    note(d.image_sha256 != s.claims.sha256, "the image's SHA-256 is not the signed one");
    note(d.memory_shortage || d.copy_unsupported, "no private copy can be made");
  }
  return found;
}

// The outcome table's row for `report`: its verdict, and how its summary begins.
const Outcome* outcome_row(const Run_Report& report) {
  const Outcome* found = nullptr;
  for (const Outcome& row : kOutcomes) {
    if (row.verdict != report.verdict || row.summary == nullptr ||
        report.summary.rfind(row.summary, 0) != 0) {
      continue;
    }
    EXPECT_EQ(found, nullptr) << "two rows of the outcome table fit: " << report.summary;
    found = &row;
  }
  EXPECT_NE(found, nullptr) << "no row of the outcome table fits: " << report.summary;
  return found;
}

// A notice as an update prints it: as many times in a row as the table of fixed lines says.
std::string notice_lines(const char* notice) {
  if (notice == nullptr) return "";
  const auto* const fixed =
      std::find_if(std::begin(kFixedLines), std::end(kFixedLines),
                   [&](const Fixed_Line& line) { return std::string(line.text) == notice; });
  EXPECT_NE(fixed, std::end(kFixedLines)) << notice;
  std::string lines;
  for (int i = 0; fixed != std::end(kFixedLines) && i < fixed->times; ++i) {
    lines += std::string(notice) + "\n";
  }
  return lines;
}

// Where the steps that decide an update stand in its log; kNever for a step not taken.
struct Steps {
  explicit Steps(const Calls& calls)
      : first_touch(first(calls, touches)),
        removal(first(calls, removes_record)),
        write(first(calls, named("write_mtd_firmware"))),
        first_record(first(calls, records)),
        checksum_record(first(calls, [](const std::string& call) {
          return records(call) && name_of(call) == "set_mtd_firmware_checksum";
        })) {}

  std::size_t first_touch;
  std::size_t removal;
  std::size_t write;
  std::size_t first_record;  // of the version or the checksum
  std::size_t checksum_record;
};

// Every check of the package comes before anything on the device is touched, and anything is
// touched only when every check passed; the image's checks all before the old record goes.
void expect_checks_first(const Situation& s, const Calls& calls, const Steps& at) {
  for (std::size_t i = at.first_touch; i < calls.size(); ++i) {
    EXPECT_FALSE(is_check(calls[i])) << calls[i] << " after " << calls[at.first_touch];
  }
  if (at.first_touch == kNever) return;
  for (const std::string& answer : refusing_answers(s)) {
    ADD_FAILURE() << calls[at.first_touch] << " although " << answer;
  }
  std::vector<std::string> needed;
  if (s.device.keys.required) needed = {"signature_refusal", "get_mtd_firmware_version"};
  for (const std::string& check : needed) {
    EXPECT_LT(first(calls, named(check)), at.first_touch) << check << " before any touch";
  }
  if (at.removal == kNever) return;
  needed = {"open_update_file", "missing_tool", "check_firmware_fits", "image_digest_refusal"};
  if (s.device.keys.required) needed.emplace_back("get_image_sha256");
  for (const std::string& check : needed) {
    EXPECT_LT(first(calls, named(check)), at.removal) << check << " before the record goes";
  }
}

// Nothing is erased before the old record is removed, and only once it is gone; one erase and
// write a run at most. The image written is the very one verified: the copy filled and
// digested, of the size checked against the partition.
void expect_verified_image_written(const Situation& s, const Calls& calls, const Steps& at) {
  if (at.write == kNever) return;
  EXPECT_LT(at.removal, at.write) << "the record removed before the erase";
  EXPECT_FALSE(s.device.remove_fails) << "erased although the record could not be removed";
  EXPECT_EQ(first(calls, named("write_mtd_firmware"), at.write + 1), kNever) << "written twice";

  const std::string written = image_at(calls, at.write);
  EXPECT_EQ(written, image_at(calls, last(calls, named("image_digest_refusal"), at.write)));
  if (s.device.keys.required) {
    EXPECT_EQ(written, image_at(calls, last(calls, named("get_image_sha256"), at.write)));
  }
  const std::size_t fill = last(calls, named("fill_image_copy"), at.write);
  if (fill != kNever) {
    EXPECT_EQ(written, image_at(calls, fill, 1)) << "the copy filled";
  }
  EXPECT_EQ(arguments_of(calls[at.write]), written + ", " + std::to_string(s.device.image_size));
}

// Nothing is recorded before the flash reads back as the image; only a device with keys
// records a version, the signed one, before the checksum, and reads it back first.
void expect_recorded_after_read_back(const Situation& s, const Ended_Run& run, const Steps& at) {
  const Calls& calls = run.device.calls;
  const bool requires_signatures = s.device.keys.required;
  if (at.removal != kNever && at.first_record != kNever) {
    EXPECT_GT(at.first_record, at.write) << calls[at.first_record] << " before the write";
    EXPECT_LT(first(calls, reads_back, at.write), at.first_record)
        << calls[at.first_record] << " before the read-back";
    EXPECT_EQ(run.device.last_read_back,
              requires_signatures ? s.device.image_sha256 : s.device.image_md5)
        << calls[at.first_record] << " though the flash does not read back as the image";
  }
  for (const std::string& call : calls) {
    if (name_of(call) == "set_mtd_firmware_version") {
      EXPECT_TRUE(requires_signatures) << call << " on a device without keys";
      EXPECT_EQ(arguments_of(call), s.claims.version) << "the signed version recorded";
    }
  }
  if (at.checksum_record == kNever) return;
  EXPECT_EQ(calls[at.checksum_record], "set_mtd_firmware_checksum(" + kPath + ")");
  if (requires_signatures && !s.claims.version.empty()) {
    const std::size_t version = first(calls, named("set_mtd_firmware_version"));
    EXPECT_LT(version, at.checksum_record) << "the version recorded before the checksum";
    EXPECT_LT(first(calls, named("get_mtd_firmware_version"), version), at.checksum_record)
        << "the version read back before the checksum is recorded";
  }
}

// It ends as the outcome table says of its verdict: the notice and the summary's beginning,
// and one exit status for the verdict.
void expect_outcome_as_the_table_says(const Situation& s, const Ended_Run& run) {
  const Outcome* row = outcome_row(run.report);
  if (row == nullptr) return;
  EXPECT_EQ(run.out, log_line(s) + notice_lines(row->notice));
  for (const Outcome& other : kOutcomes) {
    if (other.verdict == row->verdict) {
      EXPECT_EQ(other.status, row->status) << other.summary;
    }
  }
}

// What each verdict leaves on the device.
void expect_verdict_leaves(const Situation& s, const Ended_Run& run, const Steps& at) {
  const Calls& calls = run.device.calls;
  const Fake_Device& before = s.device;
  const Fake_Device& after = run.device;
  // Beside a removal that failed and a version raised: the flash and the checksum's record.
  const std::size_t changed = first(calls, [](const std::string& call) {
    return touches(call) && !removes_record(call) && name_of(call) != "set_mtd_firmware_version";
  });
  switch (run.report.verdict) {
    case Run_Verdict::kRefused:
      // A refusal touched nothing: at most a removal was tried, and it failed.
      EXPECT_EQ(first(calls, [](const std::string& c) { return touches(c) && !removes_record(c); }),
                kNever);
      EXPECT_EQ(after.recorded_checksum, before.recorded_checksum);
      EXPECT_EQ(after.recorded_version, before.recorded_version);
      break;
    case Run_Verdict::kInstalled:
      // Installed already: at most the signed version raised, nothing else.
      EXPECT_EQ(changed, kNever) << calls[changed];
      EXPECT_EQ(at.removal, kNever);
      EXPECT_EQ(after.recorded_checksum, before.recorded_checksum);
      if (after.recorded_version != before.recorded_version) {
        EXPECT_EQ(after.recorded_version, s.claims.version);
        EXPECT_NE(run.report.summary.find("firmware_version raised"), std::string::npos);
      }
      break;
    case Run_Verdict::kFailed:
      // A failure after the erase recorded nothing, and the old record is gone.
      EXPECT_NE(at.write, kNever);
      EXPECT_EQ(at.first_record, kNever) << calls[at.first_record];
      EXPECT_EQ(after.recorded_checksum, "");
      EXPECT_EQ(after.recorded_version, before.recorded_version);
      break;
    case Run_Verdict::kNotRecorded:
      if (at.write != kNever) {
        // The old record is gone; what was set names the image the flash holds, if anything.
        EXPECT_TRUE(after.recorded_checksum.empty() || after.recorded_checksum == kPath)
            << after.recorded_checksum;
      } else {  // an installed image whose version could not be raised
        EXPECT_EQ(changed, kNever) << calls[changed];
        EXPECT_EQ(after.recorded_checksum, before.recorded_checksum);
        EXPECT_EQ(after.recorded_version, before.recorded_version);
      }
      break;
    case Run_Verdict::kUpdated:
      EXPECT_EQ(after.recorded_checksum, kPath);
      // Recorded means read back: the dump after the record gave it back.
      EXPECT_NE(first(calls, named("get_mtd_firmware_checksum"), at.checksum_record), kNever);
      if (before.keys.required && !s.claims.version.empty()) {
        EXPECT_EQ(after.recorded_version, s.claims.version);
      }
      break;
    case Run_Verdict::kWritable: ADD_FAILURE() << "an update that only checked"; break;
  }
}

// The rules every update holds to, whatever the device and the package.
void expect_update_rules(const Situation& s, const Ended_Run& run) {
  const Steps at(run.device.calls);
  expect_checks_first(s, run.device.calls, at);
  expect_verified_image_written(s, run.device.calls, at);
  expect_recorded_after_read_back(s, run, at);
  expect_outcome_as_the_table_says(s, run);
  expect_verdict_leaves(s, run, at);
}

// A check takes every step the update takes before the update first touches the device, and
// no other; it prints no notice and changes nothing.
void expect_check_rules(const Situation& s, const Ended_Run& update, const Ended_Run& check) {
  const Calls& calls = update.device.calls;
  const auto touch = std::find_if(calls.begin(), calls.end(), touches);
  EXPECT_EQ(check.device.calls, Calls(calls.begin(), touch));
  EXPECT_EQ(check.out, log_line(s));
  outcome_row(check.report);
  EXPECT_EQ(check.device.recorded_checksum, s.device.recorded_checksum);
  EXPECT_EQ(check.device.recorded_version, s.device.recorded_version);
}

// The package folder is the working folder, where the signature file is looked for.
class UpdateSequenceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chdir(package_.path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  // With no console for progress: the fake device has no tools to show it.
  Ended_Run run(Run_Report (*step)(Device&, const std::string&, const Manifest_Claims&,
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

TEST_F(UpdateSequenceTest, EveryScenarioEndsAsItShouldAndKeepsTheRules) {
  for (const Scenario& c : scenarios()) {
    SCOPED_TRACE(c.what);
    const Situation s = situation_of(c);
    const Ended_Run update = run(update_firmware, s);
    EXPECT_EQ(update.report.verdict, c.verdict);
    EXPECT_EQ(update.report.summary, c.summary);
    expect_update_rules(s, update);
  }
}

// Whatever the update refused, the check refuses with the same summary, silently; where the
// update went on to touch the device, the check says it would write.
TEST_F(UpdateSequenceTest, CheckStopsWhereTheUpdateWouldTouchTheDevice) {
  for (const Scenario& c : scenarios()) {
    SCOPED_TRACE(c.what);
    const Situation s = situation_of(c);
    const Ended_Run update = run(update_firmware, s);
    const Ended_Run check = run(check_firmware_update, s);
    expect_check_rules(s, update, check);
    if (first(update.device.calls, touches) == kNever) {
      EXPECT_EQ(check.report.verdict, c.verdict);
      EXPECT_EQ(check.report.summary, c.summary);
    } else {
      EXPECT_EQ(check.report.verdict, Run_Verdict::kWritable);
      EXPECT_EQ(
          check.report.summary.rfind("would write " + kPath + " (4096 bytes) to /dev/mtd5", 0), 0u)
          << check.report.summary;
    }
  }
}

// Where the order itself is the behaviour, the whole call list: the cheapest checks first and
// the record's read-back last; a signature and the recorded version judged before the image
// is opened, and a rollback refused there; the version recorded and read back before the
// checksum, and nothing after the set that failed.
TEST_F(UpdateSequenceTest, WhereTheOrderIsTheBehaviourTheWholeCallListHolds) {
  const std::string dump = "get_mtd_firmware_checksum()";
  const std::string version = "get_mtd_firmware_version()";
  const Calls unsigned_checks = {dump,
                                 "read_trusted_keys()",
                                 "open_update_file(" + kPath + ")",
                                 "missing_tool()",
                                 "check_firmware_fits(4096)",
                                 "create_image_copy(4096)",
                                 "fill_image_copy(package, copy)",
                                 "image_digest_refusal(copy, " + kName + ")"};
  const Calls signature_checks = {dump, "read_trusted_keys()", "is_tool_on_path(openssl)",
                                  "signature_refusal()", version};
  Calls signed_checks = signature_checks;
  signed_checks.insert(signed_checks.end(), unsigned_checks.begin() + 2, unsigned_checks.end());
  signed_checks.push_back("get_image_sha256(copy)");
  const auto then = [](Calls calls, const Calls& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  const std::string remove = "set_mtd_firmware_checksum()";
  const std::string write = "write_mtd_firmware(copy, 4096)";
  const std::string record = "set_mtd_firmware_checksum(" + kPath + ")";
  struct Golden {
    const char* scenario;
    Calls calls;
  };
  const Golden goldens[] = {
      {"updated",
       then(unsigned_checks, {remove, write, "read_mtd_firmware_md5(4096)", record, dump})},
      {"signed: updated",
       then(signed_checks, {remove, write, "read_mtd_firmware_sha256(4096)",
                            "set_mtd_firmware_version(7)", version, record, dump})},
      {"older version", signature_checks},
      {"signed: checksum cannot be recorded",
       then(signed_checks, {remove, write, "read_mtd_firmware_sha256(4096)",
                            "set_mtd_firmware_version(7)", version, record})},
  };
  for (const Golden& golden : goldens) {
    SCOPED_TRACE(golden.scenario);
    const Ended_Run update = run(update_firmware, situation_of(scenario(golden.scenario)));
    EXPECT_EQ(update.device.calls, golden.calls);
  }
}

// Writing from the package leaves the firmware to a medium that can be pulled: the check
// says so, and the update says so before it removes the record.
TEST_F(UpdateSequenceTest, WritingFromThePackageIsSaid) {
  Situation s = ready_device(false);
  s.device.memory_shortage = Problem("too little memory");

  const Ended_Run check = run(check_firmware_update, s);
  EXPECT_EQ(check.report.summary,
            "would write " + kPath +
                " (4096 bytes) to /dev/mtd5 directly from the package: too little memory");

  const Ended_Run update = run(update_firmware, s);
  EXPECT_EQ(update.report.verdict, Run_Verdict::kUpdated);
  EXPECT_EQ(update.device.calls[first(update.device.calls, named("write_mtd_firmware"))],
            "write_mtd_firmware(package, 4096)");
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
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"higher version", [](Situation&) {}, Run_Verdict::kInstalled,
       installed + "; firmware_version raised from 6 to 7",
       installed + "; firmware_version would be raised from 6 to 7", "7"},
      {"no version recorded", [](Situation& s) { s.device.recorded_version = ""; },
       Run_Verdict::kInstalled, installed + "; firmware_version raised from none to 7",
       installed + "; firmware_version would be raised from none to 7", "7"},
      {"the version cannot be recorded", [](Situation& s) { s.device.version_set_fails = true; },
       Run_Verdict::kNotRecorded,
       installed + ", but firmware_version could not be raised from 6 to 7; the flash is "
                   "unchanged, the next run tries again",
       installed + "; firmware_version would be raised from 6 to 7", "6"},
      {"the same version", [](Situation& s) { s.device.recorded_version = "7"; },
       Run_Verdict::kInstalled, installed, installed, "7"},
      {"an older version", [](Situation& s) { s.device.recorded_version = "8"; },
       Run_Verdict::kInstalled, installed, installed, "8"},
      {"no version", [](Situation& s) { s.claims.version = ""; }, Run_Verdict::kInstalled,
       installed, installed, "6"},
      {"a signature no key verifies",
       [](Situation& s) { s.device.signature_problem = Problem("no trusted key verifies it"); },
       Run_Verdict::kInstalled, installed, installed, "6"},
      {"unsigned", [](Situation& s) { s.signature_file = false; }, Run_Verdict::kInstalled,
       installed, installed, "6"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Situation s = ready_device(true);
    s.device.recorded_checksum = kPath;
    c.change(s);

    const Ended_Run update = run(update_firmware, s);
    EXPECT_EQ(update.report.verdict, c.verdict);
    EXPECT_EQ(update.report.summary, c.summary);
    EXPECT_EQ(update.device.recorded_version, c.version_after);
    expect_update_rules(s, update);

    const Ended_Run check = run(check_firmware_update, s);
    EXPECT_EQ(check.report.verdict, Run_Verdict::kInstalled);
    EXPECT_EQ(check.report.summary, c.check_summary);
    expect_check_rules(s, update, check);
  }
}

// A dump that fails counts as nothing recorded, even over the installed image: the image is
// verified and written again. The run says why on standard error and at the end of its
// summary, the check at the end of its verdict.
TEST_F(UpdateSequenceTest, ARecordThatCannotBeReadIsSaidAndCountsAsNone) {
  const std::string failure = "mtd_dumpxenv2.bash exited 3";
  const std::string unread = "the device's environment could not be read (" + failure +
                             "): treated as nothing recorded; check /etc/fw_env.config";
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
    s.device.checksum_dump_problems.assign(c.failures, Problem(failure));

    const Ended_Run update = run(update_firmware, s);
    EXPECT_EQ(update.report.verdict, c.verdict);
    EXPECT_EQ(update.report.summary, c.summary);
    EXPECT_EQ(update.err.rfind("mtd-update: " + unread + "\n", 0), 0u) << update.err;
    EXPECT_NE(first(update.device.calls, named("write_mtd_firmware")), kNever);
    expect_update_rules(s, update);

    const Ended_Run check = run(check_firmware_update, s);
    EXPECT_EQ(check.report.verdict, Run_Verdict::kWritable);
    std::string would_write = "would write " + kPath;
    would_write += " (4096 bytes) to /dev/mtd5; ";
    would_write += unread;
    EXPECT_EQ(check.report.summary, would_write);
    EXPECT_EQ(check.err.rfind("mtd-update: " + unread + "\n", 0), 0u) << check.err;
    expect_check_rules(s, update, check);
  }
}

// The record is the store's text: the log line shows it escaped, as every outside text.
TEST_F(UpdateSequenceTest, TheLogLineShowsTheRecordEscaped) {
  Situation s = ready_device(false);
  s.device.recorded_checksum = "x\x1b[2J\n\xc2\x9b\xff";
  const Ended_Run result = run(check_firmware_update, s);
  EXPECT_EQ(result.out, "get_mtd_firmware_checksum(x\\x1b[2J\\n\\xc2\\x9b\\xff)\n");
}

}  // namespace
