/*
 * Serialises an in-memory channel layout, session text and records into one contiguous binary
 * image. The start of each later part is computed from the current channel list and text, so both
 * must be final before Prefix() or Build() runs. Values reach a record through Set(), which
 * converts them by channel type, and EncodeRecord() then brings the record to the common length.
 * Numeric writes go through PutLE, which throws rather than grow the buffer.
 */
#include "common/ktb_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace lapwright::testdata {

namespace {

// Naming T at the call pins the width in the file, whatever type the expression has:
// PutLE<std::int32_t> writes four bytes.
template <typename T>
void PutLE(std::string& s, std::size_t off, T v) {
  if (off + sizeof(T) > s.size()) throw std::out_of_range("ktb writer: patch outside the file");
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the machines we build on are little-endian
  std::memcpy(s.data() + off, b, sizeof(T));
}

template <typename T>
void PutLE(std::vector<std::uint8_t>& s, std::size_t off, T v) {
  // A double at offset 4 of a 10-byte record would end at 12 and throws.
  if (off + sizeof(T) > s.size()) throw std::out_of_range("ktb writer: value outside the record");
  std::memcpy(s.data() + off, &v, sizeof(T));
}

std::int32_t TypeSize(std::int32_t type) {
  switch (type) {
    case kKtbChar:
    case kKtbBool:
      return 1;
    case kKtbDouble:
      return 8;
    // Unknown codes count as four bytes, so such a channel can be laid out and described; Set() is
    // what refuses it.
    default:
      return 4;
  }
}

// Copies only the text, so the field must already be zero-filled. Text of width bytes or more is
// cut there and gets no terminating zero.
void PutText(std::string& s, std::size_t off, std::size_t width, std::string_view text) {
  std::memcpy(s.data() + off, text.data(), std::min(width, text.size()));
}

}  // namespace

int KtbWriter::AddVar(std::string name, std::int32_t type, std::int32_t count, std::string unit) {
  // The new channel starts at the furthest end of the others, without alignment padding: a float
  // followed by a double gives offsets 0 and 4.
  std::int32_t end = 0;
  for (const KtbVar& v : vars_) end = std::max(end, v.offset + TypeSize(v.type) * v.count);
  KtbVar v;
  v.name = std::move(name);
  v.type = type;
  v.count = count;
  v.offset = end;
  v.unit = std::move(unit);
  // This may move the elements, so a reference taken from var(i) before it must not be used
  // afterwards.
  vars_.push_back(std::move(v));
  return static_cast<int>(vars_.size()) - 1;
}

int KtbWriter::Find(std::string_view name) const {
  // Backwards, so that among channels of the same name the last one added is found.
  for (std::size_t i = vars_.size(); i-- > 0;) {
    if (vars_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::int32_t KtbWriter::BufLen() const {
  if (buf_len_) return *buf_len_;
  std::int32_t end = 0;
  // A negative count takes no room here, and the max below keeps a record at least one byte long
  // even without channels.
  for (const KtbVar& v : vars_) end = std::max(end, v.offset + TypeSize(v.type) * std::max(v.count, 0));
  return std::max(end, 1);
}

std::int32_t KtbWriter::SessionInfoOffset() const {
  return VarHeaderOffset() + static_cast<std::int32_t>(vars_.size()) * 144;
}

// With 3 channels and 100 bytes of text, the text starts at 144 + 3 * 144 = 576 and the records at
// 676.
std::int32_t KtbWriter::BufOffset() const {
  return SessionInfoOffset() + static_cast<std::int32_t>(session_info_.size());
}

KtbRecord KtbWriter::NewRecord() const {
  KtbRecord r;
  // The size is fixed here; a channel added later may lie beyond it, and Set() then throws.
  r.bytes.assign(static_cast<std::size_t>(BufLen()), 0);
  return r;
}

void KtbWriter::Set(KtbRecord& rec, int var, int idx, double value) const {
  // The by-name overload passes on the -1 that Find() gives for an unknown name, which ends here.
  if (var < 0 || static_cast<std::size_t>(var) >= vars_.size()) throw std::out_of_range("ktb writer: no such channel");
  const KtbVar& v = vars_[static_cast<std::size_t>(var)];
  const std::size_t off = static_cast<std::size_t>(v.offset) + static_cast<std::size_t>(idx * TypeSize(v.type));
  switch (v.type) {
    case kKtbChar:
    case kKtbBool:
      // Going through a 64-bit integer keeps the low byte: 300 is stored as 44, -1 as 255.
      PutLE<std::uint8_t>(rec.bytes, off, static_cast<std::uint8_t>(static_cast<std::int64_t>(value)));
      break;
    case kKtbInt:
    case kKtbBitField:
      PutLE<std::int32_t>(rec.bytes, off, static_cast<std::int32_t>(value));
      break;
    case kKtbFloat:
      PutLE<float>(rec.bytes, off, static_cast<float>(value));
      break;
    case kKtbDouble:
      PutLE<double>(rec.bytes, off, value);
      break;
    default:
      throw std::invalid_argument("ktb writer: cannot encode an unknown type");
  }
}

std::string KtbWriter::Prefix(std::int64_t records) const {
  // Zero-filled, so bytes that no field below covers and the tails of short texts read as zero.
  std::string out(static_cast<std::size_t>(BufOffset()), '\0');
  PutLE<std::int32_t>(out, 0, ver);
  PutLE<std::int32_t>(out, 4, status);
  PutLE<std::int32_t>(out, kKtbOffTickRate, tick_rate);
  PutLE<std::int32_t>(out, 12, session_info_update);
  PutLE<std::int32_t>(out, kKtbOffSessionInfoLen, static_cast<std::int32_t>(session_info_.size()));
  PutLE<std::int32_t>(out, kKtbOffSessionInfoOffset, SessionInfoOffset());
  PutLE<std::int32_t>(out, kKtbOffNumVars, static_cast<std::int32_t>(vars_.size()));
  PutLE<std::int32_t>(out, kKtbOffVarHeaderOffset, VarHeaderOffset());
  PutLE<std::int32_t>(out, 32, num_buf);
  PutLE<std::int32_t>(out, kKtbOffBufLen, BufLen());
  PutLE<std::int32_t>(out, 48, static_cast<std::int32_t>(records));
  PutLE<std::int32_t>(out, kKtbOffBufOffset, BufOffset());
  PutLE<std::int64_t>(out, kKtbOffSessionStartDate, session_start_date);
  PutLE<double>(out, 120, session_start_time);
  PutLE<double>(out, 128, session_end_time);
  PutLE<std::int32_t>(out, 136, session_lap_count);
  PutLE<std::int32_t>(out, kKtbOffSessionRecordCount,
                      session_record_count.value_or(static_cast<std::int32_t>(records)));
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const KtbVar& v = vars_[i];
    const std::size_t base = 144 + i * 144;
    PutLE<std::int32_t>(out, base + kKtbVarOffType, v.type);
    PutLE<std::int32_t>(out, base + kKtbVarOffOffset, v.offset);
    PutLE<std::int32_t>(out, base + kKtbVarOffCount, v.count);
    PutText(out, base + kKtbVarOffName, 32, v.name);
    PutText(out, base + 48, 64, v.description);
    PutText(out, base + 112, 32, v.unit);
  }
  std::memcpy(out.data() + SessionInfoOffset(), session_info_.data(), session_info_.size());
  return out;
}

std::string KtbWriter::EncodeRecord(const KtbRecord& rec) const {
  std::string out(static_cast<std::size_t>(BufLen()), '\0');
  // A record shorter than BufLen() is padded with zeros and a longer one is cut, so that record i
  // starts at BufOffset() + i * BufLen().
  std::memcpy(out.data(), rec.bytes.data(), std::min(out.size(), rec.bytes.size()));
  return out;
}

std::string KtbWriter::Build() const {
  std::string out = Prefix(static_cast<std::int64_t>(records_.size()));
  for (const KtbRecord& r : records_) out += EncodeRecord(r);
  return out;
}

// The parameter type selects the width. An offset too close to the end throws, so the file's
// length never changes.
void PutI32(std::string& file, std::size_t off, std::int32_t v) { PutLE(file, off, v); }
void PutI64(std::string& file, std::size_t off, std::int64_t v) { PutLE(file, off, v); }
void PutF32(std::string& file, std::size_t off, float v) { PutLE(file, off, v); }
void PutF64(std::string& file, std::size_t off, double v) { PutLE(file, off, v); }

}  // namespace lapwright::testdata
