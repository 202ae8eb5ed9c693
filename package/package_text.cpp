/*
 * Text rules for a package that need no external tool: a path's base name, the shape of a digest,
 * whether a sha256 matches, version parsing and the refusal of a version that is too long.
 * parse_version and version_length_refusal share is_decimal and significant_digits, so they always
 * agree on which digit strings are too long.
 */
#include "package/package_text.h"

std::string get_file_basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // For "a/" the last slash is at index 1, so the result is substr(2), "".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_sha256_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Problem sha256_refusal(const std::string& digest, const std::string& signed_sha256) {
  // An exact comparison: a prefix, an extra digit or a different case all differ.
  if (digest == signed_sha256) return {};
  // An empty digest is shown as "(none)", so the sentence never has a blank gap.
  return Problem("the content's SHA-256 " + (digest.empty() ? std::string("(none)") : digest) +
                 " differs from the signed sha256 " + signed_sha256);
}

namespace {

bool is_decimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The digits of a decimal `text` that count, its leading zeros gone ("0" has none).
std::size_t significant_digits(const std::string& text) {
  const std::size_t first = text.find_first_not_of('0');
  // "007": the first non-zero is at 2, so 3 - 2 = 1 digit; "000" finds none and counts 0.
  return first == std::string::npos ? 0 : text.size() - first;
}

}  // namespace

std::optional<std::uint64_t> parse_version(const std::string& text) {
  if (!is_decimal(text) || significant_digits(text) > kVersionDigits) return std::nullopt;
  // Digits alone, and few enough to fit: stoull can neither throw nor read anything else.
  return std::stoull(text);
}

Problem version_length_refusal(const std::string& subject, const std::string& text) {
  // Text that is not decimal gets nothing here; each caller refuses it in its own words.
  if (!is_decimal(text) || significant_digits(text) <= kVersionDigits) return {};
  return Problem(subject + " " + text + " is not a version: at most " +
                 std::to_string(kVersionDigits) + " decimal digits");
}

bool is_recordable(const std::string& text) {
  return text.find_first_of(" \t\n\v\f\r") == std::string::npos;
}
