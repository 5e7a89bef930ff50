// The parallel .ktb read against a one-thread read of the same bytes: the
// same model for any thread count and block size, and the same error, naming
// the same first unreadable record, for damaged and failing files.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "common/ktb_writer.h"
#include "telemetry/ktb.h"

namespace lapwright::telemetry {
namespace {

using testdata::KtbRecord;
using testdata::KtbWriter;

// An in-memory file that may be read from several threads at once and can
// fail every read that touches one byte, or end early.
class SharedReader : public platform::ReaderAt {
 public:
  explicit SharedReader(std::string_view data) : data_(data) {}
  std::optional<std::uint64_t> fail_at;
  std::atomic<bool> read_past_end = false;

  base::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t off) override {
    if (off + n > data_.size()) read_past_end = true;
    if (fail_at && off <= *fail_at && *fail_at - off < n) return base::Failf("injected fault at byte {}", *fail_at);
    if (off >= data_.size()) return 0;
    const std::size_t m = std::min<std::size_t>(n, data_.size() - off);
    std::memcpy(buf, data_.data() + off, m);
    return m;
  }
  base::Result<std::uint64_t> Size() override { return data_.size(); }

 private:
  std::string_view data_;
};

constexpr int kCars = 8;
constexpr int kRecords = 3001;  // not a multiple of any block below

// Eight cars of which one is a pace car; cars drop out of the world and come
// back at random, so frames keep different numbers of samples and the pool
// has gaps to close.
const std::string& RaceFile() {
  static const std::string file = [] {
    KtbWriter w;
    w.session_start_date = 1719258336;
    const int time = w.AddVar("SessionTime", testdata::kKtbDouble);
    const int lap = w.AddVar("Lap", testdata::kKtbInt);
    const int speed = w.AddVar("Speed", testdata::kKtbFloat);
    const int throttle = w.AddVar("Throttle", testdata::kKtbFloat);
    const int surface = w.AddVar("PlayerTrackSurface", testdata::kKtbInt, 1, "ktsdk_TrkLoc");
    const int pct = w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, kCars);
    const int pos = w.AddVar("CarIdxPosition", testdata::kKtbInt, kCars);
    const int car_surface = w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, kCars, "ktsdk_TrkLoc");
    const int est = w.AddVar("CarIdxEstTime", testdata::kKtbFloat, kCars);
    std::string yaml = "DriverInfo:\n DriverCarIdx: 2\n Drivers:\n";
    for (int c = 0; c < kCars; ++c) {
      yaml += " - CarIdx: " + std::to_string(c) + "\n   UserName: D" + std::to_string(c) + "\n";
      if (c == 5) yaml += "   CarIsPaceCar: 1\n";
    }
    w.SetSessionInfo(yaml);
    std::uint64_t h = 0x5eed;
    auto next = [&h] {
      h = h * 6364136223846793005ULL + 1442695040888963407ULL;
      return h >> 33;
    };
    for (int k = 0; k < kRecords; ++k) {
      KtbRecord r = w.NewRecord();
      w.Set(r, time, 0, 10 + k / 60.0);
      w.Set(r, lap, 0, k / 600);
      w.Set(r, speed, 0, static_cast<double>(next() % 9000) / 100);
      w.Set(r, throttle, 0, static_cast<double>(next() % 101) / 100);
      w.Set(r, surface, 0, static_cast<double>(next() % 5) - 1);
      for (int c = 0; c < kCars; ++c) {
        const bool gone = next() % 4 == 0;
        w.Set(r, pct, c, gone ? -1 : static_cast<double>(next() % 1000) / 1000);
        w.Set(r, pos, c, gone ? 0 : c + 1);
        w.Set(r, car_surface, c, gone ? -1 : static_cast<double>(next() % 5) - 1);
        w.Set(r, est, c, static_cast<double>(next() % 10000) / 100);
      }
      w.AddRecord(r);
    }
    return w.Build();
  }();
  return file;
}

base::Result<SessionTelemetry> Read(std::string_view file, int threads, std::uint64_t block_bytes,
                                    std::optional<std::uint64_t> fail_at = std::nullopt,
                                    std::optional<std::int64_t> size = std::nullopt) {
  SharedReader r(file);
  r.fail_at = fail_at;
  auto t = internal::parseKTBWith(r, size.value_or(static_cast<std::int64_t>(file.size())),
                                  internal::ktbReadOptions{threads, block_bytes});
  // A size larger than the data stands for a file that shrank under the reader.
  if (!size) {
    EXPECT_FALSE(r.read_past_end);
  }
  return t;
}

void ExpectSameModel(const SessionTelemetry& a, const SessionTelemetry& b) {
  ASSERT_EQ(a.Frames.size(), b.Frames.size());
  ASSERT_EQ(a.CarSampleCount(), b.CarSampleCount());
  for (std::size_t k = 0; k < a.Frames.size(); ++k) {
    const Frame& x = a.Frames[k];
    const Frame& y = b.Frames[k];
    SCOPED_TRACE(k);
    ASSERT_EQ(x.SessionTimeS, y.SessionTimeS);
    ASSERT_EQ(x.Lap, y.Lap);
    ASSERT_EQ(x.SpeedMPS, y.SpeedMPS);
    ASSERT_EQ(x.Throttle, y.Throttle);
    ASSERT_EQ(x.Brake, y.Brake);
    ASSERT_EQ(x.PlayerTrackSurface, y.PlayerTrackSurface);
    ASSERT_EQ(x.CarsBegin, y.CarsBegin);
    ASSERT_EQ(x.CarsCount, y.CarsCount);
    const CarSpan ca = a.Cars(x), cb = b.Cars(y);
    for (std::size_t i = 0; i < ca.size(); ++i) {
      const CarSample p = ca[i], q = cb[i];
      ASSERT_EQ(p.CarIdx, q.CarIdx);
      ASSERT_EQ(p.Lap, q.Lap);
      ASSERT_EQ(p.LapDistPct, q.LapDistPct);
      ASSERT_EQ(p.Position, q.Position);
      ASSERT_EQ(p.TrackSurface, q.TrackSurface);
      ASSERT_EQ(p.EstTimeS, q.EstTimeS);
    }
  }
}

std::string ErrorOf(const base::Result<SessionTelemetry>& t) { return t ? "<no error>" : t.error().message(); }

struct Shape {
  int threads;
  std::uint64_t block_bytes;
};
// Odd thread counts, and blocks of one record, of a few and of many.
constexpr Shape kShapes[] = {{3, 1}, {5, 1000}, {7, 4093}, {3, 1 << 20}, {2, 37 * 1000}, {8, 1 << 14}};

TEST(KTBParallel, SameModelAsOneThreadForAnyShape) {
  const std::string& file = RaceFile();
  auto one = Read(file, 1, 1 << 20);
  ASSERT_TRUE(one) << ErrorOf(one);
  ASSERT_EQ(one->Frames.size(), static_cast<std::size_t>(kRecords));
  // Some frames lost samples, so gaps were closed.
  ASSERT_LT(one->CarSampleCount(), static_cast<std::size_t>(kRecords) * (kCars - 1));
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.threads << " threads, blocks of " << s.block_bytes << " bytes");
    auto many = Read(file, s.threads, s.block_bytes);
    ASSERT_TRUE(many) << ErrorOf(many);
    ExpectSameModel(*one, *many);
  }
}

TEST(KTBParallel, TruncatedFilesReadAsOneThreadReadsThem) {
  const std::string& file = RaceFile();
  for (const std::size_t cut : {std::size_t{1}, std::size_t{57}, std::size_t{4096}, file.size() / 3}) {
    SCOPED_TRACE(cut);
    const std::string_view shorter(file.data(), file.size() - cut);
    auto a = Read(shorter, 1, 1000);
    auto b = Read(shorter, 7, 1000);
    ASSERT_TRUE(a) << ErrorOf(a);
    ASSERT_TRUE(b) << ErrorOf(b);
    EXPECT_LT(a->Frames.size(), static_cast<std::size_t>(kRecords));
    ExpectSameModel(*a, *b);
  }
}

TEST(KTBParallel, ReadFailuresNameTheFirstUnreadableRecord) {
  const std::string& file = RaceFile();
  auto good = Read(file, 1, 1 << 20);
  ASSERT_TRUE(good);
  // The record layout from the header: records start at BufOffset.
  std::int32_t buf_offset, buf_len;
  std::memcpy(&buf_offset, file.data() + 52, 4);
  std::memcpy(&buf_len, file.data() + 36, 4);
  const auto rec_at = [&](std::uint64_t k) {
    return static_cast<std::uint64_t>(buf_offset) + k * static_cast<std::uint64_t>(buf_len);
  };
  for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{17}, std::uint64_t{1500}, std::uint64_t{kRecords - 1}}) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << "record " << k << ", " << s.threads << " threads, blocks of "
                                      << s.block_bytes);
      const std::uint64_t byte = rec_at(k) + static_cast<std::uint64_t>(buf_len) / 2;
      EXPECT_EQ(ErrorOf(Read(file, s.threads, s.block_bytes, byte)),
                "read ktb record " + std::to_string(k) + ": injected fault at byte " + std::to_string(byte));
    }
  }
  // The file shrinks under the reader: the size it was given promises more
  // than it holds, and the first record past the end is named.
  const std::string_view shrunk(file.data(), rec_at(2222) + 5);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.threads);
    EXPECT_EQ(ErrorOf(Read(shrunk, s.threads, s.block_bytes, std::nullopt, static_cast<std::int64_t>(file.size()))),
              "read ktb record 2222: unexpected EOF");
  }
}

TEST(KTBParallel, CompactSamplesOnlyWhenTheyLoseNothing) {
  // The compact pool holds float32 fractions and times, 16-bit positions and
  // 8-bit surface codes; anything else is read into the wide pool, exactly.
  struct Row {
    const char* name;
    std::int32_t pct_type;
    double position, surface, pct;
    bool want_compact;
  };
  const Row rows[] = {
      {"float channels, small codes", testdata::kKtbFloat, 3, 3, 0.25, true},
      {"float64 fraction", testdata::kKtbDouble, 3, 3, 0.1, false},
      {"int fraction channel", testdata::kKtbInt, 3, 3, 16777217, false},
      {"position past 16 bits", testdata::kKtbFloat, 40000, 3, 0.25, false},
      {"surface code past 8 bits", testdata::kKtbFloat, 3, 300, 0.25, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KtbWriter w;
    w.AddVar("Speed", testdata::kKtbFloat);
    const int pct = w.AddVar("CarIdxLapDistPct", row.pct_type, 2);
    const int pos = w.AddVar("CarIdxPosition", testdata::kKtbInt, 2);
    const int surface = w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, 2);
    w.SetSessionInfo("DriverInfo:\n Drivers:\n - CarIdx: 0\n - CarIdx: 1\n");
    for (int k = 0; k < 500; ++k) {
      KtbRecord r = w.NewRecord();
      w.Set(r, pct, 0, 0.5);
      w.Set(r, pos, 0, 1);
      w.Set(r, surface, 0, 3);
      // The odd value comes late, after blocks of ordinary ones.
      w.Set(r, pct, 1, k == 431 ? row.pct : 0.5);
      w.Set(r, pos, 1, k == 431 ? row.position : 2);
      w.Set(r, surface, 1, k == 431 ? row.surface : 3);
      w.AddRecord(r);
    }
    const std::string file = w.Build();
    auto one = Read(file, 1, 1 << 20);
    auto many = Read(file, 3, 100);
    ASSERT_TRUE(one) << ErrorOf(one);
    ASSERT_TRUE(many) << ErrorOf(many);
    EXPECT_EQ(!one->CompactCarPool.empty(), row.want_compact);
    EXPECT_EQ(one->CarSampleCount(), 1000u);
    ExpectSameModel(*one, *many);
    const CarSample odd = one->Cars(431)[1];
    EXPECT_EQ(odd.LapDistPct, row.pct_type == testdata::kKtbFloat ? static_cast<double>(static_cast<float>(row.pct))
                                                                   : row.pct);
    EXPECT_EQ(odd.Position, row.position);
    EXPECT_EQ(odd.TrackSurface, row.surface);
  }
}

}  // namespace
}  // namespace lapwright::telemetry
