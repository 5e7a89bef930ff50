// Decoding of the service's documents and the signature check of the release
// manifest.

#include <sodium.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "updater/internal.h"
#include "updater/updater.h"

namespace lapwright::updater {
namespace internal {
namespace {

namespace json = boost::json;
using base::Result;

// Turns the service's JSON into structs and checks the release manifest's Ed25519 signature.
// VerifyManifest runs the whole path: DecodeSignedManifest cuts the manifest member out of the raw
// text as a byte range, the keys are tried on those bytes, and after a match DecodeManifest reads
// the same bytes. That first step uses an event handler which tracks offsets, because a parsed
// tree would not keep the exact bytes that were signed. The other decoders parse to a tree and
// share eachField and the setters, which define how case, null and wrong types are treated. The
// cut-out manifest is a view into the caller's text, so that text must outlive it.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parser stores numbers as one of three kinds (signed, unsigned, double); the default branch
// folds them into one word for error messages.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    default: return "number";
  }
}

// Passing an error code makes malformed text come back as a failed Result instead of an exception.
Result<json::value> parseJSON(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Failf("{}", ec.message());
  return v;
}

// Assigns the members of obj to fields by case-folded key; the last matching
// member wins, as when each member in turn overwrites the field.
template <typename Fn>
Result<void> eachField(const json::object& obj, std::initializer_list<std::string_view> keys, Fn&& fn) {
  // Members are visited in document order, so {"version":"1","VERSION":"2"} ends with "2".
  for (const auto& member : obj) {
    const std::string_view key(member.key().data(), member.key().size());
    for (std::string_view want : keys) {
      if (equalFold(key, want)) {
        // fn receives the spelling from keys, not the document's, so callbacks can compare it with
        // == and need no case folding of their own.
        LW_CHECK(fn(want, member.value()));
        break;
      }
    }
  }
  return {};
}

Result<void> setString(std::string& field, std::string_view key, const json::value& v) {
  // Null counts as success and leaves the field untouched, so a value set by an earlier member of
  // the same folded name survives.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Failf("cannot decode {} {} as a string", kindName(v), key);
  field.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Accepts just what the parser stored as a signed 64-bit integer. 1.0 and 1e3 are parsed as
// doubles, and 9223372036854775808 as unsigned, so all three are refused rather than converted.
Result<void> setInt64(std::int64_t& field, std::string_view key, const json::value& v) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    field = v.get_int64();
    return {};
  }
  return base::Failf("cannot decode {} {} as a 64-bit integer", kindName(v), key);
}

// The name serves error messages only. A null entry yields an empty digest and size 0; the asset
// is then listed, but its download cannot pass the digest comparison in SelfUpdateWith.
Result<FileEntry> decodeFileEntry(const std::string& name, const json::value& v) {
  FileEntry entry;
  if (v.is_null()) return entry;
  if (!v.is_object()) return base::Failf("cannot decode {} files[{}] as an object", kindName(v), name);
  LW_CHECK(eachField(v.get_object(), {"sha256", "size"}, [&](std::string_view key, const json::value& m) {
    return key == "sha256" ? setString(entry.SHA256, "files[" + name + "].sha256", m)
                           : setInt64(entry.Size, "files[" + name + "].size", m);
  }));
  return entry;
}

// Records where the value of the top-level member `manifest` begins and
// ends, and the text of `signature`. `pos` is the offset of the byte whose
// processing raised each event that needs one (see DecodeSignedManifest).
class SignedManifestHandler {
 public:
  // basic_parser reads these four limits from its handler. -1 converts to the largest size_t,
  // which leaves the sizes unbounded here; callers must bound the text themselves.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // Must be set before each write_some call, since the callbacks read it while that call runs.
  std::size_t pos = 0;
  // The whole document, set before parsing starts: events carry decoded pieces without offsets, so
  // value boundaries are looked up here.
  std::string_view text;
  bool bad_top = false;  // the document is neither an object nor null
  // Names the wrong type found for signature. It is not cleared again, so a later, well-formed
  // signature member does not rescue the document.
  std::string signature_type_error;
  // Half-open range: manifest_end is one past the value's last byte.
  std::size_t manifest_begin = 0, manifest_end = 0;
  bool have_manifest = false;
  std::string signature;

  int depth() const { return depth_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return containerBegin(true); }
  bool on_object_end(std::size_t, json::error_code&) { return containerEnd(); }
  bool on_array_begin(json::error_code&) { return containerBegin(false); }
  bool on_array_end(std::size_t, json::error_code&) { return containerEnd(); }
  // Feeding single bytes makes the parser deliver a key in fragments; they collect in key_ until
  // on_key brings the remainder. Deeper keys are skipped, so a nested "signature" has no effect.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    member_ = equalFold(key_, "manifest") ? Member::kManifest
              : equalFold(key_, "signature") ? Member::kSignature
                                             : Member::kOther;
    key_.clear();
    // At this depth input arrives byte by byte, so pos is the key's closing quote, the anchor from
    // which valueBegin finds the value.
    key_end_ = pos;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1 && member_ == Member::kSignature) string_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 0) bad_top = true;
    if (depth_ != 1) return true;
    if (member_ == Member::kSignature) {
      string_.append(s.data(), s.size());
      // Replaces the text of any earlier signature member, so the last one wins.
      signature = std::move(string_);
    }
    // A moved-from string has no guaranteed content; clearing it gives the next signature an empty
    // start.
    string_.clear();
    valueEnd(pos + 1);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return number(); }
  bool on_double(double, json::string_view, json::error_code&) { return number(); }
  bool on_bool(bool, json::error_code&) { return literal("bool"); }
  // Null is not a type error for signature, and at the top level it does not set bad_top. A null
  // manifest is recorded as the four bytes "null", which DecodeManifest later turns into an empty
  // Manifest.
  bool on_null(json::error_code&) {
    if (depth_ == 1) valueEnd(pos + 1);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // kOther stands both for an unknown key and for no member being open.
  enum class Member { kOther, kManifest, kSignature };

  // The checks use the depth before the increment, because the container is itself a value of the
  // enclosing level.
  bool containerBegin(bool object) {
    if (depth_ == 0 && !object) bad_top = true;
    if (depth_ == 1) typeAtDepth1(object ? "object" : "array");
    ++depth_;
    return true;
  }
  bool containerEnd() {
    --depth_;
    // Back at depth 1, the closed container was a member's value. In {"manifest":{"a":1}} the
    // key's closing quote is at 10 and the inner close at 18, giving the range 12 to 19, seven
    // bytes.
    if (depth_ == 1) valueEnd(pos + 1);
    return true;
  }
  bool number() {
    if (depth_ == 0) bad_top = true;
    if (depth_ != 1) return true;
    typeAtDepth1("number");
    // A number is only known to be complete at the byte after it, so its end
    // is found in the text instead.
    std::size_t end = valueBegin();
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    valueEnd(end);
    return true;
  }
  bool literal(std::string_view type) {
    if (depth_ == 0) bad_top = true;
    if (depth_ != 1) return true;
    typeAtDepth1(type);
    valueEnd(pos + 1);
    return true;
  }
  void typeAtDepth1(std::string_view type) {
    // A manifest of the wrong type is not noted here; DecodeManifest rejects it after the
    // signature check.
    if (member_ == Member::kSignature) signature_type_error = std::string(type);
  }
  // The value of the current member starts at the first byte after the colon
  // that is not white space.
  std::size_t valueBegin() const {
    // The parser has already checked the syntax, so just white space and a single colon can stand
    // between the key and its value, and no value begins with a colon.
    std::size_t i = key_end_ + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == ':')) ++i;
    return i;
  }
  void valueEnd(std::size_t end) {
    // A repeated manifest overwrites the range, so the last one is the one verified and decoded.
    if (member_ == Member::kManifest) {
      manifest_begin = valueBegin();
      manifest_end = end;
      have_manifest = true;
    }
    member_ = Member::kOther;
  }

  int depth_ = 0;
  Member member_ = Member::kOther;
  std::size_t key_end_ = 0;
  std::string key_;
  std::string string_;
};

}  // namespace

Result<VersionInfo> DecodeVersionInfo(std::string_view text) {
  const json::value v = LW_TRY(parseJSON(text));
  VersionInfo info;
  if (v.is_null()) return info;
  if (!v.is_object()) return base::Failf("cannot decode {} as an object", kindName(v));
  LW_CHECK(eachField(v.get_object(), {"latest_version", "min_client_version", "download_url", "manifest_url"},
                     [&](std::string_view key, const json::value& m) {
                       // The final branch needs no comparison, since eachField passes on no key
                       // outside the list above.
                       std::string& field = key == "latest_version"       ? info.LatestVersion
                                            : key == "min_client_version" ? info.MinClientVersion
                                            : key == "download_url"       ? info.DownloadURL
                                                                          : info.ManifestURL;
                       return setString(field, key, m);
                     }));
  return info;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  const json::value v = LW_TRY(parseJSON(text));
  Manifest manifest;
  if (v.is_null()) return manifest;
  if (!v.is_object()) return base::Failf("cannot decode {} as an object", kindName(v));
  LW_CHECK(eachField(v.get_object(), {"version", "published_at", "files"},
                     [&](std::string_view key, const json::value& m) -> Result<void> {
                       if (key == "version") return setString(manifest.Version, key, m);
                       if (key == "published_at") return setString(manifest.PublishedAt, key, m);
                       if (m.is_null()) return {};
                       if (!m.is_object()) return base::Failf("cannot decode {} files as an object", kindName(m));
                       // Assigning into the existing map keeps entries of an
                       // earlier "files" member, as repeated members do.
                       for (const auto& file : m.get_object()) {
                         std::string name(file.key().data(), file.key().size());
                         FileEntry entry = LW_TRY(decodeFileEntry(name, file.value()));
                         // Moving the name is fine here because decoding, which needs it for
                         // messages, is finished. "files" with entry a and "Files" with entry b
                         // give a map of both; a repeated asset name takes the later entry.
                         manifest.Files[std::move(name)] = std::move(entry);
                       }
                       return {};
                     }));
  return manifest;
}

Result<SignedManifest> DecodeSignedManifest(std::string_view text) {
  json::parse_options opts;
  json::basic_parser<SignedManifestHandler> parser(opts);
  SignedManifestHandler& h = parser.handler();
  h.text = text;
  json::error_code ec;
  std::size_t i = 0;
  while (i < text.size() && !parser.done()) {
    // Offsets matter only for events at the top two levels. Deeper down, the
    // only such event is the close that returns to the top object's members,
    // and it can only come at a "}" or "]", so the text up to the next one
    // goes in as one piece whose last byte is the offset of that event.
    std::size_t len = 1;
    // With i at 40 and the next close at 57, len is 18 and pos 57. A brace inside a string also
    // ends a piece, which merely costs another call, as the parser keeps its state between calls.
    if (h.depth() >= 2) {
      const std::size_t close = text.find_first_of("}]", i);
      len = close == std::string_view::npos ? text.size() - i : close - i + 1;
    }
    h.pos = i + len - 1;
    parser.write_some(true, text.data() + i, len, ec);
    if (ec) return base::Failf("{}", ec.message());
    i += len;
  }
  h.pos = i;
  // Signals the end of input. An empty or cut-off document fails here, and a bare top-level number
  // is completed here, which sets bad_top.
  parser.write_some(false, nullptr, 0, ec);
  if (ec) return base::Failf("{}", ec.message());
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return base::Failf("extra data after the document");
  }
  if (h.bad_top) return base::Failf("cannot decode the document as an object");
  if (!h.signature_type_error.empty()) {
    return base::Failf("cannot decode {} signature as a string", h.signature_type_error);
  }
  SignedManifest out;
  // A view, not a copy: spacing and member order inside the manifest stay exactly as signed.
  if (h.have_manifest) out.Manifest = text.substr(h.manifest_begin, h.manifest_end - h.manifest_begin);
  out.Signature = std::move(h.signature);
  return out;
}

}  // namespace internal

base::Result<Manifest> VerifyManifest(std::string_view raw, const std::vector<Ed25519PublicKey>& keys) {
  // The library asks to be initialised before use; it is idempotent and
  // thread-safe, and picks the fastest implementations.
  if (sodium_init() < 0) return base::Failf("initialise libsodium failed");
  auto signed_manifest = internal::DecodeSignedManifest(raw);
  if (!signed_manifest) {
    return base::Fail(base::Wrapf(signed_manifest.error(), "decode signed manifest: {}", signed_manifest.error()));
  }
  const std::string_view manifest = signed_manifest->Manifest;
  // An absent manifest and a null or absent signature stop here; a null manifest has text and goes
  // on to the signature check.
  if (manifest.empty() || signed_manifest->Signature.empty()) {
    return base::Failf("signed manifest missing manifest or signature");
  }

  // This view points into signed_manifest, which must stay alive until the hex is decoded.
  const std::string_view sig_hex = internal::TrimSpace(signed_manifest->Signature);
  unsigned char sig[crypto_sign_BYTES];
  std::size_t sig_len = 0;
  const char* hex_end = nullptr;
  // Exactly 128 hex digits are required. Because hex_end is passed, sodium_hex2bin can return 0
  // after stopping early: a "g" at index 10 gives 5 bytes and success, so the length and end
  // position are checked too.
  if (sig_hex.size() != 2 * crypto_sign_BYTES ||
      sodium_hex2bin(sig, sizeof sig, sig_hex.data(), sig_hex.size(), nullptr, &sig_len, &hex_end) != 0 ||
      sig_len != crypto_sign_BYTES || hex_end != sig_hex.data() + sig_hex.size()) {
    return base::Failf("invalid Ed25519 signature encoding");
  }

  bool verified = false;
  for (const Ed25519PublicKey& key : keys) {
    // The verify call takes no key length and reads 32 bytes, so a shorter key would be read past
    // its end. With no usable key the loop leaves verified false.
    if (key.size() != crypto_sign_PUBLICKEYBYTES) continue;
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                    key.data()) == 0) {
      verified = true;
      break;
    }
  }
  if (!verified) return base::Failf("manifest Ed25519 signature verification failed");

  auto decoded = internal::DecodeManifest(manifest);
  if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "decode manifest payload: {}", decoded.error()));
  // A signed payload of {} or null decodes without error, so emptiness is refused here; callers
  // can rely on a version and at least one file.
  if (decoded->Version.empty() || decoded->Files.empty()) return base::Failf("manifest missing version or files");
  return decoded;
}

}  // namespace lapwright::updater
