#include "foundation/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace foundation {

SHA256Digest sha256(std::string_view data) {
  SHA256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context; a digest that silently
  // stayed zero would name every file alike, so that is treated as fatal.
  int ok = EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  if (ok != 1 || length != digest.size()) std::abort();
  return digest;
}

std::string sha256Hex(std::string_view data, std::size_t digits) {
  static const char* kHex = "0123456789abcdef";
  SHA256Digest digest = sha256(data);
  digits = std::min(digits, digest.size() * 2);
  std::string text;
  text.reserve(digits);
  for (std::size_t i = 0; i < digits; ++i) {
    std::uint8_t byte = digest[i / 2];
    text += kHex[i % 2 == 0 ? byte >> 4 : byte & 15];
  }
  return text;
}

}  // namespace foundation
