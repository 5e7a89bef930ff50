#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "jobsrun/jobsrun.h"
#include "story/identity.h"

namespace lapwright::jobsrun {

const base::Error ErrPromptContainsPII = base::Error::Sentinel("refusing to submit LLM prompt containing PII");

namespace {

using base::JsonWriter;

// Lines joined by a single line feed, without a final one.
constexpr std::string_view kPrompt =
    "You are an expert motorsport race engineer.\n"
    "Read context.json and write concise, vivid, technically grounded summaries.\n"
    "STRICT PRIVACY RULE: Refer to drivers ONLY by their exact placeholder tokens ({{SELF}}, {{RIVAL_1}}, "
    "etc.).\n"
    "Return STRICT JSON matching: {\"moments\": {\"mom_01\": \"...\"}, \"corners\": {\"<corner name>\": "
    "\"...\"}} with no HTML or markdown.";

// Model replies are free text, so blanks are trimmed the way Unicode defines
// them, not only ASCII ones.
std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

// What the user can change when a context field holds an identity.
std::string_view HintFor(std::string_view field) {
  auto has = [field](std::string_view part) { return field.find(part) != std::string_view::npos; };
  if (field == "track_name" || field == "car_name") return "it is the telemetry's own; correct it in the telemetry file";
  if (has("].car_num") || has("].car_class")) return "it is the telemetry's own; correct it in the telemetry file";
  if (has("].draft_summary")) return "change the moment's narrative";
  return "change that text";
}

// Scans, in the document's order, every text that goes into context.json,
// as the public story's scan does: the program's own wording is passed over,
// outside text is read whole. The numbers are the program's own.
base::Result<void> scanContext(const story::IdentityMatcher& matcher, const story::Story& s) {
  auto check = [&](const std::string& field, std::string_view value) -> base::Result<void> {
    const story::IdentityMatcher::Finding f = matcher.ScanField(value, s.Own);
    if (!f) return {};
    const char* kinds = f.email && f.identity != nullptr ? "email_address,forbidden_value"
                        : f.email                        ? "email_address"
                                                         : "forbidden_value";
    return base::Fail(base::Wrapf(ErrPromptContainsPII, "{} in context.json ({}): {} holds {} (not shown here); {}",
                                  ErrPromptContainsPII, kinds, field, story::DescribeFinding(f), HintFor(field)));
  };
  LW_CHECK(check("track_name", s.session.track_name));
  LW_CHECK(check("car_name", s.session.car_name));
  LW_CHECK(check("archetype", s.session.archetype));
  if (s.actors) {
    std::size_t i = 0;
    for (const auto& [token, actor] : *s.actors) {
      if (!story::IsIdentityToken(token)) LW_CHECK(check(fmt::format("actors[{}].token", i), token));
      LW_CHECK(check(fmt::format("actors[{}].car_num", i), actor.car_num));
      LW_CHECK(check(fmt::format("actors[{}].car_class", i), actor.car_class));
      ++i;
    }
  }
  if (s.moments) {
    for (std::size_t i = 0; i < s.moments->size(); ++i) {
      const story::Moment& m = (*s.moments)[i];
      LW_CHECK(check(fmt::format("moments[{}].id", i), m.id));
      if (!story::IsValidMomentKind(m.kind)) LW_CHECK(check(fmt::format("moments[{}].kind", i), m.kind));
      LW_CHECK(check(fmt::format("moments[{}].title", i), m.title));
      LW_CHECK(check(fmt::format("moments[{}].draft_summary", i), m.ai_breakdown));
    }
  }
  if (s.corner_autopsies) {
    for (std::size_t i = 0; i < s.corner_autopsies->size(); ++i) {
      LW_CHECK(check(fmt::format("corners[{}].corner", i), (*s.corner_autopsies)[i].corner));
    }
  }
  return {};
}

// Only what the model needs to write about the race: tokens, car numbers and
// classes, never labels, colours, member IDs or raw names.
base::Result<std::string> encodeContext(const story::Story& s) {
  JsonWriter w(base::JsonStyle::kIndented);
  w.BeginObject();
  w.Key("track_name");
  w.String(s.session.track_name);
  w.Key("car_name");
  w.String(s.session.car_name);
  w.Key("laps");
  w.Int(s.session.laps);
  w.Key("start_pos");
  w.Int(s.session.start_pos);
  w.Key("finish_pos");
  w.Int(s.session.finish_pos);
  w.Key("archetype");
  w.String(s.session.archetype);
  w.Key("has_pedal_channels");
  w.Bool(s.session.has_pedal_channels);

  w.Key("actors");
  w.BeginArray();
  if (s.actors) {
    for (const auto& [token, actor] : *s.actors) {
      w.BeginObject();
      w.Key("token");
      w.String(token);
      w.Key("car_num");
      w.String(actor.car_num);
      if (!actor.car_class.empty()) {
        w.Key("car_class");
        w.String(actor.car_class);
      }
      w.EndObject();
    }
  }
  w.EndArray();

  w.Key("moments");
  w.BeginArray();
  if (s.moments) {
    for (const story::Moment& m : *s.moments) {
      w.BeginObject();
      w.Key("id");
      w.String(m.id);
      w.Key("kind");
      w.String(m.kind);
      w.Key("lap");
      w.Int(m.lap);
      w.Key("session_time_s");
      w.Double(m.session_time_s);
      w.Key("dist_pct");
      w.Double(m.dist_pct);
      w.Key("title");
      w.String(m.title);
      w.Key("telemetry");
      story::WriteMomentTelemetry(w, m.telemetry);
      w.Key("draft_summary");
      w.String(m.ai_breakdown);
      w.EndObject();
    }
  }
  w.EndArray();

  w.Key("corners");
  w.BeginArray();
  if (s.corner_autopsies) {
    for (const story::CornerAutopsy& c : *s.corner_autopsies) {
      w.BeginObject();
      w.Key("corner");
      w.String(c.corner);
      w.Key("total_loss_s");
      w.Double(c.total_loss_s);
      w.Key("avg_loss_per_lap_s");
      w.Double(c.avg_loss_per_lap_s);
      w.Key("lap_count");
      w.Int(c.lap_count);
      w.Key("brake_point_delta_m");
      w.Double(c.brake_point_delta_m);
      w.Key("throttle_pickup_delta_s");
      w.Double(c.throttle_pickup_delta_s);
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

using TextMap = std::map<std::string, std::string, std::less<>>;

// Merges the members of one reply object into out; null stands for "no
// text" (as an absent entry), anything else but a string is refused.
base::Result<void> readTextMap(const boost::json::value& v, std::string_view field, TextMap& out) {
  if (v.is_null()) return {};
  const boost::json::object* obj = LW_TRY(base::AsObject(v, field));
  for (const auto& member : *obj) {
    if (member.value().is_null()) {
      out[std::string(member.key())] = "";
      continue;
    }
    out[std::string(member.key())] =
        LW_TRY(base::AsString(member.value(), base::FieldPath(field, member.key())));
  }
  return {};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Reply {
  TextMap moments;
  TextMap corners;
};

base::Result<Reply> parseReply(std::string_view text) {
  const boost::json::value doc = LW_TRY(base::ParseJson(text));
  Reply reply;
  if (doc.is_null()) return reply;
  const boost::json::object* obj = LW_TRY(base::AsObject(doc, "response"));
  // Every member whose name matches without regard to case contributes, in
  // document order, so a later duplicate overrides single entries only.
  for (const auto& member : *obj) {
    if (EqualFoldASCII(member.key(), "moments")) {
      LW_CHECK(readTextMap(member.value(), "moments", reply.moments));
    } else if (EqualFoldASCII(member.key(), "corners")) {
      LW_CHECK(readTextMap(member.value(), "corners", reply.corners));
    }
  }
  return reply;
}

// The new text for `key`, or nothing when the reply has none or only blanks.
const std::string* replacement(const TextMap& texts, const std::string& key, std::string& scratch) {
  const auto it = texts.find(key);
  if (it == texts.end()) return nullptr;
  const std::string_view trimmed = TrimSpace(it->second);
  if (trimmed.empty()) return nullptr;
  scratch.assign(trimmed);
  return &scratch;
}

}  // namespace

namespace internal {

std::string stripMarkdownFence(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with("```")) {
    const std::size_t nl = s.find('\n');
    s = nl == std::string_view::npos ? s : s.substr(nl + 1);
    if (s.ends_with("```")) s.remove_suffix(3);
  }
  return std::string(TrimSpace(s));
}

}  // namespace internal

base::Result<TokenizedPayload> BuildTokenizedPayload(const story::Story* s, const story::IdentityMap* ids) {
  if (s == nullptr) return base::Failf("story is nil");
  auto context = encodeContext(*s);
  if (!context) return base::Fail(base::Wrapf(context.error(), "marshal tokenized context: {}", context.error()));

  // The prompt is the program's fixed text: nothing in it came from outside,
  // so no word of it is a leak (a driver named "Strict" or "Race Engineer"
  // must not stop every summary). What goes into the context document is
  // scanned field by field, which also spares the scan the JSON escapes.
  const story::IdentityMatcher matcher(story::SessionIdentities(*s, ids, {}), story::SessionWords(*s));
  LW_CHECK(scanContext(matcher, *s));
  return TokenizedPayload{std::string(kPrompt), std::move(*context)};
}

base::Result<void> SummarizeStory(const base::Context& ctx, Runner* runner, story::Story* s,
                                  const story::IdentityMap* ids) {
  if (runner == nullptr) return base::Failf("jobs runner is nil");
  TokenizedPayload payload = LW_TRY(BuildTokenizedPayload(s, ids));

  SubmitRequest req;
  req.Agent = kAgentName;
  req.Codebase = kCodebaseName;
  req.Prompt = std::move(payload.Prompt);
  req.ContextJSON = std::move(payload.ContextJSON);
  const SubmitResult result = LW_TRY(runner->RunPrompt(ctx, req));

  auto reply = parseReply(internal::stripMarkdownFence(result.ResponseMD));
  if (!reply) return base::Fail(base::Wrapf(reply.error(), "parse llm response json: {}", reply.error()));

  // Nothing below can fail, so the story is either untouched or fully merged.
  std::string scratch;
  if (s->moments) {
    for (story::Moment& m : *s->moments) {
      if (const std::string* text = replacement(reply->moments, m.id, scratch)) m.ai_breakdown = *text;
    }
  }
  if (s->corner_autopsies) {
    for (story::CornerAutopsy& c : *s->corner_autopsies) {
      if (const std::string* text = replacement(reply->corners, c.corner, scratch)) c.ai_coaching = *text;
    }
  }
  s->privacy.tokenized_narratives = true;
  return {};
}

}  // namespace lapwright::jobsrun
