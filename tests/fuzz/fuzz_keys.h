#pragma once
// The fixed Ed25519 key pair of the manifest fuzz target and its seed
// maker, derived from a constant seed so seeds signed by one verify in the
// other. Never a release key.

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lapwright::fuzz {

struct FuzzKeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
};

inline const FuzzKeyPair& FuzzKeys() {
  static const FuzzKeyPair keys = [] {
    FuzzKeyPair k;
    if (sodium_init() < 0) {
      std::fprintf(stderr, "sodium_init failed\n");
      std::abort();
    }
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
  }();
  return keys;
}

// Hex text of the detached signature of message.
inline std::string FuzzSignHex(std::string_view message) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       FuzzKeys().sk.data());
  char hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
  return hex;
}

}  // namespace lapwright::fuzz
