#include "accounts/hide.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ini.h"

namespace ondral {
namespace {

class Hide : public ::testing::Test {
 protected:
  void SetUp() override { ini_reset(); }
  void TearDown() override { ini_reset(); }
};

// Fixed vectors: a stored password or live token made with these values
// must keep decoding, so they pin the arithmetic down byte for byte.
TEST_F(Hide, KnownVectors) {
  struct Case {
    const char* name;
    std::string_view key, text;
    int seed;
    std::string_view hidden;
  } cases[] = {
      {"pop password", "fred@pop.example.com", "secret", 12, "665738190c7100"},
      {"empty key uses the site key", "", "secret", 12, "716555502e7700"},
      {"site key spelled out", "quietharborlampfoxglovewindsx", "secret", 12, "716555502e7700"},
      {"session code, day 200", "fred@pop.example.com", "1234567", 200, "5f1b773a1d343000"},
      {"session code, day 201", "fred@pop.example.com", "1234567", 201, "601d7b422d526e00"},
      {"blank and tilde", "k", "~ !", 0, "6a0c7800"},
      {"negative seed", "k", "A", -5, "2800"},
      {"largest seed", "k", "A", 2147483647, "2c00"},
      {"empty text", "k", "", 12, "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x_hide(c.key, c.text, c.seed), c.hidden);
    EXPECT_EQ(x_unhide(c.key, c.hidden, c.seed), c.text);
  }
}

TEST_F(Hide, UnhideOfShortOrEmptyInput) {
  struct Case {
    const char* name;
    std::string_view hex;
  } cases[] = {
      {"empty", ""},
      {"only the end byte", "00"},
      {"one digit", "6"},
      {"three digits", "665"},  // two bytes would be needed for one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x_unhide("fred", c.hex, 12), "");
  }
}

// Every printable and control text of bytes 1..126 comes back, for any key
// and seed; checked over all single bytes and a spread of keys and seeds.
TEST_F(Hide, RoundTripForAsciiOneTo126) {
  std::string all;
  for (int c = 1; c <= 126; ++c) all.push_back(static_cast<char>(c));
  const std::string_view keys[] = {"", "a", "fred@pop.example.com", std::string_view("\xff\x80\x01", 3),
                                   "a-key-of-exactly-twenty"};
  for (std::string_view key : keys)
    for (int seed : {0, 1, 12, 127, 255, 365, -1, -1000, 1 << 30}) {
      SCOPED_TRACE(testing::Message() << "key=" << key << " seed=" << seed);
      const std::string h = x_hide(key, all, seed);
      ASSERT_EQ(h.size(), 2 * all.size() + 2);
      EXPECT_EQ(h.substr(h.size() - 2), "00");
      EXPECT_EQ(x_unhide(key, h, seed), all);
      for (int c = 1; c <= 126; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(x_unhide(key, x_hide(key, one, seed), seed), one) << c;
      }
    }
}

// Bytes from 127 up come back as their signed value modulo 127; 127 itself
// becomes 0, which ends the text.
TEST_F(Hide, HighBytesComeBackModulo127) {
  struct Case {
    const char* name;
    std::string_view text, back;
  } cases[] = {
      {"0x80 is -128", "\x80", "~"},
      {"0xff is -1", "\xff", "~"},
      {"0xc1 is -63", "a\xc1z", "a@z"},
      {"0x7f ends the text",
       "ab\x7f"
       "cd",
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x_unhide("bob", x_hide("bob", c.text, 12), 12), c.back);
  }
}

TEST_F(Hide, SeedsAndKeysChangeTheHiddenForm) {
  EXPECT_NE(x_hide("fred", "12345", 100), x_hide("fred", "12345", 101));
  EXPECT_NE(x_hide("fred", "12345", 12), x_hide("freda", "12345", 12));
  // The wrong seed gives a different text: a token from yesterday fails.
  EXPECT_NE(x_unhide("fred", x_hide("fred", "12345", 100), 101), "12345");
}

TEST_F(Hide, SiteKeyReplacesOnlyTheEmptyKey) {
  const std::string before = x_hide("", "secret", 12);
  ini_set("hide_key", "another-site-key");
  EXPECT_NE(x_hide("", "secret", 12), before);
  EXPECT_EQ(x_unhide("", x_hide("", "secret", 12), 12), "secret");
  EXPECT_EQ(x_hide("fred@pop.example.com", "secret", 12), "665738190c7100");
}

TEST_F(Hide, TextEndsAtNul) { EXPECT_EQ(x_hide("k", std::string_view("ab\0cd", 5), 3), x_hide("k", "ab", 3)); }

// Beyond the 512-byte key block the key byte is 0: long texts still come
// back and nothing reads past the block.
TEST_F(Hide, TextsLongerThanTheKeyBlock) {
  std::string t;
  for (int i = 0; i < 700; ++i) t.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(x_unhide("k", x_hide("k", t, 12), 12), t);
}

TEST_F(Hide, HexHelpers) {
  struct Case {
    const char* name;
    char hi, lo;
    int want;
  } cases[] = {
      {"zero", '0', '0', 0},     {"max", 'f', 'f', 255},
      {"mixed", '7', 'a', 0x7a}, {"upper case is not hex", 'F', 'F', 0},
      {"garbage", 'z', '!', 0},  {"nul", '\0', '1', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hextobin(c.hi, c.lo), c.want);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = bintostr(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 4), "0001");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(strtobin(hex), all);
  EXPECT_EQ(strtobin("abc"), "\xab");  // odd digit dropped
}

TEST_F(Hide, KeyBlockMixesOnlyTheFirstTwentyBytes) {
  const std::string key(40, 'x');
  const std::string b0 = hide_key_block(key, 0), b7 = hide_key_block(key, 7);
  ASSERT_EQ(b0.size(), kHideBlock);
  EXPECT_NE(b0.substr(0, 20), b7.substr(0, 20));
  EXPECT_EQ(b0.substr(20), b7.substr(20));
  EXPECT_EQ(b0.substr(20, 20), std::string(20, 'x'));
  EXPECT_EQ(b0[40], '\0');
  // Seed 0 over "xx...": byte 0 = 'x', then each byte adds the running sum.
  EXPECT_EQ(static_cast<unsigned char>(b0[0]), 'x');
  EXPECT_EQ(static_cast<unsigned char>(b0[1]), ('x' + 'x') & 0xff);
}

TEST_F(Hide, MaskRoundTrip) {
  struct Case {
    const char* name;
    std::string_view text, key;
  } cases[] = {
      {"short key cycles", "correct horse battery", "ab"},
      {"key longer than text", "pw", "fred.example.user"},
      {"high bytes", "\xe9t\xe9", "k"},
      {"empty text", "", "fred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t(c.text);
    ASSERT_EQ(encrypt_pass(t, c.key), 1);
    if (!c.text.empty()) EXPECT_NE(t, c.text);
    ASSERT_EQ(decrypt_pass(t, c.key), 1);
    EXPECT_EQ(t, c.text);
  }
}

TEST_F(Hide, MaskKnownBytes) {
  std::string t = "ABC";
  ASSERT_EQ(encrypt_pass(t, "\x01\x02"), 1);
  EXPECT_EQ(t, "BDD");
}

// A byte plus its key byte making 256 turns into NUL: the mask itself runs
// on, but unmasking stops there and the rest stays masked.
TEST_F(Hide, MaskSumOf256BreaksTheRoundTrip) {
  std::string t =
      "a\xff"
      "b";  // 0xff + 0x01 = 256
  ASSERT_EQ(encrypt_pass(t, "\x01"), 1);
  EXPECT_EQ(t, std::string("b\0c", 3));
  ASSERT_EQ(decrypt_pass(t, "\x01"), 1);
  EXPECT_EQ(t, std::string("a\0c", 3));  // only the part before the NUL came back
}

TEST_F(Hide, MaskWithoutKeyChangesNothing) {
  std::string t = "secret";
  EXPECT_EQ(encrypt_pass(t, ""), 0);
  EXPECT_EQ(decrypt_pass(t, ""), 0);
  EXPECT_EQ(t, "secret");
}

}  // namespace
}  // namespace ondral
