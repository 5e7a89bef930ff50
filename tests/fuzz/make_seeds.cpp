// Writes the seed corpus of every fuzz target into tests/fuzz/corpus/ from
// the tests' own builders: the .ktb writer, the capture writer, the race
// generator, the sample stories and the demo analysis. Run it after a
// format changes:  build/fuzz/fuzz/fuzz_make_seeds tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/capture_json.h"
#include "common/ktb_writer.h"
#include "common/race_gen.h"
#include "detect/detect.h"
#include "fuzz_keys.h"
#include "story/privacy.h"
#include "story/story.h"
#include "story/sample_story.h"

using namespace lapwright;
namespace fs = std::filesystem;

namespace {

// The corpus directory from the command line. main sets it once before any seed maker runs,
// because Put builds every path from it.
fs::path g_root;
// Seeds that could not be made or written. A failure is counted and the run goes on, so one bad
// builder does not hold back the other targets' seeds; main turns the count into the exit status.
int g_failures = 0;

// Writes one seed as root/target/name, making the folders as needed and replacing a file of the
// same name. Files under other names stay, so a renamed seed leaves its old file in the corpus. A
// folder that cannot be made throws and ends the run, while a failed write is only counted.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  // Binary mode keeps the bytes exact: seeds hold NUL bytes, CRLF pairs and binary records that
  // newline translation would change.
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both open and
  // write.
  if (!out) {
    std::fprintf(stderr, "write %s/%s failed\n", target.c_str(), name.c_str());
    ++g_failures;
  }
}

// Session info with three cars, the player being car 1. Values come bare, in double quotes and in
// single quotes with a colon inside ('Kim: Rival'), and the pace-car flag appears as 1, as false
// and left out, so one text reaches many branches of the line reader. With crlf the same text gets
// Windows line ends.
std::string SessionInfoText(bool crlf) {
  std::string s =
      "---\n"
      "WeekendInfo:\n"
      " TrackName: watkins glen\n"
      " TrackDisplayName: \"Watkins Glen International\"\n"
      " SubSessionID: 98765\n"
      " SessionID: 4321\n"
      "DriverInfo:\n"
      " DriverCarIdx: 1\n"
      " Drivers:\n"
      " - CarIdx: 0\n"
      "   UserName: Pace Car\n"
      "   CarIsPaceCar: 1\n"
      "   CarNumber: \"0\"\n"
      " - CarIdx: 1\n"
      "   UserName: Jo Driver\n"
      "   UserID: 123456\n"
      "   CarNumber: \"12\"\n"
      "   CarScreenName: GT3 Car\n"
      "   CarClassShortName: GT3\n"
      " - CarIdx: 2\n"
      "   UserName: 'Kim: Rival'\n"
      "   UserID: 555001\n"
      "   CarNumber: 7\n"
      "   CarIsPaceCar: false\n"
      "# a comment\n"
      "SplitTimeInfo:\n"
      " Sectors:\n"
      " - SectorNum: 0\n"
      "   SectorStartPct: 0.000000\n"
      " - SectorNum: 1\n"
      "   SectorStartPct: 0.333\n"
      "...\n";
  if (!crlf) return s;
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Builds a four-record recording around the given session text, so callers can vary the text and
// keep the telemetry fixed. SteeringWheelAngle, YawRate, OnPitRoad and PlayerCarMyIncidentCount
// are declared but not set, so they keep what NewRecord put there.
testdata::KtbWriter SmallKtb(const std::string& session_info) {
  testdata::KtbWriter w;
  w.session_start_date = 1719258336;
  w.AddVar("SessionTime", testdata::kKtbDouble);
  w.AddVar("Lap", testdata::kKtbInt);
  w.AddVar("LapDistPct", testdata::kKtbFloat);
  w.AddVar("Speed", testdata::kKtbFloat);
  w.AddVar("Throttle", testdata::kKtbFloat);
  w.AddVar("Brake", testdata::kKtbFloat);
  w.AddVar("SteeringWheelAngle", testdata::kKtbFloat);
  w.AddVar("YawRate", testdata::kKtbFloat);
  w.AddVar("Lat", testdata::kKtbDouble);
  w.AddVar("Lon", testdata::kKtbDouble);
  w.AddVar("OnPitRoad", testdata::kKtbBool);
  w.AddVar("PlayerTrackSurface", testdata::kKtbInt);
  w.AddVar("PlayerCarMyIncidentCount", testdata::kKtbBitField);
  w.AddVar("PlayerCarPosition", testdata::kKtbInt);
  w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, 3);
  w.AddVar("CarIdxPosition", testdata::kKtbInt, 3);
  w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, 3);
  w.AddVar("CarIdxEstTime", testdata::kKtbFloat, 3);
  w.AddVar("CarIdxLap", testdata::kKtbInt, 3);
  w.SetSessionInfo(session_info);
  // Records are a sixtieth of a second apart: k = 0 to 3 gives times 10 to 10.05, lap fractions
  // 0.250 to 0.253 and speeds 50 to 53.
  for (int k = 0; k < 4; ++k) {
    auto rec = w.NewRecord();
    w.Set(rec, "SessionTime", 10 + k / 60.0);
    w.Set(rec, "Lap", 2);
    w.Set(rec, "LapDistPct", 0.25 + 0.001 * k);
    w.Set(rec, "Speed", 50 + k);
    w.Set(rec, "Throttle", 1);
    w.Set(rec, "Brake", 0);
    w.Set(rec, "Lat", 42.33);
    w.Set(rec, "Lon", -76.92);
    w.Set(rec, "PlayerTrackSurface", 3);
    w.Set(rec, "PlayerCarPosition", 2);
    // The array variables have three entries, one for each car. Car 0, the pace car in
    // SessionInfoText, gets position 0 and surface 2; cars 1 and 2 get positions 1 and 2 on
    // surface 3. Raising this bound means raising the count given to each CarIdx AddVar above.
    for (int car = 0; car < 3; ++car) {
      w.Set(rec, w.Find("CarIdxLapDistPct"), car, 0.2 + 0.02 * car);
      w.Set(rec, w.Find("CarIdxPosition"), car, car == 0 ? 0 : car);
      w.Set(rec, w.Find("CarIdxTrackSurface"), car, car == 0 ? 2 : 3);
      w.Set(rec, w.Find("CarIdxEstTime"), car, 20 + car);
      w.Set(rec, w.Find("CarIdxLap"), car, 2);
    }
    w.AddRecord(rec);
  }
  return w;
}

// Session-info integers at and past the edges of their types, where
// arithmetic on them (sector labels, car indices) can overflow.
const char* const kIntegerEdgesYAML =
    "WeekendInfo:\n"
    " SubSessionID: 9223372036854775807\n"
    "DriverInfo:\n"
    " DriverCarIdx: 2147483647\n"
    " Drivers:\n"
    " - CarIdx: 2147483647\n"
    "   UserID: -9223372036854775808\n"
    " - CarIdx: -2147483648\n"
    "   UserID: 9223372036854775808\n"
    " - CarIdx: 255\n"
    " - CarIdx: 256\n"
    "SplitTimeInfo:\n"
    " Sectors:\n"
    " - SectorNum: 2147483647\n"
    "   SectorStartPct: 1e308\n"
    " - SectorNum: -2147483648\n"
    "   SectorStartPct: -0\n"
    " - SectorNum: 2147483648\n";

// Most of these seeds start from the same small recording and change one thing, so the fuzzer
// begins close to both accepted and damaged files. They carry no mode byte, since the target reads
// the whole input as the file.
void KtbSeeds() {
  Put("fuzz_ktb", "integer_edges.ktb", SmallKtb(kIntegerEdgesYAML).Build());
  Put("fuzz_ktb", "small.ktb", SmallKtb(SessionInfoText(false)).Build());
  // Seven NUL bytes after the text make the session block end in padding rather than in a line
  // end.
  Put("fuzz_ktb", "small_crlf_padded.ktb", SmallKtb(SessionInfoText(true) + std::string(7, '\0')).Build());
  Put("fuzz_ktb", "no_session_info.ktb", SmallKtb("").Build());
  std::string partial = SmallKtb(SessionInfoText(false)).Build();
  // Ten bytes is less than one record, whose SessionTime, Lat and Lon doubles alone take 24.
  partial.resize(partial.size() - 10);
  Put("fuzz_ktb", "partial_record.ktb", partial);
  std::string capped = SmallKtb(SessionInfoText(false)).Build();
  // Patches the finished bytes, so the header announces two records although four were added.
  testdata::PutI32(capped, testdata::kKtbOffSessionRecordCount, 2);
  Put("fuzz_ktb", "record_count_2.ktb", capped);
  // No variables, session text or records: the smallest file the writer gives.
  testdata::KtbWriter empty;
  Put("fuzz_ktb", "header_only.ktb", empty.Build());
}

void YamlSeeds() {
  Put("fuzz_session_yaml", "session.yaml", SessionInfoText(false));
  Put("fuzz_session_yaml", "session_crlf.yaml", SessionInfoText(true));
  // The Drivers key is indented deeper than DriverCarIdx beside it, and its list items sit further
  // left than the key itself.
  Put("fuzz_session_yaml", "deep_drivers_key.yaml",
      "DriverInfo:\n DriverCarIdx: 0\n   Drivers:\n - CarIdx: 3\n   UserName: x\n");
  Put("fuzz_session_yaml", "integer_edges.yaml", kIntegerEdgesYAML);
  // A lone opening quote, an empty quoted value and a value with further colons, for the unquoting
  // and key splitting that the target also calls directly.
  Put("fuzz_session_yaml", "quotes.yaml", "WeekendInfo:\n TrackName: '\n TrackDisplayName: \"\"\n SessionID: a:b:c\n");
}

void CaptureSeeds() {
  // The JSON target takes one mode byte first (read size and size hint).
  testdata::RaceParams p;
  // 0.05 minutes is 3 seconds, so at 4 ticks a second the race has about a dozen frames and stays
  // cheap to mutate.
  p.minutes = 0.05;
  p.cars = 3;
  p.tick_rate = 4;
  p.seed = 3;
  const auto race = testdata::GenerateRace(p);
  std::string json;
  if (!testdata::WriteCaptureJSON(race, &json)) {
    std::fprintf(stderr, "capture write failed\n");
    ++g_failures;
    return;
  }
  // 0x9f has the top bit set, so the reader tells its size, and low bits of 31, so the input is
  // read whole. Bit 0x40 is clear, so the parallel read is skipped.
  Put("fuzz_telemetry_json", "race_whole.json", std::string(1, '\x9f') + json);
  // 0x02 gives reads of 2 + 1 = 3 bytes and no size hint, which splits numbers and keys across
  // reads.
  Put("fuzz_telemetry_json", "race_chunk3.json", std::string(1, '\x02') + json);
  // 0x10 reads the input whole without a size hint. The text mixes an odd key spelling, nulls, a
  // zero tick rate, an unknown nested member and words after the closing brace.
  Put("fuzz_telemetry_json", "minimal.json",
      std::string(1, '\x10') +
          "{\"Track_Name\":\"T\",\"tick_rate\":0,\"start_time\":\"2026-12-20T19:30:00.25+01:00\","
          "\"player_car_idx\":-1,\"drivers\":null,\"frames\":[{\"session_time_s\":1.5,\"lap\":1,"
          "\"throttle\":null,\"brake\":0.5,\"cars\":[{\"car_idx\":2,\"est_time_s\":1e-3}]}],"
          "\"unknown\":{\"a\":[1,2,{\"b\":null}]}} trailing");
  // Integers at and past the 32-bit edge and at the 64-bit edge, and one
  // past it (refused).
  Put("fuzz_telemetry_json", "int64_edges.json",
      std::string(1, '\x10') +
          "{\"tick_rate\":2147483648,\"player_car_idx\":-9223372036854775808,\"subsession_id\":"
          "9223372036854775807,\"drivers\":[{\"car_idx\":9223372036854775807,\"member_id\":-2147483649}],"
          "\"sectors\":[{\"num\":9223372036854775807,\"start_pct\":0}],\"frames\":[{\"lap\":2147483648,"
          "\"player_car_my_incident_count\":9223372036854775807,\"player_car_position\":-9223372036854775808,"
          "\"player_track_surface\":-2147483649,\"cars\":[{\"car_idx\":9223372036854775807,\"lap\":"
          "-9223372036854775808,\"position\":2147483648,\"track_surface\":9223372036854775807}]},"
          "{\"lap\":9223372036854775808}]}");
}

void AnalyzeSeeds() {
  // Long enough for laps, positions, pit stops and corners to be found.
  testdata::RaceParams p;
  // 3.5 minutes at one tick a second gives about 210 frames, long in race time but small in bytes.
  p.minutes = 3.5;
  p.cars = 2;
  p.tick_rate = 1;
  p.seed = 11;
  std::string json;
  if (!testdata::WriteCaptureJSON(testdata::GenerateRace(p), &json)) {
    ++g_failures;
    return;
  }
  // The analyze target skips this byte as capture text but takes its low bit as VideoUIHidden, so
  // 1 turns that option on.
  Put("fuzz_analyze", "race_3min.json", std::string(1, '\1') + json);

  // The same race with every integer field at a 64-bit edge on every other
  // frame: laps, places, incident counts and car indices that meet ordinary
  // ones in every difference the analysis takes.
  auto wide = testdata::GenerateRace(p);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < wide.Frames.size(); i += 2) {
    telemetry::Frame& f = wide.Frames[i];
    // Frames 0, 4, 8 get the maximum and frames 2, 6, 10 the minimum; odd frames keep their
    // generated values.
    const std::int64_t v = i % 4 == 0 ? kMax : kMin;
    f.Lap = v;
    f.PlayerCarPosition = v;
    f.PlayerCarMyIncidentCount = v;
    // Every eighth frame gets 2^31 instead, one past the largest 32-bit value, so narrowing is
    // tried as well as 64-bit overflow.
    f.PlayerTrackSurface = i % 8 == 0 ? std::int64_t{1} << 31 : v;
    for (std::uint32_t k = 0; k < f.CarsCount; ++k) {
      telemetry::CarSample& c = wide.CarPool[f.CarsBegin + k];
      // The opposite edge to the focal car's lap, so the difference between the two laps does not
      // fit in 64 bits.
      c.Lap = v == kMax ? kMin : kMax;
      c.Position = v;
      c.TrackSurface = v;
      // Only the first sample takes the extreme index; the last driver gets the same one below, so
      // the sample still has a matching driver entry.
      if (k == 0) c.CarIdx = kMax;
    }
  }
  for (auto& sector : wide.Sectors) sector.Num = kMax;
  if (!wide.Drivers.empty()) wide.Drivers.back().CarIdx = kMax;
  // The string still holds the first capture; emptying it keeps that text out of the second seed.
  json.clear();
  if (!testdata::WriteCaptureJSON(wide, &json)) {
    ++g_failures;
    return;
  }
  Put("fuzz_analyze", "race_int64_edges.json", std::string(1, '\1') + json);
}

// Gives the story target three kinds of document: the private sample, its public form, and a story
// from a real analysis cut down to a small size.
void StorySeeds() {
  const story::Story sample = story::testing::SampleStory();
  if (auto text = story::MarshalStory(sample, story::JsonForm::kFile)) {
    Put("fuzz_story", "sample_private.json", *text);
  } else {
    ++g_failures;
  }
  story::PublicOptions opts;
  opts.PublicSlug = "sample";
  if (auto pub = story::BuildPublicStory(sample, opts)) {
    if (auto text = story::MarshalStory(*pub, story::JsonForm::kPage)) Put("fuzz_story", "sample_public.json", *text);
  } else {
    std::fprintf(stderr, "public sample: %s\n", pub.error().message().c_str());
    ++g_failures;
  }
  testdata::RaceParams p;
  p.minutes = 6;
  p.cars = 4;
  p.tick_rate = 10;
  p.seed = 5;
  detect::Options o;
  o.StoryID = "seed_story";
  o.MaxMoments = 2;
  if (auto res = detect::Analyze(testdata::GenerateRace(p), o)) {
    // Each cut below tests that the list is present and too long first, because resize on a
    // shorter list would add default entries: a path of two points resized to 3 would gain an
    // invented one.
    auto s = res->Story;
    // Keep the seed small: a few outline points, one moment, one autopsy.
    if (s.track_spline.points && s.track_spline.points->size() > 8) s.track_spline.points->resize(8);
    if (s.moments && s.moments->size() > 1) s.moments->resize(1);
    if (s.moments) {
      // Runs after the list is cut, so only the moment that is kept has its path trimmed.
      for (auto& m : *s.moments) {
        if (m.path_window.frames && m.path_window.frames->size() > 3) m.path_window.frames->resize(3);
      }
    }
    if (s.corner_autopsies && s.corner_autopsies->size() > 1) s.corner_autopsies->resize(1);
    if (s.corner_autopsies) {
      for (auto& c : *s.corner_autopsies) {
        if (c.ghost_paths.best && c.ghost_paths.best->size() > 3) c.ghost_paths.best->resize(3);
        if (c.ghost_paths.typical && c.ghost_paths.typical->size() > 3) c.ghost_paths.typical->resize(3);
      }
    }
    if (s.tension && s.tension->size() > 4) s.tension->resize(4);
    if (auto text = story::MarshalStory(s, story::JsonForm::kFile)) Put("fuzz_story", "analyzed.json", *text);
  } else {
    std::fprintf(stderr, "analyze seed race: %s\n", res.error().message().c_str());
    ++g_failures;
  }
}

void ManifestSeeds() {
  // The signature covers these exact bytes, spaces and newlines included, so the signed document
  // has to embed the same string that was passed to FuzzSignHex.
  const std::string payload =
      "{\n  \"version\": \"0.2.0\",\n  \"published_at\": \"2027-01-05T10:00:00Z\",\n  \"files\": {\n"
      "    \"lapwright-linux-amd64\": {\"sha256\": \"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\","
      " \"size\": 4},\n    \"lapwright-windows-amd64.exe\": {\"sha256\": \"00\", \"size\": -1}\n  }\n}";
  // Mode 0: whole documents, one signed with the fuzz key.
  Put("fuzz_manifest", "signed.json",
      std::string(1, '\0') + "{\"manifest\": " + payload + ",\n \"signature\": \"" + fuzz::FuzzSignHex(payload) +
          "\\n\"}\n");
  // 128 hex digits is the length of a 64-byte Ed25519 signature, so the value has the right shape
  // but was not made with the fuzz key.
  Put("fuzz_manifest", "bad_signature.json",
      std::string(1, '\0') + "{\"Signature\":\"" + std::string(128, 'A') + "\",\"MANIFEST\":{\"version\":\"1\"}}");
  // Mode 1: version replies.
  Put("fuzz_manifest", "version.json",
      std::string(1, '\1') +
          "{\"latest_version\":\"0.2.0\",\"min_client_version\":\"0.1.0\",\"download_url\":\"https://x/d\","
          "\"manifest_url\":null}");
  // Other modes: payloads the target signs itself.
  Put("fuzz_manifest", "payload.json", std::string(1, '\2') + payload);
  // 0x6d is 64 + 32 + 8 + 4 + 1: key "Manifest", spaced colons, an escaped newline ending the
  // signature, the signature before the payload, and a final newline.
  Put("fuzz_manifest", "payload_signature_first.json", std::string(1, '\x6d') + payload);
  // 0x13 is 16 + 3: key "mAnIfEsT" after a decoy member that holds its own "manifest" and
  // "signature". The target expects an accepted manifest to have files, so this empty list has to
  // be refused.
  Put("fuzz_manifest", "payload_no_files.json", std::string(1, '\x13') + "{\"version\":\"1.0.0\",\"files\":{}}");
}

void FlagSeeds() {
  // Joins words as the target's SplitWords parts them. No NUL follows the last word, since that
  // would add an empty one: "a", NUL, "b", NUL splits into three words.
  auto words = [](std::vector<std::string> ws) {
    std::string out;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      if (i) out += '\0';
      out += ws[i];
    }
    return out;
  };
  Put("fuzz_flags", "joined.txt", words({"--out=dir", "-public-preview", "--max-moments", "7", "rest", "-x"}));
  // An explicit false for a boolean, the lowest 64-bit integer, a number with an exponent, and a
  // flag-like word after "--".
  Put("fuzz_flags", "bool_value.txt", words({"-public-preview=false", "--subsession-id=-9223372036854775808",
                                             "--step", "1e-3", "--", "--out"}));
  // Three dashes, a number too large for a 32-bit int, and a flag the target does not declare.
  Put("fuzz_flags", "bad.txt", words({"---out", "x", "-max-moments=99999999999", "-h"}));
}

void StudioSeeds() {
  // Mode byte: 0 analyze (JSON), 1 export (JSON), 2 analyze (multipart).
  const std::string race = "/tmp/lapwright-fuzz-studio/race.json";
  // The path must match the capture that the studio target writes at its start, or the request
  // ends in a load error. The blanks around it are part of the test. The mode byte is built with
  // std::string(1, '\0') because a "\0" literal would append nothing.
  Put("fuzz_studio", "analyze_path.json",
      std::string(1, '\0') + "{\"file_path\":\" " + race + " \",\"video_ui_hidden\":true,\"driver_name\":\"Jo\","
                              "\"car_num\":\"#9\",\"subsession_id\":42}");
  Put("fuzz_studio", "analyze_visible.json",
      std::string(1, '\0') + "{\"FILE_PATH\":\"" + race + "\",\"allow_visible_ui\":true,\"summarize\":false}");
  Put("fuzz_studio", "analyze_missing.json", std::string(1, '\0') + "{\"file_path\":\"/nonexistent/x.ktb\"}");
  Put("fuzz_studio", "export.json", std::string(1, '\1') + "{\"public_only\":true,\"subdir\":\"bundle-1.a_b\"}");
  // The mode byte alone, so the export request has an empty body.
  Put("fuzz_studio", "export_empty.json", std::string(1, '\1'));
  testdata::RaceParams p;
  p.minutes = 0.05;
  p.cars = 2;
  p.tick_rate = 4;
  std::string capture;
  if (!testdata::WriteCaptureJSON(testdata::GenerateRace(p), &capture)) ++g_failures;
  // The boundary has to be the B0undary named in the target's content type. The field values are
  // deliberately untidy: a file name with a Windows path, "on" between blanks, and 12a where a
  // number belongs.
  const std::string form =
      "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\x\\Session.JSON\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + capture +
      "\r\n--B0undary\r\nContent-Disposition: form-data; name=\"video_ui_hidden\"\r\n\r\n on \r\n"
      "--B0undary\r\nContent-Disposition: form-data; name=\"subsession_id\"\r\n\r\n12a\r\n--B0undary--\r\n";
  Put("fuzz_studio", "upload.txt", std::string(1, '\2') + form);
  // Raw recording bytes, NULs included, inside a multipart body; the target sends the body as a
  // sized string, so they arrive whole.
  Put("fuzz_studio", "upload_ktb.txt",
      std::string(1, '\2') + "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.ktb\"\r\n\r\n" +
          SmallKtb(SessionInfoText(false)).Build() + "\r\n--B0undary--\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
    return 2;
  }
  g_root = argv[1];
  KtbSeeds();
  YamlSeeds();
  CaptureSeeds();
  AnalyzeSeeds();
  StorySeeds();
  ManifestSeeds();
  FlagSeeds();
  StudioSeeds();
  // The count is reduced to 1 because many systems keep only the low eight bits of an exit status,
  // where 256 failures would read as success. Wrong usage returns 2, so a script can tell the two
  // apart.
  return g_failures == 0 ? 0 : 1;
}
