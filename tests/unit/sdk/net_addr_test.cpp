// Dotted addresses and netmasks: splitting, host-address and netmask checks, prefix length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlibc/error.h"
#include "zovasdk/net.h"

namespace {

// count is what net_sep_ip returns. Only the first count entries of n are compared.
struct SepCase {
  const char *text;
  int count;
  int n[4];
};

TEST(NetSepIp, CountsTheNumbersRead) {
  // Numbers take C prefixes (0x for hex, a leading 0 for octal). A minus sign is read, but a plus
  // sign or a leading blank is not. A number counts only when a "." follows it, except the fourth,
  // which must end the text.
  const SepCase cases[] = {
      {"192.168.1.1", 4, {192, 168, 1, 1}},
      {"0xff.255.255.0", 4, {255, 255, 255, 0}},
      {"010.0.0.1", 4, {8, 0, 0, 1}},  // octal after a leading zero
      {"0.0.0.0", 4, {0, 0, 0, 0}},
      {"-1.2.3.4", 4, {-1, 2, 3, 4}},
      {"1.2.3.", 3, {1, 2, 3, 0}},
      {"1.2.3", 2, {1, 2, 0, 0}},  // the third number is not followed by "."
      {"1..2.3", 0, {}},
      {"1.2..3", 1, {1, 0, 0, 0}},
      {"1.2.3.4.", 3, {1, 2, 3, 0}},
      {"1.2.3.4x", 3, {1, 2, 3, 0}},
      {"08.1.1.1", 0, {}},  // 8 is no octal digit
      {"0x.1.1.1", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"+1.2.3.4", 0, {}},
      {"", 0, {}},
      {"a.b.c.d", 0, {}},
  };
  for (const auto &c : cases) {
    int n[4] = {};
    QLIBCErrorSet(0);
    EXPECT_EQ(net_sep_ip(c.text, n), c.count) << c.text;
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(n[i], c.n[i]) << c.text << " number " << i;
    // The error is set exactly when fewer than four numbers were read.
    EXPECT_EQ(QLIBCErrorGet(), c.count == 4 ? 0 : ERR_BAD_IP_ADDRESS) << c.text;
  }
}

TEST(NetSepIp, RefusesTextLongerThan31Characters) {
  // Cut to 31 characters this would read as 1.2.3.0.
  const std::string longText = "1.2.3." + std::string(26, '0') + "4";
  ASSERT_EQ(longText.size(), 33u);
  int n[4] = {};
  // The whole text is refused rather than cut and read.
  EXPECT_EQ(net_sep_ip(longText.c_str(), n), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_IP_ADDRESS);
  // 6 + 24 + 1 = 31 characters. The last part, 0…04, reads as octal 4.
  const std::string fits = "1.2.3." + std::string(24, '0') + "4";  // 31 characters
  EXPECT_EQ(net_sep_ip(fits.c_str(), n), 4);
  EXPECT_EQ(n[3], 4);
}

TEST(NetSepIp, NullArguments) {
  int n[4] = {};
  EXPECT_EQ(net_sep_ip(nullptr, n), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // A null output array also gives 0.
  EXPECT_EQ(net_sep_ip("1.2.3.4", nullptr), 0);
}

// The cases show a first number of 1 to 223 other than 127, each number 0 to 255, and no trailing
// text. 4294967297 is 2^32 + 1, so a value kept in 32 bits would wrap to 1, and it is still
// refused.
TEST(NetIsIpAddr, HostAddresses) {
  const struct {
    const char *text;
    int valid;
  } cases[] = {
      {"192.168.1.1", 1},     {"1.0.0.0", 1},
      {"223.255.255.255", 1}, {"10.0.0.5", 1},
      {"127.0.0.1", 0},       {"0.1.2.3", 0},
      {"224.0.0.1", 0},       {"1.2.3", 0},
      {"1..2.3", 0},          {"1.256.0.0", 0},
      {"1.2.3.-1", 0},        {"1.2.3.4294967297", 0},
      {"192.168.1.1 ", 0},    {"99999999999999999999.1.1.1", 0},
  };
  for (const auto &c : cases) {
    QLIBCErrorSet(0);
    EXPECT_EQ(net_is_ip_addr(c.text), c.valid) << c.text;
    if (c.valid == 0) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_IP_ADDRESS) << c.text;
    }
  }
}

// A valid mask is rewritten in decimal inside the caller's buffer, for example 0377 → 255 and 0x80
// → 128. An invalid one is left as it was. buf[20] fits the longest form, 15 characters plus the
// terminator.
TEST(NetIsIpMask, ValidMasksAreRewrittenInDecimal) {
  const struct {
    const char *text;
    int valid;
    const char *after;  // the text afterwards (unchanged when invalid)
  } cases[] = {
      {"255.255.255.0", 1, "255.255.255.0"},
      {"0xff.255.255.0", 1, "255.255.255.0"},
      {"0377.0xFF.0x80.000", 1, "255.255.128.0"},
      {"255.255.255.255", 1, "255.255.255.255"},
      {"128.0.0.0", 1, "128.0.0.0"},
      {"255.255.255.252", 1, "255.255.255.252"},
      {"255.0.255.0", 0, "255.0.255.0"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"255.255.256.0", 0, "255.255.256.0"},
      {"255.255.255", 0, "255.255.255"},
      {"-1.0.0.0", 0, "-1.0.0.0"},
  };
  for (const auto &c : cases) {
    char buf[20] = {};
    strcpy(buf, c.text);
    QLIBCErrorSet(0);
    EXPECT_EQ(net_is_ip_mask(buf), c.valid) << c.text;
    EXPECT_STREQ(buf, c.after) << c.text;
    if (c.valid == 0) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_IP_ADDRESS) << c.text;
    }
  }
}

TEST(NetCalMask, PrefixLength) {
  const struct {
    int n[4];
    int prefix;
  } cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{128, 0, 0, 0}, 1},
      {{255, 255, 254, 0}, 23}, {{255, 255, 255, 252}, 30}, {{0, 0, 0, 0}, 0},
      {{255, 0, 255, 0}, 0},    {{255, 255, 255, 1}, 0},    {{256, 0, 0, 0}, 0},
      {{255, 255, -1, 0}, 0},   {{127, 0, 0, 0}, 0},
  };
  for (const auto &c : cases) {
    QLIBCErrorSet(0);
    EXPECT_EQ(net_cal_mask(c.n), c.prefix)
        << c.n[0] << "." << c.n[1] << "." << c.n[2] << "." << c.n[3];
    if (c.prefix == 0) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_IP_ADDRESS);
    }
  }
  // A null array gives 0 as well.
  EXPECT_EQ(net_cal_mask(nullptr), 0);
}

}  // namespace
