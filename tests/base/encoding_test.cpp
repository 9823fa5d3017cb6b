/*
 * Checks the base64 and hex codecs against fixed vectors, against a bit-by-bit reference encoder
 * over 3 MiB of seeded random bytes, and against exact error messages. referenceBase64 shares
 * nothing with the code under test, so agreement on the large buffer covers the bulk path and the
 * tail together; the decode tests also require that a failed append leaves the output string as it
 * was.
 */
#include "base/encoding.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

// Bit-at-a-time base64, independent of the tables under test.
std::string referenceBase64(std::string_view in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Only the low bits of acc matter: at most 13 bits are pending at any step, so unsigned
  // wraparound from the left shift never drops bits still needed.
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // Leftover bits are shifted left to fill a 6-bit group with zeros: "f" gives one character with
  // 2 bits left over, shifted by 4 into 'g', and "==" then pads it to "Zg==".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Seeded, so every run feeds the same bytes; each 32-bit draw is truncated to one char.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, KnownVectorsAndRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base::base64Encode(plain), encoded);
    auto back = base::base64Decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, LargeRandomBufferMatchesReference) {
  // Odd length so the tail path runs after the bulk loop.
  std::string data = randomBytes((3 << 20) + 2, 7);
  // 3<<20 is divisible by 3, so the extra 2 bytes form a tail that encodes with a single '='.
  std::string enc = base::base64Encode(data);
  EXPECT_EQ(enc, referenceBase64(data));
  auto back = base::base64Decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // appendBase64 must add after the existing content rather than replace it.
  std::string out = "prefix";
  base::appendBase64(out, "foo");
  EXPECT_EQ(out, "prefixZm9v");
}

TEST(Base64, LineBreaksAreSkipped) {
  // CR and LF are dropped anywhere, even between the two padding characters.
  auto r = base::base64Decode("Zm9v\r\nYmFy\nZg=\n=\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "foobarf");
}

TEST(Base64, BadInput) {
  // Each pair is an input and the byte offset the error must name. A space is not skipped the way
  // line breaks are, so it fails at its own offset, 8.
  const std::pair<std::string_view, int> cases[] = {
      {"Zm9v!mFy", 4},  // outside the alphabet
      {"Zm9", 0},       // quantum cut short
      {"Zg=", 3},       // second '=' missing
      {"Z===", 1},      // padding too early
      {"Zg==Zg==", 4},  // data after padding
      {"Zm9vYmFy Zg==", 8},
      {"Zm=v", 2},  // one '=' alone
  };
  for (auto [in, at] : cases) {
    // Starting from non-empty output shows that a failing decode appends no partial result.
    std::string out = "kept";
    auto r = base::appendBase64Decoded(out, in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at)) << in;
    EXPECT_EQ(out, "kept") << in;
  }
}

TEST(Hex, RoundTripAndErrors) {
  std::string data = randomBytes(257, 3);
  std::string enc = base::hexEncode(data);
  // Two lowercase digits per byte: 257 bytes give 514 characters.
  EXPECT_EQ(enc.size(), 514u);
  EXPECT_EQ(enc.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto back = base::hexDecode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_EQ(base::hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  // Decoding accepts uppercase digits even though encoding emits lowercase.
  EXPECT_EQ(*base::hexDecode("ABcd"), "\xab\xcd");

  EXPECT_EQ(base::hexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(base::hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  // "abz" also has odd length, yet the bad byte is what gets reported.
  EXPECT_EQ(base::hexDecode("abz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

}  // namespace
