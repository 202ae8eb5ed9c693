// The texts of an update package read as the updater reads them, without any tool: a
// path's base name, which names the image by its digest, and the manifest's signed sha256
// and version. Pure rules, shared by the device operations and their stand-ins in tests.
#ifndef MTD_UPDATE_PACKAGE_PACKAGE_TEXT_H_
#define MTD_UPDATE_PACKAGE_PACKAGE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/problem.h"

// The part of `path` after its last "/"; "" when the path ends in "/".
std::string get_file_basename(const std::string& path);

// Whether `text` reads back from the device's environment dump as it was recorded: it holds
// none of the white space the dump is split at. The image's path is recorded as it stands.
bool is_recordable(const std::string& text);

// Whether `text` is a SHA-256 digest as the manifest carries it: 64 lowercase hexadecimal
// digits, nothing around them.
bool is_sha256_digest(const std::string& text);

// Why an image whose SHA-256 came out as `digest` ("" when none came out) is not the one
// the signed manifest's `signed_sha256` names; nothing when it is.
Problem sha256_refusal(const std::string& digest, const std::string& signed_sha256);

// The most decimal digits a version has, leading zeros aside (18). The build states it once,
// for mtd-update-pack too: a version the pack refuses, the device refuses.
constexpr std::size_t kVersionDigits = MTD_UPDATE_VERSION_DIGITS;
static_assert(kVersionDigits < 20, "every version must fit in 64 bits");

// A version text as a number: decimal digits only, at most kVersionDigits of them once
// leading zeros are gone; nothing for anything else (a sign, white space, an empty text, a
// number too large).
std::optional<std::uint64_t> parse_version(const std::string& text);

// Why a text of decimal digits alone is no version, as mtd-update-pack says it too: "`subject`
// `text` is not a version: at most 18 decimal digits". Nothing for a version, and for a text
// that is no decimal number at all, which each caller names in its own words.
Problem version_length_refusal(const std::string& subject, const std::string& text);

#endif  // MTD_UPDATE_PACKAGE_PACKAGE_TEXT_H_
