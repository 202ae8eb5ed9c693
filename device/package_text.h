// The texts of an update package read as the updater reads them, without any tool: a
// path's base name, which names the image by its digest, and the manifest's signed sha256
// and version. Pure rules, shared by the device operations and their stand-ins in tests.
#ifndef MTD_UPDATE_DEVICE_PACKAGE_TEXT_H_
#define MTD_UPDATE_DEVICE_PACKAGE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>

// The part of `path` after its last "/"; "" when the path ends in "/".
std::string get_file_basename(const std::string& path);

// Whether `text` is a SHA-256 digest as the manifest carries it: 64 lowercase hexadecimal
// digits, nothing around them.
bool is_sha256_digest(const std::string& text);

// Why an image whose SHA-256 came out as `digest` ("" when none came out) is not the one
// the signed manifest's `signed_sha256` names; nothing when it is.
std::optional<std::string> sha256_refusal(const std::string& digest,
                                          const std::string& signed_sha256);

// The manifest's version text as a number: decimal digits only, at most 2^64 - 1; nothing
// for anything else (a sign, white space, an empty text, a number too large).
std::optional<std::uint64_t> parse_version(const std::string& text);

#endif  // MTD_UPDATE_DEVICE_PACKAGE_TEXT_H_
