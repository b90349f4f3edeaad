#pragma once
// Cryptographic digests (SHA-256, through OpenSSL's libcrypto) for names that outside input must
// not be able to forge: finding a second text with the same digest prefix of 64 bits or more is
// out of reach. Thread-safe: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace foundation {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(std::string_view data);
// The first `digits` lower-case hex digits of the SHA-256 of `data` (at most 64).
std::string sha256Hex(std::string_view data, std::size_t digits = 64);

}  // namespace foundation
