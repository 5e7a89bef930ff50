// The release signing key and the signed manifest of a release folder.
//   lapwright-release-key generate KEYFILE
//       makes a new Ed25519 key: KEYFILE (owner-only, never overwritten)
//       holds the 32-byte secret seed as hex; prints the public key (hex)
//   lapwright-release-key public KEYFILE
//       prints the public key of KEYFILE (what a release build carries)
//   lapwright-release-key manifest KEYFILE VERSION DIR FILE...
//       prints the signed manifest of the files in DIR: sizes and SHA-256,
//       signed over the exact bytes of the embedded manifest object
// Only scripts/release.sh and its tests use it; it is not part of the
// program.

#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

int fail(const std::string& msg) {
  std::cerr << "lapwright-release-key: " << msg << "\n";
  return 1;
}

std::string hex(const unsigned char* b, std::size_t n) {
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b, n);
  out.pop_back();
  return out;
}

// Reads the seed; false with a message on any malformed file.
bool readSeed(const std::string& path, unsigned char seed[crypto_sign_SEEDBYTES], std::string& why) {
  auto text = lapwright::platform::ReadFile(path);
  if (!text) {
    why = text.error().message();
    return false;
  }
  std::string h = *text;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r' || h.back() == ' ')) h.pop_back();
  std::size_t len = 0;
  if (h.size() != 2 * crypto_sign_SEEDBYTES ||
      sodium_hex2bin(seed, crypto_sign_SEEDBYTES, h.data(), h.size(), nullptr, &len, nullptr) != 0 ||
      len != crypto_sign_SEEDBYTES) {
    why = path + ": not a release key (64 hex digits expected)";
    return false;
  }
  return true;
}

bool validVersion(const std::string& v) {
  // MAJOR.MINOR.PATCH with an optional -pre or +build part, as the update
  // client parses them.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  return i == v.size() || v[i] == '-' || v[i] == '+';
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return fail("libsodium failed to start");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "generate") {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    auto f = lapwright::platform::CreateFile(args[1], 0600, /*exclusive=*/true);
    if (!f) return fail(f.error().message());
    auto wrote = f->WriteAll(hex(seed, sizeof seed) + "\n");
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    if (!wrote) return fail(wrote.error().message());
    if (auto closed = f->Close(); !closed) return fail(closed.error().message());
    std::cout << hex(pk, sizeof pk) << "\n";
    return 0;
  }
  if (args.size() >= 2 && (args[0] == "public" || args[0] == "manifest")) {
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    std::string why;
    if (!readSeed(args[1], seed, why)) return fail(why);
    crypto_sign_seed_keypair(pk, sk, seed);
    sodium_memzero(seed, sizeof seed);
    if (args[0] == "public" && args.size() == 2) {
      sodium_memzero(sk, sizeof sk);
      std::cout << hex(pk, sizeof pk) << "\n";
      return 0;
    }
    if (args[0] == "manifest" && args.size() >= 5) {
      const std::string& version = args[2];
      if (!validVersion(version)) return fail("version " + jsonString(version) + " is not valid semver");
      char when[32];
      const std::time_t now = std::time(nullptr);
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
      std::string m = "{\"version\":" + jsonString(version) + ",\"published_at\":\"" + when + "\",\"files\":{";
      for (std::size_t i = 4; i < args.size(); ++i) {
        auto data = lapwright::platform::ReadFile(lapwright::platform::JoinPath(args[3], args[i]));
        if (!data) return fail(data.error().message());
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data->data()), data->size());
        if (i > 4) m += ",";
        m += jsonString(args[i]) + ":{\"sha256\":\"" + hex(digest, sizeof digest) +
             "\",\"size\":" + std::to_string(data->size()) + "}";
      }
      m += "}}";
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
      sodium_memzero(sk, sizeof sk);
      std::cout << "{\"manifest\":" << m << ",\"signature\":\"" << hex(sig, sizeof sig) << "\"}\n";
      return 0;
    }
  }
  std::cerr << "usage: lapwright-release-key generate KEYFILE\n"
               "       lapwright-release-key public KEYFILE\n"
               "       lapwright-release-key manifest KEYFILE VERSION DIR FILE...\n";
  return 2;
}
