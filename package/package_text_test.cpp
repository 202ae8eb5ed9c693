#include "package/package_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PackageTextTest, BaseNameIsWhatFollowsTheLastSlash) {
  struct Case {
    const char* path;
    const char* name;
  };
  // clang-format off
  const Case cases[] = {
      {"abc", "abc"}, {"a/b/abc", "abc"}, {"/abc", "abc"}, {"a/", ""}, {"/", ""},
      {"", ""},       {"a//b", "b"},      {".", "."},      {"a/..", ".."},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(get_file_basename(c.path), c.name) << c.path;
}

TEST(PackageTextTest, Sha256AndVersionTexts) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_sha256_digest(digest));
  EXPECT_TRUE(is_sha256_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (const std::string& text :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
        std::string(63, 'a') + "g", " " + std::string(64, 'a'), std::string(64, 'a') + "\n"}) {
    EXPECT_FALSE(is_sha256_digest(text)) << text;
  }

  struct Case {
    const char* text;
    std::optional<std::uint64_t> version;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      // The longest version, 18 digits, and one digit more; leading zeros do not count.
      {"999999999999999999", 999999999999999999},
      {"000999999999999999999", 999999999999999999},
      {"1000000000000000000", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1\n", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

// A version's digits have the words mtd-update-pack uses for them; other texts are for the
// caller to name.
TEST(PackageTextTest, OnlyTooManyDigitsAreRefusedForTheirLength) {
  EXPECT_EQ(version_length_refusal("the version", "1000000000000000000").sentence(),
            "the version 1000000000000000000 is not a version: at most 18 decimal digits");
  EXPECT_EQ(version_length_refusal("the version", "18446744073709551616").sentence(),
            "the version 18446744073709551616 is not a version: at most 18 decimal digits");
  for (const std::string text : {"999999999999999999", "000999999999999999999", "0", "", "-1",
                                 "1000000000000000000 ", "x1000000000000000000"}) {
    EXPECT_EQ(version_length_refusal("the version", text).sentence(), "") << text;
  }
}

TEST(PackageTextTest, Sha256RefusalNamesBothDigests) {
  const std::string signed_sha256(64, 'a');
  EXPECT_EQ(sha256_refusal(signed_sha256, signed_sha256).sentence(), "");
  EXPECT_EQ(sha256_refusal(std::string(64, 'b'), signed_sha256).sentence(),
            "the content's SHA-256 " + std::string(64, 'b') + " differs from the signed sha256 " +
                signed_sha256);
  // Every digit counts, the last as much as the first.
  std::string last_differs = signed_sha256;
  last_differs.back() = 'b';
  EXPECT_NE(sha256_refusal(last_differs, signed_sha256).sentence(), "");
  // A prefix of the signed digest, or the digest with more after it, is another digest.
  EXPECT_NE(sha256_refusal(signed_sha256.substr(0, 63), signed_sha256).sentence(), "");
  EXPECT_NE(sha256_refusal(signed_sha256 + "a", signed_sha256).sentence(), "");
  // openssl that printed nothing never matches, and the summary says so.
  EXPECT_EQ(sha256_refusal("", signed_sha256).sentence(),
            "the content's SHA-256 (none) differs from the signed sha256 " + signed_sha256);
}

}  // namespace
