// Any bytes as a dotted address or netmask, and as Base64: the parsers never read or write out
// of bounds, the in-place netmask rewrite never grows the text, a rewritten mask reads back with
// the same prefix, and Base64 decodes what it encodes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zovasdk/net.h"
#include "zovasdk/strcrypt.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// A heap copy exactly as long as the text and its zero, so any overrun is caught.
std::unique_ptr<char[]> Exact(const std::string &text) {
  auto buf = std::make_unique<char[]>(text.size() + 1);
  memcpy(buf.get(), text.c_str(), text.size() + 1);
  return buf;
}

// Decimal numbers without leading zeros, joined by ".".
bool PlainDecimal(const std::string &text) {
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

void Addresses(const std::string &text) {
  int n[4] = {};
  auto a = Exact(text);
  int count = net_sep_ip(a.get(), n);
  Check(count >= 0 && count <= 4);
  if (net_is_ip_addr(a.get()) == 1) {
    Check(count == 4 && n[0] >= 1 && n[0] <= 223 && n[0] != 127);
    // Four plain decimal numbers are what the platform's parser reads too.
    if (PlainDecimal(text)) {
      in_addr addr{};
      Check(inet_pton(AF_INET, text.c_str(), &addr) == 1);
    }
  }
  auto m = Exact(text);
  if (net_is_ip_mask(m.get()) == 1) {
    Check(strlen(m.get()) <= text.size());
    int first[4] = {};
    Check(net_sep_ip(text.c_str(), first) == 4);
    int again[4] = {};
    Check(net_sep_ip(m.get(), again) == 4);
    Check(net_cal_mask(again) == net_cal_mask(first) && net_cal_mask(again) > 0);
  } else {
    Check(strcmp(m.get(), text.c_str()) == 0);
  }
}

void Base64(const std::string &text, const uint8_t *data, size_t size) {
  auto out = std::make_unique<char[]>(text.size() + 1);
  int n = ZOVAEncodingBase64Decode(text.c_str(), out.get(), static_cast<int>(text.size() + 1));
  Check(n >= -1 && n <= static_cast<int>(text.size()));
  const int cb = static_cast<int>(size);
  const int cbText = (cb + 2) / 3 * 4 + 1;
  auto encoded = std::make_unique<char[]>(static_cast<size_t>(cbText));
  Check(ZOVAEncodingBase64Encode(data, cb, encoded.get(), cbText) == cbText - 1);
  auto back = std::make_unique<uint8_t[]>(size + 1);
  Check(ZOVAEncodingBase64Decode(encoded.get(), back.get(), cb) == cb);
  Check(size == 0 || memcmp(back.get(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));
  Addresses(text);
  Base64(text, data, size);
  return 0;
}
