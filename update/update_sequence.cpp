#include "update/update_sequence.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "device/mtd_geometry.h"
#include "package/package_text.h"
#include "sys/escaped_text.h"
#include "update/notices.h"
#include "update/outcomes.h"
#include "update/print_notice.h"

namespace {

// Why an image cannot be written, found before anything on the device is touched.
struct Refusal {
  const char* notice;   // cppcheck-suppress unusedStructMember
  std::string summary;  // cppcheck-suppress unusedStructMember
};

Run_Report installed(const std::string& checksum) {
  return {Run_Verdict::kInstalled, std::string(kInstalledSummary) + checksum};
}

std::string bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

// How a refusal's summary goes on to its next step.
constexpr const char* kNothingWritten = "; nothing was written; ";

// The image as the run will verify and write it: a sealed copy, read once from `package`,
// where memory allows; else `package` itself, where the device holds no keys. A refusal
// when the package cannot be read, or on a device with keys when no copy can be made:
// written directly, the package would be read again by the flash tools after its digests
// were taken, and a medium that then serves other bytes would put them on the flash. Such
// a device writes only bytes it verified, so it refuses before it reads any.
std::optional<Refusal> take_image(Device& device, const std::string& checksum, Image_File package,
                                  Update_Image* image, const Progress_Console& console,
                                  Progress* digest) {
  image->direct_reason = device.copy_memory_shortage(package.size());
  Image_File copy;
  if (!image->direct_reason) image->direct_reason = device.create_image_copy(package.size(), &copy);
  if (image->direct_reason && image->authenticity.required) {
    return Refusal{kWriteErrorNotice,
                   std::string(kNotWrittenSummary) +
                       "this device requires signed packages, which are written only from a "
                       "private copy in memory: " +
                       image->direct_reason.sentence()};
  }
  // The copy and the digest read the whole image: on a slow stick that takes a while.
  print_reason("reading " + checksum + " (" + bytes(package.size()) + ") for its digest");
  print_progress(console, digest->advance(0));
  if (image->direct_reason) {
    image->file = std::move(package);
    return std::nullopt;
  }
  if (const Problem why = device.fill_image_copy(package, &copy, [&](std::uint64_t copied) {
        print_progress(console, digest->advance(copied));
      })) {
    return Refusal{kChecksumErrorNotice, std::string(kChecksumErrorSummary) + why.sentence()};
  }
  image->file = std::move(copy);
  return std::nullopt;
}

std::string current_search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

// On a device that holds trusted keys: whether the package is what one of them signed, and
// not older than what is installed, which goes to `recorded` ("" for none). Why not, with its
// next step: the device's own keys or openssl put right when it can verify nothing; else the
// package checked with the device's keys where it was made, which tells whether the package
// or a key is at fault; the record put right; or a release no older than the installed one.
Problem find_authenticity_refusal(Device& device, const Manifest_Claims& claims,
                                  const std::string& search_path,
                                  Package_Authenticity* authenticity, std::string* recorded) {
  Trusted_Keys keys;
  const Problem keys_unread = device.read_trusted_keys(&keys);
  if (const Problem why =
          authenticity_refusal(device, keys, keys_unread, claims, search_path, authenticity)) {
    if (!authenticity->verifiable) {
      return Problem(why.sentence() + kNothingWritten +
                     "no package passes until the device's keys and openssl are put right "
                     "(mtd-update(8), SIGNED PACKAGES)");
    }
    return Problem(why.sentence() + kNothingWritten +
                   "check the package with mtd-update-pack --check and --key " + kTrustedKeysName +
                   " as this device holds it");
  }
  if (!authenticity->required) return {};
  // Whatever the dump's fault, the summary sends the reader to the store's configuration.
  if (device.get_mtd_firmware_version(recorded)) {
    return Problem(std::string("the recorded firmware_version cannot be read") + kNothingWritten +
                   "check /etc/fw_env.config");
  }
  if (const Problem why = rollback_refusal(authenticity->version, *recorded)) {
    if (!parse_version(*recorded)) {
      return Problem(why.sentence() + kNothingWritten +
                     "set firmware_version to the installed release's version with "
                     "mtd_setxenv2str.bash");
    }
    return Problem(why.sentence() + kNothingWritten + "install a signed release of version " +
                   *recorded + " or later");
  }
  return {};
}

// A higher version that a valid signature gives the installed image: the recorded version
// is the floor under which nothing installs, and re-releasing the good image as a higher
// version is how a bad release is withdrawn, on devices that run the good one too.
struct Version_Raise {
  std::string from;  // the recorded version, "" for none
  std::string to;
};

// The raise a package of the installed image brings on a device that holds trusted keys;
// nothing when it brings none: no keys, a signature that does not verify, no version, or
// one no higher than the recorded one. Such a package changes nothing.
std::optional<Version_Raise> find_version_raise(Device& device, const Manifest_Claims& claims) {
  Package_Authenticity authenticity;
  std::string recorded;
  if (find_authenticity_refusal(device, claims, current_search_path(), &authenticity, &recorded) ||
      !authenticity.version) {
    return std::nullopt;
  }
  // Not refused, so the recorded text is a version no higher than the signed one.
  const std::string signed_version = std::to_string(*authenticity.version);
  if (parse_version(recorded) == authenticity.version) return std::nullopt;
  return Version_Raise{recorded, signed_version};
}

// "from 5 to 14"; "from none to 14" on a device that recorded no version.
std::string raise_text(const Version_Raise& raise) {
  return "from " + (raise.from.empty() ? std::string("none") : raise.from) + " to " + raise.to;
}

// The run for a package whose image the device records already: at most the version raised.
Run_Report installed_run(Device& device, const std::string& checksum, const Manifest_Claims& claims,
                         bool check_only) {
  Run_Report plain = installed(checksum);
  const std::optional<Version_Raise> raise = find_version_raise(device, claims);
  if (!raise) return plain;
  if (check_only) {
    return {Run_Verdict::kInstalled,
            plain.summary + "; firmware_version would be raised " + raise_text(*raise)};
  }
  if (device.set_mtd_firmware_version(raise->to)) {
    return {Run_Verdict::kNotRecorded,
            plain.summary + ", but firmware_version could not be raised " + raise_text(*raise) +
                "; the flash is unchanged, the next run tries again"};
  }
  return {Run_Verdict::kInstalled,
          plain.summary + "; firmware_version raised " + raise_text(*raise)};
}

// Why the image taken is not the one the package names: its MD5 digest against its name, and
// on a device that requires signatures its SHA-256 against the signed one.
std::optional<Refusal> digest_refusal(Device& device, const std::string& checksum,
                                      const Update_Image& image) {
  Problem reason = device.image_digest_refusal(image.file, get_file_basename(checksum));
  if (!reason) reason = signed_image_refusal(device, image.file, image.authenticity);
  if (!reason) return std::nullopt;
  // The package was damaged on its way, or made wrong: a fresh copy, checked where it was
  // made, is what mends it.
  return Refusal{kChecksumErrorNotice, std::string(kChecksumErrorSummary) + reason.sentence() +
                                           kNothingWritten +
                                           "get the package again and check it with "
                                           "mtd-update-pack --check"};
}

// Checks the package as far as it can be checked without touching the device, cheapest
// first: its signature where the device requires one, the image's name and file, the tools,
// its size against the partition, then its digests. Sets `image` when nothing stands in the
// way.
std::optional<Refusal> find_refusal(Device& device, const std::string& checksum,
                                    const Manifest_Claims& claims, Update_Image* image,
                                    const Progress_Console& console) {
  const std::string search_path = current_search_path();
  std::string recorded;
  if (const Problem reason =
          find_authenticity_refusal(device, claims, search_path, &image->authenticity, &recorded)) {
    return Refusal{kChecksumErrorNotice, std::string(kChecksumErrorSummary) + reason.sentence()};
  }
  Image_File package;
  if (const Problem reason = device.open_update_file(checksum, &package)) {
    return Refusal{kChecksumErrorNotice, std::string(kChecksumErrorSummary) + reason.sentence()};
  }
  // Everything that can be known before the erase is checked before it: once it starts,
  // the old firmware is gone.
  if (const Problem tool = device.missing_tool(search_path)) {
    return Refusal{kWriteErrorNotice, std::string(kNotWrittenSummary) + tool.sentence() +
                                          "; install it, or put its folder on PATH"};
  }
  // From the size the file was opened with, before a byte is read: a huge sparse file is
  // refused at once rather than after hours of digesting.
  if (const Problem misfit = device.check_firmware_fits(package.size())) {
    return Refusal{kWriteErrorNotice, std::string(kNotWrittenSummary) + misfit.sentence() +
                                          kNothingWritten +
                                          "make the package again for this flash and check it "
                                          "with mtd-update-pack --check and the flash's "
                                          "--page-size and --erase-size"};
  }
  // The digest's progress is the copy's: md5sum reads a copy in memory at once. Written
  // directly from the package, md5sum reads it, and the phase shows whole when it is done.
  Progress digest("digest", package.size(), console.terminal);
  if (std::optional<Refusal> unread =
          take_image(device, checksum, std::move(package), image, console, &digest)) {
    print_progress(console, digest.stop());
    return unread;
  }
  // Whole once every byte was digested, whether the digest is the right one or not.
  std::optional<Refusal> refusal = digest_refusal(device, checksum, *image);
  print_progress(console, digest.finish());
  return refusal;
}

// "eraseblock 7 fails", "eraseblocks 7, 12 fail".
std::string blocks_fail(const std::vector<std::uint64_t>& blocks) {
  std::string text = blocks.size() == 1 ? "eraseblock " : "eraseblocks ";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(blocks[i]);
  }
  return text + (blocks.size() == 1 ? " fails" : " fail");
}

// After the erase began the device holds no valid image: a reboot now boots nothing. Most
// faults pass with a second attempt (a bad block is marked and skipped then); a block that
// fails again is a worn chip, which no update mends.
Run_Report fail_write(const std::string& summary, const std::vector<std::uint64_t>& blocks) {
  print_notice(kWriteErrorNotice);
  const std::string again =
      (blocks.empty() ? std::string("it fails the same way") : blocks_fail(blocks)) + " again";
  return {Run_Verdict::kFailed, std::string(kWriteFailedSummary) + summary +
                                    "; do not reboot: the device holds no valid image; run the "
                                    "update again, and if " +
                                    again + ", the flash needs service"};
}

// What the environment gives back for the variable `name` just set to `value`, `found`, in
// words; nothing when it gives back exactly `value`. A set script can succeed on a store the
// dump does not read (another /etc/fw_env.config, a store that keeps nothing), and a record
// that does not read back is no record: the next run would not find it.
std::optional<std::string> unlike_record(const std::string& name, const std::string& value,
                                         const std::string& found) {
  if (found == value) return std::nullopt;
  if (found.empty()) return "no " + name;
  return name + " " + found;
}

Run_Report unreadable_record(const std::string& written, const std::string& found) {
  return {Run_Verdict::kNotRecorded, std::string(kRecordUnreadSummary) + written +
                                         "the device's environment gives back " + found +
                                         "; check /etc/fw_env.config"};
}

// What a run says of a record the dump could not read, `unread`.
std::string unread_record_text(const Problem& unread) {
  return "the device's environment could not be read (" + unread.sentence() +
         "): treated as nothing recorded; check /etc/fw_env.config";
}

// A run that found the record unreadable says so in its summary too, which reaches syslog:
// the line on standard error is gone when the run ends, and the store needs a look whatever
// the run did.
Run_Report noting_unread(Run_Report report, const Problem& unread) {
  if (unread) report.summary += "; " + unread_record_text(unread);
  return report;
}

Run_Report check_for_update(Device& device, const std::string& checksum,
                            const Manifest_Claims& claims, const Progress_Console& console) {
  Update_Image image;
  if (const std::optional<Refusal> refusal =
          find_refusal(device, checksum, claims, &image, console)) {
    return {Run_Verdict::kRefused, refusal->summary};
  }
  const std::string how =
      image.direct_reason ? " directly from the package: " + image.direct_reason.sentence() : "";
  return {Run_Verdict::kWritable, std::string(kWouldWriteSummary) + checksum + " (" +
                                      bytes(image.file.size()) + ") to " + firmware_device() + how +
                                      signed_by(image.authenticity)};
}

}  // namespace

Run_Report update_firmware(Device& device, const std::string& checksum,
                           const Manifest_Claims& claims, const Progress_Console& console) {
  Problem unread;
  if (is_firmware_current(device, checksum, &unread)) {
    print_notice(kAlreadyUpdatedNotice);
    return installed_run(device, checksum, claims, false);
  }
  return noting_unread(check_and_write_firmware(device, checksum, claims, console), unread);
}

Run_Report check_firmware_update(Device& device, const std::string& checksum,
                                 const Manifest_Claims& claims, const Progress_Console& console) {
  Problem unread;
  if (is_firmware_current(device, checksum, &unread))
    return installed_run(device, checksum, claims, true);
  return noting_unread(check_for_update(device, checksum, claims, console), unread);
}

bool is_firmware_current(Device& device, const std::string& checksum, Problem* unread) {
  std::string recorded;
  *unread = device.get_mtd_firmware_checksum(&recorded);
  // The record is the store's text, which anyone who could write the store chose: it reaches
  // the console and the USB handler's log escaped, as every text from outside does.
  printf(kRecordedChecksumLine, escaped_text(recorded).c_str());
  if (*unread) {
    // Going on is safe: with nothing recorded the image is verified and written again. But
    // a store the dump cannot read will not give back the new record either.
    print_reason(unread_record_text(*unread));
  }
  return recorded == checksum;
}

Run_Report check_and_write_firmware(Device& device, const std::string& checksum,
                                    const Manifest_Claims& claims,
                                    const Progress_Console& console) {
  Update_Image image;
  if (const std::optional<Refusal> refusal =
          find_refusal(device, checksum, claims, &image, console)) {
    print_notice(refusal->notice);
    return {Run_Verdict::kRefused, refusal->summary};
  }
  return write_firmware_and_record(device, checksum, image, console);
}

Run_Report write_firmware_and_record(Device& device, const std::string& checksum,
                                     const Update_Image& image, const Progress_Console& console) {
  const std::uint64_t size = image.file.size();
  if (image.direct_reason) {
    // Said before anything is touched: from here on, pulling the medium costs the firmware.
    print_reason("writing directly from the package: " + image.direct_reason.sentence() +
                 "; keep the medium in place until the update ends");
  }
  // The old record must go before the erase: a recorded text has to mean the flash holds
  // that image, and from here on it no longer does.
  if (device.set_mtd_firmware_checksum("")) {
    print_notice(kWriteErrorNotice);
    return {Run_Verdict::kRefused,
            std::string(kNotWrittenSummary) +
                "cannot remove the recorded checksum; nothing was erased; check "
                "mtd_unsetxenv2.bash and /etc/fw_env.config"};
  }
  // From here until the record is written, a power cut leaves no valid image.
  print_reason("erasing " + firmware_device() + ": keep the power on until the update ends");
  std::vector<std::uint64_t> failed_blocks;
  if (device.write_mtd_firmware(image.file, console, &failed_blocks)) {
    return fail_write("the flash tools failed on " + checksum + "; nothing is recorded",
                      failed_blocks);
  }
  // The tools can succeed while the flash does not hold the image: a block that failed to
  // erase, a page that failed to program, a package file changed since it was verified
  // when it is written directly. Only
  // what reads back as the verified digest is recorded.
  print_reason("reading back " + bytes(size) + " of " + firmware_device());
  const Package_Authenticity& authenticity = image.authenticity;
  // Where signatures are required the flash must hold what was signed, by the signed digest.
  const std::string expected =
      authenticity.required ? authenticity.sha256 : get_file_basename(checksum);
  std::string found;
  const Problem unread = authenticity.required
                             ? device.read_mtd_firmware_sha256(size, console, &found)
                             : device.read_mtd_firmware_md5(size, console, &found);
  if (unread || found != expected) {
    return fail_write(firmware_device() + " reads back as " +
                          (unread ? std::string("nothing") : found) + ", not the image's digest " +
                          expected + "; nothing was recorded",
                      failed_blocks);
  }
  // The version first: a recorded checksum must mean the flash holds that image, and on a
  // device that requires signatures that image's version is recorded with it.
  const std::string written = checksum + " (" + bytes(size) + ") read back equal, but ";
  Run_Report unrecorded{Run_Verdict::kNotRecorded,
                        std::string(kNotRecordedSummary) + written +
                            "the record could not be written; the flash holds the image, "
                            "but the next run writes it again: check "
                            "mtd_setxenv2str.bash and /etc/fw_env.config"};
  if (authenticity.version) {
    const std::string version = std::to_string(*authenticity.version);
    if (device.set_mtd_firmware_version(version)) return unrecorded;
    std::string reread;
    if (device.get_mtd_firmware_version(&reread)) {
      return unreadable_record(written, "a firmware_version that cannot be read");
    }
    if (const std::optional<std::string> given_back =
            unlike_record("firmware_version", version, reread)) {
      return unreadable_record(written, *given_back);
    }
  }
  if (device.set_mtd_firmware_checksum(checksum)) return unrecorded;
  std::string reread;
  if (const Problem unread_checksum = device.get_mtd_firmware_checksum(&reread)) {
    return unreadable_record(written, "nothing: " + unread_checksum.sentence());
  }
  if (const std::optional<std::string> given_back = unlike_record("checksum", checksum, reread)) {
    return unreadable_record(written, *given_back);
  }
  return {Run_Verdict::kUpdated, std::string(kUpdatedSummary) + checksum + " (" + bytes(size) +
                                     ") written, read back equal, recorded" +
                                     signed_by(authenticity)};
}
