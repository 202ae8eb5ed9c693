// The device's rules for outside texts, on any bytes: a manifest's sha256 and version, the
// environment dump's record and version lines, and openssl's description of a trusted key.
// None may crash, and each verdict must hold what its rule promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/mtd_firmware.h"
#include "package/package_signature.h"
#include "package/package_text.h"

namespace {

bool only_of(const std::string& text, const char* bytes) {
  return text.find_first_not_of(bytes) == std::string::npos;
}

void check_version(const std::string& text) {
  const std::optional<std::uint64_t> version = parse_version(text);
  if (!version) return;
  // Digits only, and the same number spelt without leading zeros.
  if (text.empty() || !only_of(text, "0123456789")) abort();
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  if (std::to_string(*version) != text.substr(first)) abort();
}

void check_sha256(const std::string& text) {
  if (is_sha256_digest(text) != (text.size() == 64 && only_of(text, "0123456789abcdef"))) {
    abort();
  }
  const std::string other = text + "0";
  if (sha256_refusal(text, text) || !sha256_refusal(other, text)) abort();
}

void check_dump(const std::string& dump) {
  std::string version;
  if (recorded_version(dump, &version) || version.empty()) return;
  // One word, which the dump holds on a line that starts with the name.
  if (!is_recordable(version) || dump.find(version) == std::string::npos ||
      dump.find("firmware_version") == std::string::npos) {
    abort();
  }
}

void check_dump_record(const std::string& printed) {
  std::string text;
  const Problem unread = recorded_checksum(printed, &text);
  // A dump that failed, or whose status cannot be told, records nothing.
  if (unread && !text.empty()) abort();
  if (!unread && (printed.size() < 2 || printed.compare(printed.size() - 2, 2, "0\n") != 0)) {
    abort();
  }
  // The record is one word of what was printed.
  if (!is_recordable(text) || printed.find(text) == std::string::npos) abort();
}

void check_key_description(const std::string& description) {
  const std::optional<Key_Kind> kind = key_kind(description);
  if (kind == Key_Kind::kRsa &&
      description.find("\nExponent: 65537 (0x10001)") == std::string::npos) {
    abort();
  }
  if (kind == Key_Kind::kEcdsaP256 &&
      description.find("\nASN1 OID: prime256v1") == std::string::npos) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_version(text);
  check_sha256(text);
  check_dump(text);
  check_dump_record(text);
  check_key_description(text);
  return 0;
}
