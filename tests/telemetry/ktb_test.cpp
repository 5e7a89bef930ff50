/*
 * Builds small recordings in memory with KtbWriter, damages or trims chosen bytes, and compares
 * what ParseKTB returns with values or error texts worked out in the test. Parse wraps the bytes
 * in a MemReader and also requires that no read reaches past the end; tests that inject faults,
 * shorten reads or count them hold a MemReader themselves. MakeWriter fixes the channel layout,
 * AddRecords fills records from their index, and GoodFile joins the two, so assertions can
 * recompute what a frame must hold. A few tests call the channel converters directly or load
 * recordings from disk.
 */
#include "telemetry/ktb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/ktb_writer.h"
#include "common/shared_fixtures.h"

namespace lapwright::telemetry {
namespace {

using testdata::KtbRecord;
using testdata::KtbWriter;
using testdata::PutI32;

constexpr std::size_t kVarBase = 144;  // the writer puts the table right after the header
// Offset of descriptor i. Header and descriptor are both 144 bytes, so descriptor 4 starts at 144
// + 4 * 144 = 720. Within a descriptor the tests patch the type at +0, the offset at +4, the count
// at +8 and the 32-byte name at +16.
std::size_t VarAt(int i) { return kVarBase + static_cast<std::size_t>(i) * 144; }

// An in-memory file. It can fail every read that touches one byte, hand out
// at most `max_chunk` bytes per call, and remembers how it was read.
class MemReader : public platform::ReaderAt {
 public:
  // Takes the bytes by value and owns them, so a temporary such as a substr result may be passed
  // in.
  explicit MemReader(std::string data) : data_(std::move(data)) {}

  // An absolute file offset. A read fails if its range covers this byte, wherever the read starts;
  // unset means no injected fault.
  std::optional<std::uint64_t> fail_at;
  // Limits what a call delivers, not what it may ask for, so largest_read still shows the
  // requested size.
  std::size_t max_chunk = std::numeric_limits<std::size_t>::max();
  // The reader reads from several threads at once.
  std::atomic<std::size_t> reads = 0;
  // The largest n asked for, before max_chunk or the end of the data shortens it.
  std::atomic<std::size_t> largest_read = 0;
  // Once set it stays set, so a single check after the parse covers the whole run.
  std::atomic<bool> read_past_end = false;

  // The bookkeeping comes before the fault and end checks, so failed and empty reads are counted
  // too.
  base::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t off) override {
    ++reads;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop goes on
    // only while n is still larger than what another thread has stored.
    for (std::size_t seen = largest_read.load(); n > seen && !largest_read.compare_exchange_weak(seen, n);) {
    }
    // Judged by the request, not by the bytes delivered: asking for 144 bytes of a 143-byte file
    // sets it. The parser therefore has to trim its requests to the size it was given.
    if (off + n > data_.size()) read_past_end = true;
    // True when fail_at lies in [off, off + n). Testing off <= fail_at first keeps the unsigned
    // subtraction from wrapping: for a read of 144 bytes at 0 and a fault at 10, 10 - 0 < 144
    // holds and the read fails.
    if (fail_at && off <= *fail_at && *fail_at - off < n) {
      return base::Failf("injected fault at byte {}", *fail_at);
    }
    // The end is reported as zero bytes, not as an error. Returning here also keeps data_.size() -
    // off below from wrapping.
    if (off >= data_.size()) return 0;
    const std::size_t m = std::min({n, max_chunk, static_cast<std::size_t>(data_.size() - off)});
    std::memcpy(buf, data_.data() + off, m);
    return m;
  }
  base::Result<std::uint64_t> Size() override { return data_.size(); }

 private:
  std::string data_;
};

// Passes the true size, so a read past the end can only come from the parser's own arithmetic. The
// check runs for refused files as well as for accepted ones.
base::Result<SessionTelemetry> Parse(const std::string& file) {
  MemReader r(file);
  auto t = ParseKTB(r, static_cast<std::int64_t>(file.size()));
  EXPECT_FALSE(r.read_past_end);
  return t;
}

// Gives success a text of its own, so a comparison with an expected message fails readably when a
// damaged file is accepted.
std::string ErrorOf(const base::Result<SessionTelemetry>& t) { return t ? "<no error>" : t.error().message(); }

// DriverCarIdx 0 picks the first entry as the focal car, and that entry's CarScreenName becomes
// CarName. The seven driver entries include ones that must stay in the driver list but yield no
// car samples.
const char* const kDriversYAML =
    "WeekendInfo:\n"
    " TrackName: test ring\n"
    " SessionID: 55\n"
    " SubSessionID: 987654\n"
    "DriverInfo:\n"
    " DriverCarIdx: 0\n"
    " Drivers:\n"
    " - CarIdx: 0\n"
    "   UserName: Focal Driver\n"
    "   CarScreenName: Test Car\n"
    " - CarIdx: 1\n"
    "   UserName: Rival One\n"
    " - CarIdx: 2\n"
    "   UserName: Pace\n"
    "   CarIsPaceCar: 1\n"
    " - CarIdx: 3\n"
    "   UserName: Rival Three\n"
    " - CarIdx: -1\n"
    "   UserName: Spectator\n"
    " - CarIdx: 9\n"
    "   UserName: Beyond The Arrays\n"
    " - CarIdx: 1\n"
    "   UserName: Rival One Again\n"
    "SplitTimeInfo:\n"
    " Sectors:\n"
    " - SectorNum: 0\n"
    "   SectorStartPct: 0\n"
    " - SectorNum: 1\n"
    "   SectorStartPct: 0.5\n";

// Length of the per-car arrays. Valid indices are 0 to 7, which puts the listed CarIdx 9 outside
// them.
constexpr int kCars = 8;
// Raw location codes, cycled by record index. Translated they read 3, 1, 2, 2, 0, the want_surface
// list of the decoding test.
constexpr std::int32_t kRawSurfaces[] = {3, 0, 1, 2, -1};

// What a double looks like after being stored in a float channel and widened again. 0.11 changes
// on that trip, so comparing with the plain double would fail; 0.25, 600.5 or 50 + k are exact in
// a float and need no rounding.
double F32(double v) { return static_cast<double>(static_cast<float>(v)); }

// A valid file with every channel the reader knows, in the types the
// simulator uses, and `records` records whose values follow from k.
KtbWriter MakeWriter() {
  KtbWriter w;
  // Comes back as StartTime.unix_seconds with a zero UTC offset.
  w.session_start_date = 1719258336;
  // Order and number of the channels matter to other tests. Descriptors 0, 1 and 2 must stay
  // SessionTime, Lap and LapDistPct for the check-order test, and the literal 20 * 144 in several
  // tests is the size of this table of twenty.
  w.AddVar("SessionTime", testdata::kKtbDouble);
  w.AddVar("Lap", testdata::kKtbInt);
  w.AddVar("LapDistPct", testdata::kKtbFloat);
  w.AddVar("Speed", testdata::kKtbFloat);
  w.AddVar("Lat", testdata::kKtbDouble);
  w.AddVar("Lon", testdata::kKtbDouble);
  w.AddVar("Alt", testdata::kKtbFloat);
  w.AddVar("PlayerCarMyIncidentCount", testdata::kKtbInt);
  w.AddVar("PlayerCarPosition", testdata::kKtbInt);
  w.AddVar("OnPitRoad", testdata::kKtbBool);
  // The unit string is what makes the reader translate the raw codes; without it the values would
  // be kept as they are.
  w.AddVar("PlayerTrackSurface", testdata::kKtbInt, 1, "ktsdk_TrkLoc");
  w.AddVar("Throttle", testdata::kKtbFloat);
  w.AddVar("Brake", testdata::kKtbFloat);
  w.AddVar("SteeringWheelAngle", testdata::kKtbFloat);
  w.AddVar("YawRate", testdata::kKtbFloat);
  w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, kCars);
  w.AddVar("CarIdxPosition", testdata::kKtbInt, kCars);
  // Has no unit, so its codes are taken as the model's own and 0 counts as nothing known. With the
  // location unit a 0 would read as off track and give car 3 a sample in record 0, where the tests
  // expect none.
  w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, kCars);
  w.AddVar("CarIdxEstTime", testdata::kKtbFloat, kCars);
  w.AddVar("CarIdxLap", testdata::kKtbInt, kCars);
  w.SetSessionInfo(kDriversYAML);
  return w;
}

// Each value depends only on k, so a test can recompute any record without keeping the input.
void AddRecords(KtbWriter& w, int records) {
  for (int k = 0; k < records; ++k) {
    KtbRecord r = w.NewRecord();
    w.Set(r, "SessionTime", 100 + k / 60.0);
    // Integer division: records 0 to 2 are lap 3 and records 3 to 5 are lap 4.
    w.Set(r, "Lap", 3 + k / 3);
    w.Set(r, "LapDistPct", 0.1 + 0.01 * k);
    w.Set(r, "Speed", 50 + k);
    w.Set(r, "Lat", 47.2 + k * 1e-5);
    w.Set(r, "Lon", 14.7);
    w.Set(r, "Alt", 600.5);
    // Equal to the record index, which lets a test tell from a frame alone which record it came
    // from.
    w.Set(r, "PlayerCarMyIncidentCount", k);
    w.Set(r, "PlayerCarPosition", 2);
    w.Set(r, "OnPitRoad", k % 2);
    w.Set(r, "PlayerTrackSurface", kRawSurfaces[k % 5]);
    w.Set(r, "Throttle", k == 0 ? 0 : 0.5);
    w.Set(r, "Brake", 0.25);
    w.Set(r, "SteeringWheelAngle", -0.1);
    w.Set(r, "YawRate", 0.05);
    for (int c = 0; c < kCars; ++c) {
      // Car 3 has no data in record 0: an empty sample.
      const bool empty = c == 3 && k == 0;
      w.Set(r, w.Find("CarIdxLapDistPct"), c, empty ? 0 : 0.2 + 0.1 * c);
      w.Set(r, w.Find("CarIdxPosition"), c, empty ? 0 : c + 1);
      w.Set(r, w.Find("CarIdxTrackSurface"), c, empty ? 0 : 3);
      w.Set(r, w.Find("CarIdxEstTime"), c, empty ? 0 : 10 + c);
      // Written even for the empty car 3 of record 0: a lap number by itself must not bring a
      // sample into being.
      w.Set(r, w.Find("CarIdxLap"), c, 4 + k);
    }
    w.AddRecord(std::move(r));
  }
}

// Five records by default, enough to use each entry of kRawSurfaces once and to cross one lap
// change.
std::string GoodFile(int records = 5) {
  KtbWriter w = MakeWriter();
  AddRecords(w, records);
  return w.Build();
}

// Expected values repeat the formulas of AddRecords, with F32 around those that a float channel
// rounds.
TEST(KTB, DecodesEveryChannelOfAGoodFile) {
  auto t = Parse(GoodFile());
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->SourceKind, "ktb");
  EXPECT_EQ(t->TrackName, "test ring");
  EXPECT_EQ(t->SessionID, "55");
  EXPECT_EQ(t->SubsessionID, 987654);
  EXPECT_EQ(t->CarName, "Test Car");
  EXPECT_EQ(t->PlayerCarIdx, 0);
  EXPECT_EQ(t->TickRate, 60);
  EXPECT_EQ(t->OwnerEmail, "");
  ASSERT_FALSE(t->StartTime.IsZero());
  EXPECT_EQ(t->StartTime.unix_seconds, 1719258336);
  EXPECT_EQ(t->StartTime.utc_offset_seconds, 0);
  EXPECT_TRUE(t->HasPedalChannels);
  EXPECT_TRUE(t->HasGeoCoords);
  EXPECT_FALSE(t->HasLocalCoords);
  // The list keeps the entries as written, the repeated car, the negative index and the pace car
  // included. Filtering applies to the car samples, not here.
  ASSERT_EQ(t->Drivers.size(), 7u);
  EXPECT_TRUE(t->Drivers[0].IsSelf);
  ASSERT_EQ(t->Sectors.size(), 2u);
  // Sector names count from one, so SectorNum 1 becomes "S2".
  EXPECT_EQ(t->Sectors[1].Name, "S2");

  ASSERT_EQ(t->Frames.size(), 5u);
  // kRawSurfaces after translation: raw 0 becomes 1, raw 1 and 2 both become 2, and raw -1 becomes
  // 0.
  const int want_surface[] = {3, 1, 2, 2, 0};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const Frame& f = t->Frames[k];
    EXPECT_DOUBLE_EQ(f.SessionTimeS, 100 + k / 60.0);
    EXPECT_EQ(f.Lap, 3 + k / 3);
    EXPECT_DOUBLE_EQ(f.LapDistPct, F32(0.1 + 0.01 * k));
    EXPECT_DOUBLE_EQ(f.SpeedMPS, 50 + k);
    EXPECT_DOUBLE_EQ(f.Lat, 47.2 + k * 1e-5);
    EXPECT_DOUBLE_EQ(f.Lon, 14.7);
    EXPECT_DOUBLE_EQ(f.Alt, 600.5);
    EXPECT_EQ(f.PlayerCarMyIncidentCount, k);
    EXPECT_EQ(f.PlayerCarPosition, 2);
    EXPECT_EQ(f.OnPitRoad, k % 2 == 1);
    EXPECT_EQ(f.PlayerTrackSurface, want_surface[k]);
    ASSERT_TRUE(f.Throttle.has_value());  // present even when 0
    EXPECT_DOUBLE_EQ(*f.Throttle, k == 0 ? 0 : 0.5);
    ASSERT_TRUE(f.Brake && f.SteeringWheelAngleRad && f.YawRateRadS);
    EXPECT_DOUBLE_EQ(*f.Brake, 0.25);
    EXPECT_DOUBLE_EQ(*f.SteeringWheelAngleRad, F32(-0.1));
    EXPECT_DOUBLE_EQ(*f.YawRateRadS, F32(0.05));
    EXPECT_EQ(f.LocalX, 0);
    EXPECT_EQ(f.LocalY, 0);
    EXPECT_EQ(f.LocalZ, 0);

    // Tracked: 0, 1, 3. Not the pace car (2), not car -1, not car 9 (beyond
    // the arrays), and car 1 only once; car 3 is empty in record 0.
    const auto cars = t->Cars(f);
    const std::vector<int> want_idx = k == 0 ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 3};
    ASSERT_EQ(cars.size(), want_idx.size());
    for (std::size_t i = 0; i < cars.size(); ++i) {
      const int c = want_idx[i];
      EXPECT_EQ(cars[i].CarIdx, c);
      EXPECT_DOUBLE_EQ(cars[i].LapDistPct, F32(0.2 + 0.1 * c));
      EXPECT_EQ(cars[i].Position, c + 1);
      EXPECT_EQ(cars[i].TrackSurface, 3);
      EXPECT_DOUBLE_EQ(cars[i].EstTimeS, 10 + c);
      EXPECT_EQ(cars[i].Lap, 4 + k);
    }
  }
}

// Each row damages one aspect of a good file and names the message it must cause. Header fields
// are patched by byte offset: 8 tick rate, 16 and 20 session info length and offset, 24 and 28
// descriptor count and table offset, 36 record length, 52 start of the records.
TEST(KTB, RefusesBadHeadersAndDescriptors) {
  const std::string good = GoodFile(3);
  // Used only for its layout. Record length and channel offsets follow from the channels, so no
  // records have to be added.
  KtbWriter w = MakeWriter();
  const std::int32_t buf_len = w.BufLen();
  // Kept as 32 bits because the rows write it, or sums made from it, into 32-bit header fields.
  const auto size = static_cast<std::int32_t>(good.size());
  const int lat = w.Find("Lat");
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

  struct Row {
    const char* name;
    // A std::function because some rows capture local sizes and indices and others capture
    // nothing.
    std::function<void(std::string&)> damage;
    std::string want;  // empty: accepted
  };
  // Limits are tried from both sides where possible: session info ending at the file's end is
  // accepted and one byte more is refused, and likewise for the buffer offset at `size` and `size
  // + 1`.
  const std::vector<Row> rows = {
      {"143 bytes", [](std::string& f) { f.resize(143); }, "ktb file too small (143 bytes)"},
      {"empty", [](std::string& f) { f.clear(); }, "ktb file too small (0 bytes)"},
      {"truncated inside the header", [](std::string& f) { f.resize(100); }, "ktb file too small (100 bytes)"},
      {"tick rate 0", [](std::string& f) { PutI32(f, 8, 0); }, "invalid ktb tickRate 0"},
      {"tick rate -60", [](std::string& f) { PutI32(f, 8, -60); }, "invalid ktb tickRate -60"},
      {"tick rate 1", [](std::string& f) { PutI32(f, 8, 1); }, ""},
      {"numVars -1 is invalid, not out of bounds", [](std::string& f) { PutI32(f, 24, -1); },
       "invalid ktb numVars -1"},
      {"numVars 4097", [](std::string& f) { PutI32(f, 24, 4097); }, "invalid ktb numVars 4097"},
      {"numVars 4096 past the file", [](std::string& f) { PutI32(f, 24, 4096); },
       "ktb variable header table out of bounds"},
      {"bufLen 0", [](std::string& f) { PutI32(f, 36, 0); }, "invalid ktb bufLen 0"},
      {"bufLen negative", [](std::string& f) { PutI32(f, 36, -4); }, "invalid ktb bufLen -4"},
      {"var table offset negative", [](std::string& f) { PutI32(f, 28, -1); },
       "ktb variable header table out of bounds"},
      {"var table ends one byte past the file", [&](std::string& f) { PutI32(f, 28, size - 20 * 144 + 1); },
       "ktb variable header table out of bounds"},
      {"var table offset wraps in 32 bits", [](std::string& f) { PutI32(f, 28, kMax - 100); },
       "ktb variable header table out of bounds"},
      {"truncated inside the descriptor table", [](std::string& f) { f.resize(144 + 10 * 144 + 7); },
       "ktb variable header table out of bounds"},
      {"sessionInfoLen -1", [](std::string& f) { PutI32(f, 16, -1); }, "invalid ktb sessionInfoLen -1"},
      {"sessionInfoLen 16 MiB + 1", [](std::string& f) { PutI32(f, 16, 16777217); },
       "invalid ktb sessionInfoLen 16777217"},
      {"sessionInfoLen 16 MiB passes its own check", [](std::string& f) { PutI32(f, 16, 16777216); },
       "ktb session info block out of bounds"},
      {"session info offset negative", [](std::string& f) { PutI32(f, 20, -5); },
       "ktb session info block out of bounds"},
      {"session info offset plus length wraps in 32 bits",
       [](std::string& f) {
         // 2147483637 + 16777216 = 2164260853 does not fit a signed 32-bit integer. The sum has to
         // be formed in a wider type, or it would turn negative and pass as in bounds. The length
         // is the largest one allowed, so its own check does not answer first.
         PutI32(f, 20, kMax - 10);
         PutI32(f, 16, 16777216);
       },
       "ktb session info block out of bounds"},
      {"session info ends one byte past the file", [&](std::string& f) { PutI32(f, 16, size - (144 + 20 * 144) + 1); },
       "ktb session info block out of bounds"},
      {"session info ends at the end of the file", [&](std::string& f) { PutI32(f, 16, size - (144 + 20 * 144)); },
       ""},
      {"truncated inside the session info block", [](std::string& f) { f.resize(144 + 20 * 144 + 50); },
       "ktb session info block out of bounds"},
      {"buffer offset negative", [](std::string& f) { PutI32(f, 52, -1); }, "ktb buffer offset out of bounds"},
      {"buffer offset one past the file", [&](std::string& f) { PutI32(f, 52, size + 1); },
       "ktb buffer offset out of bounds"},
      {"buffer offset at the end of the file", [&](std::string& f) { PutI32(f, 52, size); }, ""},
      {"unknown type", [&](std::string& f) { PutI32(f, VarAt(lat), 7); }, "var \"Lat\": unknown telkit var type 7"},
      {"negative type", [&](std::string& f) { PutI32(f, VarAt(lat), -1); },
       "var \"Lat\": unknown telkit var type -1"},
      {"negative offset", [&](std::string& f) { PutI32(f, VarAt(lat) + 4, -8); },
       "var \"Lat\" has invalid offset/count (-8/1)"},
      {"count 0", [&](std::string& f) { PutI32(f, VarAt(lat) + 8, 0); }, "var \"Lat\" has invalid offset/count (" +
                                                                              std::to_string(w.var(lat).offset) + "/0)"},
      {"count 257", [&](std::string& f) { PutI32(f, VarAt(lat) + 8, 257); },
       "var \"Lat\" has invalid offset/count (" + std::to_string(w.var(lat).offset) + "/257)"},
      {"4 float64 at bufLen-24",
       [&](std::string& f) {
         // Four doubles take 32 bytes, so the channel ends at bufLen - 24 + 32 = bufLen + 8, the
         // end that the message must quote.
         PutI32(f, VarAt(lat) + 4, buf_len - 24);
         PutI32(f, VarAt(lat) + 8, 4);
       },
       "var \"Lat\" exceeds bufLen (" + std::to_string(buf_len + 8) + " > " + std::to_string(buf_len) + ")"},
      {"3 float64 at bufLen-24 end exactly at bufLen",
       [&](std::string& f) {
         // Three doubles take 24 bytes and end at bufLen itself; the end is exclusive, so this is
         // accepted.
         PutI32(f, VarAt(lat) + 4, buf_len - 24);
         PutI32(f, VarAt(lat) + 8, 3);
       },
       ""},
      {"descriptor end wraps in 32 bits",
       [&](std::string& f) {
         // The end is 2147483647 + 256 * 8 = 2147485695, above the 32-bit maximum. The message has
         // to show that full value, not a wrapped one.
         PutI32(f, VarAt(lat) + 4, kMax);
         PutI32(f, VarAt(lat) + 8, 256);
       },
       "var \"Lat\" exceeds bufLen (2147485695 > " + std::to_string(buf_len) + ")"},
      {"unnamed channel", [&](std::string& f) {
         // Clears the whole name field. The bad type then forces an error, which shows how a
         // nameless channel is quoted.
         std::memset(f.data() + VarAt(lat) + 16, 0, 32);
         PutI32(f, VarAt(lat), 9);
       },
       "var \"\": unknown telkit var type 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so damage does not add up and resizing one row's file leaves the
    // next alone.
    std::string file = good;
    row.damage(file);
    auto t = Parse(file);
    if (row.want.empty()) {
      EXPECT_TRUE(t) << ErrorOf(t);
    } else {
      EXPECT_EQ(ErrorOf(t), row.want);
    }
  }
}

TEST(KTB, ChecksRunInOrder) {
  // Every field broken at once; repairing them one at a time must reveal the
  // next message in the documented order.
  const std::string good = GoodFile(2);
  std::string file = good;
  // Copies the good bytes back in place. This works because both strings keep the same length
  // throughout this test.
  auto restore = [&](std::size_t off, std::size_t n) { std::memcpy(file.data() + off, good.data() + off, n); };
  PutI32(file, 8, 0);        // tick rate
  PutI32(file, 24, -1);      // numVars
  PutI32(file, 36, 0);       // bufLen
  PutI32(file, 28, -1);      // var table offset
  PutI32(file, 16, -1);      // session info length
  PutI32(file, 20, -1);      // session info offset
  PutI32(file, 52, -1);      // buffer offset
  PutI32(file, VarAt(0), 6); // type of var 0
  // Lap's count. Its message reads (8/0) because the 8-byte SessionTime comes before it in the
  // record.
  PutI32(file, VarAt(1) + 8, 0);
  // LapDistPct's offset becomes 1048576; with one 4-byte float the channel ends at 1048580, as the
  // last message says.
  PutI32(file, VarAt(2) + 4, 1 << 20);
  // The record count in the sub-header. Zero is not an error and leaves the count to the file
  // size, so it is not among the repairs and the final parse still finds two frames.
  PutI32(file, 140, 0);
  struct Step {
    std::size_t off, n;
    std::string want;
  };
  // A step first repairs the field that the message before it complained about, then names the
  // next complaint. The first step copies zero bytes and so sees the fully broken file.
  const Step steps[] = {
      {0, 0, "invalid ktb tickRate 0"},
      {8, 4, "invalid ktb numVars -1"},
      {24, 4, "invalid ktb bufLen 0"},
      {36, 4, "ktb variable header table out of bounds"},
      {28, 4, "invalid ktb sessionInfoLen -1"},
      {16, 4, "ktb session info block out of bounds"},
      {20, 4, "ktb buffer offset out of bounds"},
      {52, 4, "var \"SessionTime\": unknown telkit var type 6"},
      {VarAt(0), 4, "var \"Lap\" has invalid offset/count (8/0)"},
      {VarAt(1) + 8, 4, "var \"LapDistPct\" exceeds bufLen (1048580 > " + std::to_string(MakeWriter().BufLen()) + ")"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    restore(s.off, s.n);
    EXPECT_EQ(ErrorOf(Parse(file)), s.want);
  }
  // Repairs the last broken descriptor, after which the file must load.
  restore(VarAt(2) + 4, 4);
  auto t = Parse(file);
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->Frames.size(), 2u);
}

// The frame count is the number of whole records that fit in the file, lowered by the sub-header's
// count when that is positive and smaller. With 20 records, a count of 10 gives 10 frames while 0
// and -3 give 20.
TEST(KTB, RecordCountFollowsTheFileAndTheSubHeader) {
  struct Row {
    const char* name;
    int records;
    std::optional<std::int32_t> session_record_count;
    std::size_t cut_tail;  // bytes removed from the end
    std::size_t want_frames;
  };
  const Row rows[] = {
      {"sub-header count smaller than the file wins", 20, 10, 0, 10},
      {"sub-header count 0 leaves the file's", 20, 0, 0, 20},
      {"negative sub-header count is ignored", 20, -3, 0, 20},
      {"sub-header count larger than the file", 5, 50, 0, 5},
      {"partial tail record is not read", 6, std::nullopt, 1, 5},
      {"truncated inside the first record", 1, std::nullopt, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KtbWriter w = MakeWriter();
    AddRecords(w, row.records);
    w.session_record_count = row.session_record_count;
    std::string file = w.Build();
    // Cutting one byte from six records leaves five whole ones. Cutting three from a single record
    // leaves none, which is still a valid recording with no frames.
    file.resize(file.size() - row.cut_tail);
    auto t = Parse(file);
    ASSERT_TRUE(t) << ErrorOf(t);
    EXPECT_EQ(t->Frames.size(), row.want_frames);
    if (!t->Frames.empty()) {
      // The incident count equals the record index, so this shows that the first records were
      // kept: with 10 wanted of 20, the last frame must hold 9.
      EXPECT_EQ(t->Frames.back().PlayerCarMyIncidentCount, static_cast<int>(row.want_frames) - 1);
    }
  }
}

TEST(KTB, RecordCountCapFromBothSides) {
  // No channels, records just large enough that 2000000 of them stay inside
  // the model bound.
  constexpr std::int32_t kLen = 24;
  KtbWriter w;
  w.SetBufLen(kLen);
  // A header followed by 2000001 zero-filled records of 24 bytes, one record more than the cap.
  std::string file = w.Prefix(0) + std::string(2000001 * std::size_t{kLen}, '\0');
  // Zero hands the count over to the file size, so 2000001 records are found and refused.
  PutI32(file, 140, 0);
  EXPECT_EQ(ErrorOf(Parse(file)), "ktb record count 2000001 exceeds cap");
  // Same bytes, but the sub-header now asks for exactly the cap. The cap applies to the resulting
  // count, so the file loads.
  PutI32(file, 140, 2000000);
  auto t = Parse(file);
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->Frames.size(), 2000000u);
}

TEST(KTB, ModelIsBoundedByTheFileSize) {
  // One-byte records: each would be a whole frame in memory. The limit on
  // both sides, set through the sub-header's record count.
  KtbWriter w;
  // With a record length of 1, the file's 2000000 data bytes alone would promise as many frames.
  w.SetBufLen(1);
  std::string file = w.Prefix(0) + std::string(2000000, '\0');
  // Computed from the reader's own constants and the size of Frame, so the test follows if either
  // changes. The division rounds down to the last count that still fits.
  const std::uint64_t limit =
      (internal::kKTBModelSlack + internal::kKTBModelPerFileByte * file.size()) / sizeof(Frame);
  // The sub-header can only lower the count. If the limit were not below the 2000000 records
  // present, asking for limit + 1 could not reach past it.
  ASSERT_LT(limit, 2000000u);
  PutI32(file, 140, static_cast<std::int32_t>(limit));
  auto t = Parse(file);
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->Frames.size(), limit);
  PutI32(file, 140, static_cast<std::int32_t>(limit + 1));
  EXPECT_EQ(ErrorOf(Parse(file)), "ktb holds " + std::to_string(limit + 1) +
                                      " records of 1 bytes, more than a recording of " +
                                      std::to_string(file.size()) + " bytes can hold");
}

// 144 bytes is the smallest file accepted; one byte fewer is refused as too small. No channels and
// no records still give a valid, empty recording.
TEST(KTB, EmptyFileOfHeaderOnly) {
  KtbWriter w;
  const std::string file = w.Prefix(0);
  ASSERT_EQ(file.size(), 144u);
  auto t = Parse(file);
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_TRUE(t->Frames.empty());
  EXPECT_TRUE(t->Drivers.empty());
  EXPECT_TRUE(t->Sectors.empty());
  EXPECT_EQ(t->PlayerCarIdx, 0);  // no session info at all
  EXPECT_TRUE(t->StartTime.IsZero());
  EXPECT_FALSE(t->HasPedalChannels);
  EXPECT_FALSE(t->HasGeoCoords);
  EXPECT_EQ(t->SourceKind, "ktb");

  // Session info without a DriverInfo section leaves the player unknown.
  w.SetSessionInfo("WeekendInfo:\n TrackName: x\n");
  auto u = Parse(w.Prefix(0));
  ASSERT_TRUE(u) << ErrorOf(u);
  EXPECT_EQ(u->PlayerCarIdx, -1);
  EXPECT_EQ(u->TrackName, "x");
}

// Enough small records for several 1 MiB blocks.
constexpr int kBigRecords = 10000;
// Built on first use and kept for the rest of the run, so the tests that need several blocks share
// one copy.
const std::string& BigFile() {
  static const std::string file = [] {
    KtbWriter w = MakeWriter();
    AddRecords(w, kBigRecords);
    return w.Build();
  }();
  return file;
}

TEST(KTB, ReadFailuresNameWhatCouldNotBeRead) {
  const std::string& file = BigFile();
  const KtbWriter w = MakeWriter();
  // Start of record k. The writer has the same channels and session info as BigFile, so its
  // offsets hold for that file without adding the records again.
  const auto rec_at = [&](std::uint64_t k) {
    return static_cast<std::uint64_t>(w.BufOffset()) + k * static_cast<std::uint64_t>(w.BufLen());
  };
  struct Row {
    const char* name;
    std::uint64_t byte;
    std::string want;
  };
  // Faults are placed in the header, in the descriptor table (144 + 3 * 144 + 5 = 581), in the
  // session info and in the records. The last byte of record 5000 lies one before record 5001, so
  // an index off by one would name the wrong record.
  const Row rows[] = {
      {"header", 10, "read ktb header: injected fault at byte 10"},
      {"descriptor table", 144 + 3 * 144 + 5, "read ktb var headers: injected fault at byte 581"},
      {"session info", static_cast<std::uint64_t>(w.SessionInfoOffset()) + 30,
       "read ktb session info: injected fault at byte " + std::to_string(w.SessionInfoOffset() + 30)},
      {"first record", rec_at(0), "read ktb record 0: injected fault at byte " + std::to_string(rec_at(0))},
      {"last byte of record 5000 (second block)", rec_at(5001) - 1,
       "read ktb record 5000: injected fault at byte " + std::to_string(rec_at(5001) - 1)},
      {"last record", rec_at(kBigRecords - 1) + 1,
       "read ktb record 9999: injected fault at byte " + std::to_string(rec_at(kBigRecords - 1) + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemReader r(file);
    r.fail_at = row.byte;
    auto t = ParseKTB(r, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(ErrorOf(t), row.want);
  }

  // A reader that ends early (the file shrank under us) is an error, not a
  // shorter telemetry.
  MemReader shrunk(file.substr(0, static_cast<std::size_t>(rec_at(7000) + 5)));
  // The data ends five bytes into record 7000. Record 6999 is the last whole one, so 7000 must be
  // named although the size passed in promises 10000.
  EXPECT_EQ(ErrorOf(ParseKTB(shrunk, static_cast<std::int64_t>(file.size()))), "read ktb record 7000: unexpected EOF");
}

TEST(KTB, ReadsInBoundedBlocksAndToleratesShortReads) {
  const std::string& file = BigFile();
  ASSERT_GT(file.size(), 2u << 20);

  MemReader r(file);
  auto t = ParseKTB(r, static_cast<std::int64_t>(file.size()));
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->Frames.size(), static_cast<std::size_t>(kBigRecords));
  // A single request stays within 1 MiB, which bounds the read buffers whatever the file size.
  EXPECT_LE(r.largest_read, std::size_t{1} << 20);
  // Header, descriptor table and session info take a read each, and the records a few blocks; one
  // read per record would need 10000.
  EXPECT_LT(r.reads, 10u);  // blocks, not a read per record
  EXPECT_FALSE(r.read_past_end);

  MemReader dribble(file);
  // An odd length, so short reads end in the middle of records and even of values. The parser has
  // to continue where a read stopped instead of taking it for the end of the file.
  dribble.max_chunk = 4093;
  auto u = ParseKTB(dribble, static_cast<std::int64_t>(file.size()));
  ASSERT_TRUE(u) << ErrorOf(u);
  ASSERT_EQ(u->Frames.size(), static_cast<std::size_t>(kBigRecords));
  EXPECT_DOUBLE_EQ(u->Frames.back().SpeedMPS, 50 + kBigRecords - 1);
  EXPECT_EQ(u->CarSampleCount(), t->CarSampleCount());
  // Three tracked cars in 10000 records, less the empty sample of car 3 in record 0: 29999.
  EXPECT_EQ(t->CarSampleCount(), 3u * kBigRecords - 1);
}

TEST(KTB, ChannelPresenceAndMissingChannels) {
  // Only Throttle of the pedals, Lat without Lon, no car channels but CarIdxLap.
  KtbWriter w;
  w.AddVar("Speed", testdata::kKtbFloat);
  w.AddVar("Throttle", testdata::kKtbFloat);
  w.AddVar("Lat", testdata::kKtbDouble);
  w.AddVar("CarIdxLap", testdata::kKtbInt, 4);
  w.SetSessionInfo("DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n - CarIdx: 1\n");
  for (int k = 0; k < 3; ++k) {
    KtbRecord r = w.NewRecord();
    w.Set(r, "Speed", 10);
    w.Set(r, "Throttle", 0);
    w.Set(r, "Lat", 47);
    w.Set(r, w.Find("CarIdxLap"), 1, 5);
    w.AddRecord(std::move(r));
  }
  auto t = Parse(w.Build());
  ASSERT_TRUE(t) << ErrorOf(t);
  // One pedal channel is enough for this flag, while the flag below needs both Lat and Lon.
  EXPECT_TRUE(t->HasPedalChannels);
  EXPECT_FALSE(t->HasGeoCoords);
  EXPECT_TRUE(t->CarSampleCount() == 0);  // CarIdxLap alone supplies no sample
  for (const Frame& f : t->Frames) {
    ASSERT_TRUE(f.Throttle.has_value());
    EXPECT_EQ(*f.Throttle, 0);
    EXPECT_FALSE(f.Brake.has_value());
    EXPECT_FALSE(f.SteeringWheelAngleRad.has_value());
    EXPECT_FALSE(f.YawRateRadS.has_value());
    EXPECT_EQ(f.PlayerTrackSurface, kSurfaceNoData);  // channel missing
    // A missing channel reads as zero or false here, whereas the optional pedal fields stay unset
    // so that absence and 0 can be told apart.
    EXPECT_EQ(f.Lap, 0);
    EXPECT_FALSE(f.OnPitRoad);
    EXPECT_DOUBLE_EQ(f.Lat, 47);
  }
}

TEST(KTB, CarSamplesComeOnlyFromChannelsCoveringTheCar) {
  // Position covers cars 0-1, lap distance cars 0-3; car 2 and 3 have only
  // a lap distance, car 5 is beyond both.
  KtbWriter w;
  w.AddVar("CarIdxPosition", testdata::kKtbInt, 2);
  w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, 4);
  w.AddVar("CarIdxLap", testdata::kKtbInt, 8);
  std::string yaml = "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n";
  for (int c : {0, 1, 2, 3, 5}) yaml += " - CarIdx: " + std::to_string(c) + "\n";
  w.SetSessionInfo(yaml);
  KtbRecord r = w.NewRecord();
  w.Set(r, w.Find("CarIdxPosition"), 0, 1);
  w.Set(r, w.Find("CarIdxPosition"), 1, 0);
  w.Set(r, w.Find("CarIdxLapDistPct"), 1, 0.5);
  w.Set(r, w.Find("CarIdxLapDistPct"), 2, -1);  // not above 0, no position, no surface: empty
  w.Set(r, w.Find("CarIdxLapDistPct"), 3, 0.25);
  // Lap covers all eight cars, car 5 included. It fills in the lap of a sample that exists but
  // does not create one.
  for (int c = 0; c < 8; ++c) w.Set(r, w.Find("CarIdxLap"), c, 7);
  w.AddRecord(r);
  auto t = Parse(w.Build());
  ASSERT_TRUE(t) << ErrorOf(t);
  const auto cars = t->Cars(0);
  // Car 0 qualifies by its position, cars 1 and 3 by a lap distance above 0. Car 2 has -1 and
  // nothing else, and car 5 is covered by the lap channel alone.
  ASSERT_EQ(cars.size(), 3u);
  EXPECT_EQ(cars[0].CarIdx, 0);
  EXPECT_EQ(cars[0].Position, 1);
  EXPECT_EQ(cars[0].Lap, 7);
  EXPECT_EQ(cars[1].CarIdx, 1);
  EXPECT_DOUBLE_EQ(cars[1].LapDistPct, 0.5);
  EXPECT_EQ(cars[2].CarIdx, 3);
  // Car 3 is past the end of the two-element position array, so the field reads 0 instead of a
  // neighbouring value. The surface and time channels do not exist at all.
  EXPECT_EQ(cars[2].Position, 0);
  EXPECT_EQ(cars[2].TrackSurface, 0);
  EXPECT_EQ(cars[2].EstTimeS, 0);
}

TEST(KTB, RepeatedDriverEntriesDoNotMultiplySamples) {
  KtbWriter w;
  w.AddVar("CarIdxPosition", testdata::kKtbInt, 2);
  std::string yaml = "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n";
  // 4096 entries, the most the reader accepts, that name just cars 0 and 1 in turn.
  for (int i = 0; i < 4096; ++i) yaml += " - CarIdx: " + std::to_string(i % 2) + "\n";
  w.SetSessionInfo(yaml);
  for (int k = 0; k < 100; ++k) {
    KtbRecord r = w.NewRecord();
    w.Set(r, 0, 0, 1);
    w.Set(r, 0, 1, 2);
    w.AddRecord(r);
  }
  auto t = Parse(w.Build());
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->Drivers.size(), 4096u);
  // Two distinct cars in 100 records. One sample per driver entry would give 409600, so repeated
  // entries must not cost memory.
  EXPECT_EQ(t->CarSampleCount(), 200u);
  EXPECT_EQ(t->Cars(99).size(), 2u);
}

TEST(KTB, SessionInfoListsAreCapped) {
  // At the cap the lists load; one entry more is refused, whatever lines
  // come between.
  struct Row {
    // The session info is `head` followed by `entry` repeated `entries` times; an empty `want`
    // means the file must load.
    const char* name;
    const char* head;
    const char* entry;
    int entries;
    std::string want;
  };
  const Row rows[] = {
      {"drivers at the cap", "DriverInfo:\n Drivers:\n", " - CarIdx: 1\n", 4096, ""},
      {"drivers past the cap", "DriverInfo:\n Drivers:\n", " - CarIdx: 1\n", 4097,
       "ktb session info lists more than 4096 drivers"},
      {"sectors at the cap", "SplitTimeInfo:\n Sectors:\n", " - SectorNum: 2147483647\n", 4096, ""},
      {"sectors past the cap", "SplitTimeInfo:\n Sectors:\n", " - SectorNum: 0\n   x: y\n", 4097,
       "ktb session info lists more than 4096 sectors"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KtbWriter w;
    w.AddVar("Speed", testdata::kKtbFloat);
    std::string yaml = row.head;
    for (int i = 0; i < row.entries; ++i) yaml += row.entry;
    w.SetSessionInfo(yaml);
    w.AddRecord(w.NewRecord());
    auto t = Parse(w.Build());
    if (!row.want.empty()) {
      EXPECT_EQ(ErrorOf(t), row.want);
      continue;
    }
    ASSERT_TRUE(t) << ErrorOf(t);
    // A row fills only one of the two lists and leaves the other empty, so the sum checks either.
    EXPECT_EQ(t->Drivers.size() + t->Sectors.size(), 4096u);
    // The largest sector number names its sector without wrapping.
    if (!t->Sectors.empty()) {
      // 2147483647 + 1 has to be computed in more than 32 bits to give this name.
      EXPECT_EQ(t->Sectors.back().Name, "S2147483648");
    }
  }
}

TEST(KTB, LaterDescriptorOfTheSameNameWins) {
  KtbWriter w;
  w.AddVar("Speed", testdata::kKtbFloat);
  w.AddVar("Speed", testdata::kKtbDouble);
  // Both channels are called Speed, so the values are set by channel index; a lookup by name could
  // reach only one of them.
  KtbRecord r = w.NewRecord();
  w.Set(r, 0, 0, 1.5);
  w.Set(r, 1, 0, 2.25);
  w.AddRecord(r);
  auto t = Parse(w.Build());
  ASSERT_TRUE(t) << ErrorOf(t);
  // 2.25 comes from the second descriptor with its own type and offset; 1.5 would mean that the
  // first had won.
  EXPECT_DOUBLE_EQ(t->Frames[0].SpeedMPS, 2.25);
}

TEST(KTB, ChannelReadersConvertByType) {
  using internal::ktbChannels;
  using internal::ktbVarHeader;
  // Exactly 64 bytes, which makes the size of the record itself a limit that the readers have to
  // respect.
  std::vector<std::uint8_t> rec(64, 0);
  // Copies raw bytes, so the offset needs no alignment and the argument's type decides how many
  // bytes are written.
  auto put = [&](std::size_t off, auto v) { std::memcpy(rec.data() + off, &v, sizeof v); };
  put(0, std::int32_t{-7});
  put(4, 2.75f);
  put(8, -3.9);
  // Above 127, so the expected 200 shows that a character is read as unsigned; a signed read would
  // give -56.
  rec[16] = 200;
  rec[17] = 0;
  put(20, std::numeric_limits<float>::quiet_NaN());
  put(24, std::numeric_limits<double>::infinity());
  put(32, 5e9);
  put(40, std::int32_t{0x10});
  put(44, 0.25f);
  ktbChannels ch;
  auto add = [&](const char* name, std::int32_t type, std::int32_t off, std::int32_t count = 1) {
    ch[name] = ktbVarHeader{type, off, count, false, name, ""};
  };
  // The numbers are the format's type codes: 0 character, 1 bool, 2 int, 3 bit field, 4 float, 5
  // double.
  add("int", 2, 0);
  add("float", 4, 4);
  add("double", 5, 8);
  add("chars", 0, 16, 2);
  add("nan", 4, 20);
  add("inf", 5, 24);
  add("huge", 5, 32);
  add("bits", 3, 40);
  add("quarter", 4, 44);
  add("bool", 1, 17);
  // Starts at 60 and needs 8 bytes, so it ends at 68 in a 64-byte record.
  add("beyond", 5, 60, 1);  // would end past this record: reads as 0

  struct Row {
    const char* name;
    int index;
    double f;
    std::int32_t i;
    bool b;
  };
  // Integers are cut toward zero: 2.75 gives 2 and -3.9 gives -3. NaN and infinity read as 0, and
  // 5e9, too large for 32 bits, as integer 0. The bool column is true just where the integer is
  // nonzero, so 0.25 and 5e9 are false. Unknown names and indices outside the channel give zero,
  // not an error.
  const Row rows[] = {
      {"int", 0, -7, -7, true},       {"float", 0, 2.75, 2, true},      {"double", 0, -3.9, -3, true},
      {"chars", 0, 0, 200, true},     {"chars", 1, 0, 0, false},        {"nan", 0, 0, 0, false},
      {"inf", 0, 0, 0, false},        {"huge", 0, 5e9, 0, false},       {"bits", 0, 16, 16, true},
      {"quarter", 0, 0.25, 0, false}, {"bool", 0, 0, 0, false},         {"missing", 0, 0, 0, false},
      {"int", 1, 0, 0, false},        {"int", -1, 0, 0, false},         {"chars", 2, 0, 0, false},
      {"beyond", 0, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "[" + std::to_string(row.index) + "]");
    EXPECT_EQ(internal::readFloat(rec, ch, row.name, row.index), row.f);
    EXPECT_EQ(internal::readInt(rec, ch, row.name, row.index), row.i);
    EXPECT_EQ(internal::readBool(rec, ch, row.name, row.index), row.b);
  }
}

// Negative codes become no data, 0 becomes off track, 1 and 2 both become pit lane, and 3 and 4
// pass through. Since two codes share one result, the raw code cannot be recovered from the model.
TEST(KTB, FocalTrackSurfaceMapsTheFormatsLocationCodes) {
  const std::pair<std::int32_t, int> rows[] = {
      {-1, kSurfaceNoData}, {-7, kSurfaceNoData}, {0, kSurfaceOffTrack}, {1, kSurfacePitLane},
      {2, kSurfacePitLane}, {3, 3},               {4, 4},
  };
  for (const auto& [loc, want] : rows) {
    SCOPED_TRACE(loc);
    EXPECT_EQ(internal::trackSurfaceFromTrkLoc(loc), want);
  }
}

TEST(KTB, SurfaceChannelsAreTranslatedOnlyWhenTheyHoldTheLocationEnum) {
  // Per car: the raw channel value, lap distance and position; what the
  // sample's code is (nullopt: no sample) read as the location enum or as
  // the model's codes.
  struct Row {
    const char* name;
    std::int32_t raw;
    double pct;
    int position;
    // Expected codes with and without the unit string on the surface channels.
    std::optional<int> asTrkLoc, asModel;
  };
  // The same raw values lead to different samples. As a location, 0 means off track and is enough
  // for a sample, and -1 means no data, so that car appears only if its position is above 0. As a
  // model code, 0 says nothing, while -1 is kept and makes a sample by itself.
  const Row rows[] = {
      {"running", 3, 0.4, 2, 3, 3},
      {"zero, nothing else", 0, 0, 0, kSurfaceOffTrack, std::nullopt},
      {"one", 1, 0.05, 3, kSurfacePitLane, kSurfaceOffTrack},
      {"two", 2, 0.97, 4, kSurfacePitLane, kSurfacePitLane},
      {"minus one, nothing else", -1, -1, 0, std::nullopt, -1},
      {"minus one, stale position", -1, -1, 5, kSurfaceNoData, -1},
  };
  for (const bool trkloc : {true, false}) {
    SCOPED_TRACE(trkloc ? "unit ktsdk_TrkLoc" : "no unit");
    const std::string unit = trkloc ? "ktsdk_TrkLoc" : "";
    KtbWriter w;
    const int surface = w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, 8, unit);
    const int pct = w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, 8);
    const int position = w.AddVar("CarIdxPosition", testdata::kKtbInt, 8);
    const int focal = w.AddVar("PlayerTrackSurface", testdata::kKtbInt, 1, unit);
    std::string yaml = "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n";
    for (std::size_t c = 0; c < std::size(rows); ++c) yaml += " - CarIdx: " + std::to_string(c) + "\n";
    w.SetSessionInfo(yaml);
    // One record per row: the focal channel takes that row's raw value, while the car arrays hold
    // all rows at once. Record c thus checks row c for the focal car, and the cars of any one
    // record check the rest.
    for (const Row& row : rows) {
      KtbRecord r = w.NewRecord();
      w.Set(r, focal, 0, row.raw);
      for (std::size_t c = 0; c < std::size(rows); ++c) {
        const int i = static_cast<int>(c);
        w.Set(r, surface, i, rows[c].raw);
        w.Set(r, pct, i, rows[c].pct);
        w.Set(r, position, i, rows[c].position);
      }
      w.AddRecord(r);
    }
    auto t = Parse(w.Build());
    ASSERT_TRUE(t) << ErrorOf(t);
    ASSERT_EQ(t->Frames.size(), std::size(rows));
    const auto cars = t->Cars(0);
    // Index of the next unmatched sample. Cars without data leave no gap in the span, so it
    // advances only when a sample was expected and found.
    std::size_t next = 0;
    for (std::size_t c = 0; c < std::size(rows); ++c) {
      const Row& row = rows[c];
      SCOPED_TRACE(row.name);
      const std::optional<int> want = trkloc ? row.asTrkLoc : row.asModel;
      EXPECT_EQ(t->Frames[c].PlayerTrackSurface, trkloc ? internal::trackSurfaceFromTrkLoc(row.raw) : row.raw);
      if (!want) {
        // No sample for this car: either the span is used up or its next sample belongs to a later
        // car.
        EXPECT_TRUE(next >= cars.size() || cars[next].CarIdx != static_cast<int>(c));
        continue;
      }
      ASSERT_LT(next, cars.size());
      EXPECT_EQ(cars[next].CarIdx, static_cast<int>(c));
      EXPECT_EQ(cars[next].TrackSurface, *want);
      ++next;
    }
    // Catches surplus samples after the last expected one.
    EXPECT_EQ(next, cars.size());
  }
}

const std::string kFixtures = testdata::SharedFixturesDir();

TEST(KTB, RealRecordingLoads) {
  LW_NEED_SHARED_FIXTURES();
  KTBSource src(kFixtures + "/ktb/short-test-session.ktb");
  auto t = src.Load();
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(t->SourceKind, "ktb");
  EXPECT_EQ(t->TickRate, 60);
  EXPECT_EQ(t->TrackName, "Red Bull Ring");
  EXPECT_EQ(t->SessionID, "0");
  EXPECT_EQ(t->SubsessionID, 0);
  EXPECT_EQ(t->SessionType, "Offline Testing");
  EXPECT_EQ(t->PlayerCarIdx, 0);
  EXPECT_EQ(t->CarName, "Mercedes-AMG W13 E Performance");
  ASSERT_EQ(t->Drivers.size(), 1u);
  EXPECT_EQ(t->Drivers[0].CarIdx, 0);
  EXPECT_TRUE(t->Drivers[0].IsSelf);
  EXPECT_EQ(t->Drivers[0].DriverName, "Sam Verhoeven Kim");
  EXPECT_EQ(t->Drivers[0].MemberID, 100042);
  EXPECT_EQ(t->Drivers[0].CarNum, "64");
  ASSERT_EQ(t->Sectors.size(), 3u);
  EXPECT_DOUBLE_EQ(t->Sectors[0].StartPct, 0);
  EXPECT_DOUBLE_EQ(t->Sectors[1].StartPct, 0.271918);
  EXPECT_DOUBLE_EQ(t->Sectors[2].StartPct, 0.668198);
  EXPECT_EQ(t->StartTime.unix_seconds, 1719258336);
  EXPECT_TRUE(t->HasGeoCoords);
  EXPECT_TRUE(t->HasPedalChannels);
  EXPECT_FALSE(t->HasLocalCoords);

  // At 60 ticks per second 390 frames span 389 / 60 = 6.4833 seconds, which fits the first and
  // last session times checked below.
  ASSERT_EQ(t->Frames.size(), 390u);
  EXPECT_TRUE(t->CarSampleCount() == 0);
  EXPECT_NEAR(t->Frames.front().SessionTimeS, 932.0, 1e-6);
  EXPECT_NEAR(t->Frames.back().SessionTimeS, 938.4833, 1e-4);
  for (const Frame& f : t->Frames) {
    EXPECT_EQ(f.Lap, 9);
    EXPECT_GE(f.LapDistPct, 0.0551);
    EXPECT_LE(f.LapDistPct, 0.0556);
    EXPECT_TRUE(f.OnPitRoad);
    // The recording sits in its pit stall (location code 1): pit lane.
    EXPECT_EQ(f.PlayerTrackSurface, kSurfacePitLane);
    EXPECT_EQ(f.PlayerCarMyIncidentCount, 12);
    EXPECT_EQ(f.PlayerCarPosition, 1);
    EXPECT_TRUE(f.Throttle && f.Brake && f.SteeringWheelAngleRad && f.YawRateRadS);
    EXPECT_NEAR(f.Lat, 47.2199, 1e-3);
    EXPECT_NEAR(f.Lon, 14.7636, 1e-3);
    EXPECT_EQ(f.CarsCount, 0u);
  }
}

TEST(KTB, FileErrors) {
  LW_NEED_SHARED_FIXTURES();
  // The file is long enough to hold a header, so the refusal comes from the first field checked.
  EXPECT_EQ(ErrorOf(ParseKTBFile(kFixtures + "/ktb/not-telemetry.ktb")), "invalid ktb tickRate 0");

  const std::string missing = kFixtures + "/ktb/no-such-file.ktb";
  auto t = ParseKTBFile(missing);
  ASSERT_FALSE(t);
  // Only the start is compared, because the rest of the text comes from the operating system.
  EXPECT_TRUE(t.error().message().starts_with("open ktb \"" + missing + "\": ")) << t.error().message();
  // Adding the path to the message must not hide the cause, so that callers can still test for a
  // missing file.
  EXPECT_TRUE(t.error().Is(platform::ErrNotExist));

  // A folder opens but cannot be read.
  const std::string dir = kFixtures + "/ktb";
#if defined(_WIN32)
  // A folder's size reads 0 there (as in Go), so the size check comes first.
  EXPECT_EQ(ErrorOf(ParseKTBFile(dir)), "ktb file too small (0 bytes)");
#else
  EXPECT_EQ(ErrorOf(ParseKTBFile(dir)), "read ktb header: read " + dir + ": is a directory");
#endif
}

TEST(KTB, SessionInfoBlockAsTheSimulatorPadsIt) {
  // CR LF line ends, zero padding up to the records, odd indentation.
  KtbWriter w;
  w.AddVar("Speed", testdata::kKtbFloat);
  // Index 4 instead of 0 makes the focal car a real match, not a default. The 517 zero bytes at
  // the end must not leak into the last values or be taken for further lines.
  w.SetSessionInfo(
      "---\r\nWeekendInfo:\r\n   TrackDisplayName: Padded Ring\r\nDriverInfo:\r\n  DriverCarIdx: 4\r\n  Drivers:\r\n"
      "  -   CarIdx: 4\r\n        CarScreenName: Padded Car\r\n...\r\n" +
      std::string(517, '\0'));
  w.AddRecord(w.NewRecord());
  auto t = Parse(w.Build());
  ASSERT_TRUE(t) << ErrorOf(t);
  // Taken from TrackDisplayName here, while other tests supply it through TrackName.
  EXPECT_EQ(t->TrackName, "Padded Ring");
  EXPECT_EQ(t->PlayerCarIdx, 4);
  ASSERT_EQ(t->Drivers.size(), 1u);
  EXPECT_TRUE(t->Drivers[0].IsSelf);
  EXPECT_EQ(t->CarName, "Padded Car");
  EXPECT_EQ(t->Frames.size(), 1u);
}

TEST(KTB, SurvivesRandomDamage) {
  // Whatever a damaged file holds, the reader answers with telemetry or an
  // error, reads nothing outside the file and stays bounded (sanitizers
  // watch the rest).
  const std::string good = GoodFile(40);
  // A fixed seed, so a failing round comes back in the next run.
  std::uint64_t state = 0x5eed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Drops the low bits, which in this kind of generator repeat after short cycles and would make
    // the small remainders below predictable.
    return state >> 33;
  };
  // End of the header and the twenty descriptors: 144 + 20 * 144 = 3024.
  const std::size_t table_end = 144 + 20 * 144;
  for (int i = 0; i < 3000; ++i) {
    std::string file = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < flips; ++k) {
      // Mostly the header and the descriptor table, where damage changes the layout.
      const std::size_t at = next() % 4 ? next() % table_end : next() % file.size();
      file[at] = static_cast<char>(next());
    }
    // About one file in five is also cut to a shorter length, possibly to nothing. This comes
    // after the byte changes, whose positions assume the full size.
    if (next() % 5 == 0) file.resize(next() % file.size());
    MemReader r(file);
    auto t = ParseKTB(r, static_cast<std::int64_t>(file.size()));
    EXPECT_FALSE(r.read_past_end);
    if (t) {
      // An accepted record length is at least 1, so each frame is backed by at least one byte of
      // the file.
      EXPECT_LE(t->Frames.size(), file.size());
    }
  }
}

}  // namespace
}  // namespace lapwright::telemetry
