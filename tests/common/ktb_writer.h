#pragma once
// Writes .ktb files the way the simulator lays them out: the 144-byte header,
// the descriptor table right after it, the session-info text, then the
// records. Reader tests build a valid file with it and then damage single
// fields with the Put* helpers; the benchmark streams large files with
// Prefix() and EncodeRecord().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lapwright::testdata {

// Type codes of the format.
inline constexpr std::int32_t kKtbChar = 0;
inline constexpr std::int32_t kKtbBool = 1;
inline constexpr std::int32_t kKtbInt = 2;
inline constexpr std::int32_t kKtbBitField = 3;
inline constexpr std::int32_t kKtbFloat = 4;
inline constexpr std::int32_t kKtbDouble = 5;

struct KtbVar {
  std::string name;
  std::int32_t type = kKtbFloat;
  std::int32_t count = 1;
  std::int32_t offset = 0;
  std::string description;
  std::string unit;
};

// One record's bytes; values are set through the writer, which knows the types.
struct KtbRecord {
  std::vector<std::uint8_t> bytes;
};

class KtbWriter {
 public:
  // Header fields, written as they stand.
  std::int32_t ver = 2;
  std::int32_t status = 1;
  std::int32_t tick_rate = 60;
  std::int32_t session_info_update = 0;
  std::int32_t num_buf = 1;
  std::int64_t session_start_date = 0;
  double session_start_time = 0;
  double session_end_time = 0;
  std::int32_t session_lap_count = 0;
  // Default: the number of records added (or passed to Prefix).
  std::optional<std::int32_t> session_record_count;

  // Adds a channel at the end of the record and returns its index. The
  // offset can be changed afterwards through var(i) to build bad layouts.
  int AddVar(std::string name, std::int32_t type, std::int32_t count = 1, std::string unit = {});
  KtbVar& var(int i) { return vars_[static_cast<std::size_t>(i)]; }
  const std::vector<KtbVar>& vars() const { return vars_; }
  // -1 when absent.
  int Find(std::string_view name) const;

  void SetSessionInfo(std::string text) { session_info_ = std::move(text); }
  // Record length: the end of the last channel unless set explicitly.
  std::int32_t BufLen() const;
  void SetBufLen(std::int32_t n) { buf_len_ = n; }

  KtbRecord NewRecord() const;
  // Stores value into element idx of channel var, converted to its type
  // (char and bool: 0/1 byte or the low byte; ints truncated).
  void Set(KtbRecord& rec, int var, int idx, double value) const;
  void Set(KtbRecord& rec, std::string_view name, double value) const { Set(rec, Find(name), 0, value); }
  void AddRecord(KtbRecord rec) { records_.push_back(std::move(rec)); }

  // Offsets where the parts of Build()'s output start.
  std::int32_t VarHeaderOffset() const { return 144; }
  std::int32_t SessionInfoOffset() const;
  std::int32_t BufOffset() const;

  // Header, descriptor table and session info, for a file of `records` records.
  std::string Prefix(std::int64_t records) const;
  std::string EncodeRecord(const KtbRecord& rec) const;
  // The whole file with the records added.
  std::string Build() const;

 private:
  std::vector<KtbVar> vars_;
  std::string session_info_;
  std::optional<std::int32_t> buf_len_;
  std::vector<KtbRecord> records_;
};

// Little-endian patches of a built file, for damaging single fields.
void PutI32(std::string& file, std::size_t off, std::int32_t v);
void PutI64(std::string& file, std::size_t off, std::int64_t v);
void PutF32(std::string& file, std::size_t off, float v);
void PutF64(std::string& file, std::size_t off, double v);

// Header field offsets, for Put*.
inline constexpr std::size_t kKtbOffTickRate = 8;
inline constexpr std::size_t kKtbOffSessionInfoLen = 16;
inline constexpr std::size_t kKtbOffSessionInfoOffset = 20;
inline constexpr std::size_t kKtbOffNumVars = 24;
inline constexpr std::size_t kKtbOffVarHeaderOffset = 28;
inline constexpr std::size_t kKtbOffBufLen = 36;
inline constexpr std::size_t kKtbOffBufOffset = 52;
inline constexpr std::size_t kKtbOffSessionStartDate = 112;
inline constexpr std::size_t kKtbOffSessionRecordCount = 140;
// Descriptor field offsets, relative to the descriptor's start.
inline constexpr std::size_t kKtbVarOffType = 0;
inline constexpr std::size_t kKtbVarOffOffset = 4;
inline constexpr std::size_t kKtbVarOffCount = 8;
inline constexpr std::size_t kKtbVarOffName = 16;

}  // namespace lapwright::testdata
