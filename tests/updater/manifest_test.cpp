// Signed manifest verification and base URL checks (no network).

#include <gtest/gtest.h>

#include "update_service.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace lapwright::updater {
namespace {

using testing::KeyPair;
using testing::SignedManifestJSON;

// Tests sign this text byte for byte, so its spacing and member order are part of what is signed.
const std::string kManifest =
    R"({"version":"0.2.0","published_at":"2026-12-01","files":{"lapwright-linux-amd64":{"sha256":"ab12","size":42}}})";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(VerifyManifest, AcceptsTheSignedBytesAndDecodesThem) {
  KeyPair key;
  // The key pair is made for this test and its public half passed in, so the result does not
  // depend on the built-in keys.
  auto m = VerifyManifest(SignedManifestJSON(kManifest, key.Sign(kManifest)), {key.pub});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "0.2.0");
  EXPECT_EQ(m->PublishedAt, "2026-12-01");
  ASSERT_EQ(m->Files.count("lapwright-linux-amd64"), 1u);
  EXPECT_EQ(m->Files.at("lapwright-linux-amd64").SHA256, "ab12");
  EXPECT_EQ(m->Files.at("lapwright-linux-amd64").Size, 42);
}

// The signature covers the manifest's bytes as they stand in the reply, with
// their own spacing, escapes and key spelling; nothing is re-encoded.
TEST(VerifyManifest, SignedBytesAreTakenExactly) {
  KeyPair key;
  struct Row {
    const char* name;
    std::string manifest;
    std::string wrap;  // "%M" and "%S" replaced by manifest and signature
  };
  const std::string odd =
      "{ \"VERSION\" :\t\"0.2.0\", \"extra\": [1, {\"x\": \"}\\\"]\"}], \"files\" : {\"lapwright-linux-amd64\" : "
      "{\"Sha256\": \"\\u0061b\", \"SIZE\": 7}} ,\n \"published_at\": null }";
  // The second wrapper puts white space around the manifest that is not part of the signed bytes.
  // The repeated member carries an unsigned version 9.9.9 first, so verification and decoding must
  // both use the later one. Brackets inside strings, before and after the manifest, must not shift
  // where it starts or ends.
  const Row rows[] = {
      {"compact", kManifest, R"({"manifest":%M,"signature":"%S"})"},
      {"spacing and escapes inside", odd, "{\"signature\" : \"%S\" ,\n  \"manifest\"\t:\r\n %M \n}"},
      {"key in another case, unknown members", kManifest,
       R"({"other":{"manifest":1},"MANIFEST":%M,"Signature":"%S","more":[true,null,-1.5e3]})"},
      {"later member wins", kManifest, R"({"manifest":{"version":"9.9.9"},"signature":"%S","manifest":%M})"},
      {"brackets in strings around it", kManifest,
       R"({"note":"}]","deep":[[{"a":"]}"}]],"manifest":%M,"after":"]}}","signature":"%S"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string doc = row.wrap;
    // The manifest goes in first; neither manifest contains %S, so the next search finds the
    // wrapper's own placeholder.
    doc.replace(doc.find("%M"), 2, row.manifest);
    // Signs the manifest alone, not the document around it.
    doc.replace(doc.find("%S"), 2, key.Sign(row.manifest));
    auto m = VerifyManifest(doc, {key.pub});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Version, "0.2.0");
    EXPECT_EQ(m->Files.count("lapwright-linux-amd64"), 1u);
  }
  auto m = VerifyManifest(SignedManifestJSON(odd, key.Sign(odd)), {key.pub});
  ASSERT_TRUE(m);
  // Beyond passing verification, the escape and the member names in other case have to reach the
  // right fields.
  EXPECT_EQ(m->Files.at("lapwright-linux-amd64").SHA256, "ab");
  EXPECT_EQ(m->Files.at("lapwright-linux-amd64").Size, 7);
}

TEST(VerifyManifest, SignatureFormsAndKeys) {
  KeyPair key, other;
  // An Ed25519 signature is 64 bytes, so this is 128 hex digits.
  const std::string sig = key.Sign(kManifest);
  EXPECT_TRUE(VerifyManifest(SignedManifestJSON(kManifest, " " + upper(sig) + "\n"), {key.pub}))
      << "upper-case hex with surrounding white space";
  // One matching key is enough, and a key that fails does not end the search.
  EXPECT_TRUE(VerifyManifest(SignedManifestJSON(kManifest, sig), {other.pub, key.pub})) << "second key";
  // 31 bytes is one short of an Ed25519 public key; the valid key behind it must still be tried.
  EXPECT_TRUE(VerifyManifest(SignedManifestJSON(kManifest, sig), {Ed25519PublicKey(31, 1), key.pub}))
      << "a key of the wrong length is skipped";
  auto wrong = VerifyManifest(SignedManifestJSON(kManifest, sig), {other.pub});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "manifest Ed25519 signature verification failed");
  // An empty key list refuses every manifest with the ordinary verification error; it does not
  // switch the check off.
  auto none = VerifyManifest(SignedManifestJSON(kManifest, sig), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "manifest Ed25519 signature verification failed");
}

TEST(VerifyManifest, Refusals) {
  KeyPair key;
  const std::string sig = key.Sign(kManifest);
  // The signature is checked before the payload is decoded, so a malformed payload must carry a
  // valid signature for its own error to show.
  auto signedDoc = [&](const std::string& manifest) { return SignedManifestJSON(manifest, key.Sign(manifest)); };
  std::string one_space_more = kManifest;
  // The added space leaves the JSON meaning the same, which proves that bytes are compared and not
  // parsed values.
  one_space_more.insert(one_space_more.find(",\"files\""), " ");
  std::string flipped_sig = sig;
  // Swapping one hex digit for another keeps the encoding valid, so the failure comes from the
  // verification itself.
  flipped_sig[10] = flipped_sig[10] == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string doc;
    std::string want;  // exact message, or a prefix when ending in "…"
  };
  // The rows follow the stages of the check: outer JSON, presence of both members, signature
  // encoding, verification, payload decoding, required fields. The inner-space row replaces one
  // digit and so keeps the length at 128; only the character is wrong. A signed null decodes
  // without error and is then refused for having neither version nor files.
  const Row rows[] = {
      {"not json", "{\"manifest\":", "decode signed manifest: …"},
      {"trailing data", SignedManifestJSON(kManifest, sig) + "x", "decode signed manifest: …"},
      {"array document", "[1,2]", "decode signed manifest: …"},
      {"signature not a string", "{\"manifest\":{},\"signature\":12}", "decode signed manifest: …"},
      {"empty object", "{}", "signed manifest missing manifest or signature"},
      {"null document", "null", "signed manifest missing manifest or signature"},
      {"no signature", "{\"manifest\":" + kManifest + "}", "signed manifest missing manifest or signature"},
      {"empty signature", SignedManifestJSON(kManifest, ""), "signed manifest missing manifest or signature"},
      {"no manifest", "{\"signature\":\"" + sig + "\"}", "signed manifest missing manifest or signature"},
      {"signature not hex", SignedManifestJSON(kManifest, std::string(128, 'g')), "invalid Ed25519 signature encoding"},
      {"signature short", SignedManifestJSON(kManifest, sig.substr(0, 126)), "invalid Ed25519 signature encoding"},
      {"signature long", SignedManifestJSON(kManifest, sig + "00"), "invalid Ed25519 signature encoding"},
      {"signature odd length", SignedManifestJSON(kManifest, sig + "0"), "invalid Ed25519 signature encoding"},
      {"inner space in signature", SignedManifestJSON(kManifest, sig.substr(0, 64) + " " + sig.substr(65)),
       "invalid Ed25519 signature encoding"},
      {"one white-space character added after signing", SignedManifestJSON(one_space_more, sig),
       "manifest Ed25519 signature verification failed"},
      {"signature changed", SignedManifestJSON(kManifest, flipped_sig),
       "manifest Ed25519 signature verification failed"},
      {"manifest embedded as a string", SignedManifestJSON("\"" + std::string("x") + "\"", sig),
       "manifest Ed25519 signature verification failed"},
      {"signed number as manifest", signedDoc("12345"), "decode manifest payload: …"},
      {"signed size as text", signedDoc(R"({"version":"1.0.0","files":{"a":{"size":"12"}}})"),
       "decode manifest payload: …"},
      {"signed fractional size", signedDoc(R"({"version":"1.0.0","files":{"a":{"size":1.5}}})"),
       "decode manifest payload: …"},
      {"signed files as array", signedDoc(R"({"version":"1.0.0","files":[]})"), "decode manifest payload: …"},
      {"signed empty files", signedDoc(R"({"version":"0.2.0","files":{}})"), "manifest missing version or files"},
      {"signed without files", signedDoc(R"({"version":"0.2.0"})"), "manifest missing version or files"},
      {"signed without version", signedDoc(R"({"files":{"a":{"sha256":"00"}}})"),
       "manifest missing version or files"},
      {"signed null manifest", signedDoc("null"), "manifest missing version or files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = VerifyManifest(row.doc, {key.pub});
    ASSERT_FALSE(m);
    if (row.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is measured instead of assumed to
      // be one.
      const std::string prefix = row.want.substr(0, row.want.size() - std::string("…").size());
      EXPECT_TRUE(m.error().message().starts_with(prefix)) << m.error().message();
      // Strictly longer than the prefix, since the prefix alone would not say what went wrong.
      EXPECT_GT(m.error().message().size(), prefix.size()) << "the cause is named";
    } else {
      EXPECT_EQ(m.error().message(), row.want);
    }
  }
}

TEST(ValidateUpdateBaseURL, Schemes) {
  struct Row {
    const char* url;
    const char* want;  // nullptr: valid
  };
  const Row rows[] = {
      {"https://updates.example.com", nullptr},
      {"HTTPS://updates.example.com/base/", nullptr},
      {"  https://updates.example.com  ", nullptr},
      {"http://127.0.0.1:8787", nullptr},
      {"http://localhost", nullptr},
      {"http://LocalHost:9999/", nullptr},
      {"HTTP://[::1]:8080", nullptr},
      {"", "worker URL is required"},
      {"   ", "worker URL is required"},
      {"updates.example.com", "invalid worker URL"},
      {"https://", "invalid worker URL"},
      {"http://exa mple.com", "invalid worker URL"},
      {"http://127.0.0.2:8787", "worker URL \"http://127.0.0.2:8787\" must use https://"},
      {"http://updates.example.com", "worker URL \"http://updates.example.com\" must use https://"},
      {"http://localhost.example.com", "worker URL \"http://localhost.example.com\" must use https://"},
      {"http://https.updates.example.com:443", "worker URL \"http://https.updates.example.com:443\" must use https://"},
      {"http://user@127.0.0.1.example.com", "worker URL \"http://user@127.0.0.1.example.com\" must use https://"},
      {"http://127.0.0.1.example.com:80/x", "worker URL \"http://127.0.0.1.example.com:80/x\" must use https://"},
      {"http://127.0.0.1x/", "worker URL \"http://127.0.0.1x/\" must use https://"},
      {"http://[::1].example.com/", "invalid worker URL"},
      {"http://user:pw@localhost:8080/base?x#y", nullptr},
      {" ftp://updates.example.com ", "worker URL \"ftp://updates.example.com\" must use https://"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto r = ValidateUpdateBaseURL(row.url);
    if (row.want == nullptr) {
      // gtest evaluates the streamed part only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.want);
    }
  }
}

TEST(DefaultPublicKeys, BuiltInKeysAreEd25519Keys) {
  const auto keys = DefaultPublicKeys();
  // Without this check an empty list would pass the loop below unnoticed, and an empty list
  // verifies no manifest.
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_EQ(k.size(), 32u);
}

TEST(TrimBaseURL, DropsSpaceAndTrailingSlashes) {
  // The outer spaces must go first, or the slashes would not be at the end. Paths are appended
  // with a leading slash, so one left here would be doubled.
  EXPECT_EQ(internal::TrimBaseURL("  https://x.example/a///  "), "https://x.example/a");
  EXPECT_EQ(internal::TrimBaseURL("https://x.example"), "https://x.example");
}

}  // namespace
}  // namespace lapwright::updater
