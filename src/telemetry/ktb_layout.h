#pragma once
// The .ktb file layout: sizes, field offsets, limits and little-endian
// decoders. Every decoder that takes (pointer, limit) refuses a field that
// does not lie wholly inside [pointer, limit); the unchecked Decode* forms are
// for callers that have already proved the bytes are there (the record decode
// plan checks each channel against the record length once).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"

namespace lapwright::telemetry::internal {

// ---- Sizes and limits -------------------------------------------------------

inline constexpr std::size_t kKTBMainHeaderSize = 112;
inline constexpr std::size_t kKTBHeaderSize = 144;  // main header + disk sub-header
inline constexpr std::size_t kKTBVarHeaderSize = 144;
inline constexpr std::size_t kKTBVarNameSize = 32;

inline constexpr std::int32_t kKTBMaxNumVars = 4096;
inline constexpr std::int32_t kKTBMaxSessionInfoLen = 16 << 20;
inline constexpr std::int32_t kKTBMaxVarCount = 256;
inline constexpr std::int64_t kKTBMaxRecords = 2000000;

// ---- Field offsets ------------------------------------------------------------

// Main header.
inline constexpr std::size_t kOffVer = 0;
inline constexpr std::size_t kOffStatus = 4;
inline constexpr std::size_t kOffTickRate = 8;
inline constexpr std::size_t kOffSessionInfoUpdate = 12;
inline constexpr std::size_t kOffSessionInfoLen = 16;
inline constexpr std::size_t kOffSessionInfoOffset = 20;
inline constexpr std::size_t kOffNumVars = 24;
inline constexpr std::size_t kOffVarHeaderOffset = 28;
inline constexpr std::size_t kOffNumBuf = 32;
inline constexpr std::size_t kOffBufLen = 36;
inline constexpr std::size_t kOffBuf0TickCount = 48;
inline constexpr std::size_t kOffBufOffset = 52;  // offset field of sample buffer 0
// Disk sub-header.
inline constexpr std::size_t kOffSessionStartDate = 112;
inline constexpr std::size_t kOffSessionStartTime = 120;
inline constexpr std::size_t kOffSessionEndTime = 128;
inline constexpr std::size_t kOffSessionLapCount = 136;
inline constexpr std::size_t kOffSessionRecordCount = 140;
// Variable descriptor.
inline constexpr std::size_t kOffVarType = 0;
inline constexpr std::size_t kOffVarOffset = 4;
inline constexpr std::size_t kOffVarCount = 8;
inline constexpr std::size_t kOffVarCountAsTime = 12;
inline constexpr std::size_t kOffVarName = 16;
inline constexpr std::size_t kOffVarDesc = 48;
inline constexpr std::size_t kOffVarUnit = 112;
inline constexpr std::size_t kKTBVarDescSize = 64;
inline constexpr std::size_t kKTBVarUnitSize = 32;

// Value type codes.
inline constexpr std::int32_t kTelkitChar = 0;
inline constexpr std::int32_t kTelkitBool = 1;
inline constexpr std::int32_t kTelkitInt = 2;
inline constexpr std::int32_t kTelkitBitField = 3;
inline constexpr std::int32_t kTelkitFloat = 4;
inline constexpr std::int32_t kTelkitDouble = 5;

// Element size of a value type, or "unknown telkit var type %d".
[[nodiscard]] inline base::Result<std::int32_t> telkitTypeSize(std::int32_t type) {
  switch (type) {
    case kTelkitChar:
    case kTelkitBool:
      return 1;
    case kTelkitInt:
    case kTelkitBitField:
    case kTelkitFloat:
      return 4;
    case kTelkitDouble:
      return 8;
    default:
      return base::Failf("unknown telkit var type {}", type);
  }
}

// ---- Decoders -----------------------------------------------------------------

template <typename T>
inline T DecodeFixed(const std::uint8_t* p) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(p[0]);
  } else {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    return std::bit_cast<T>(u);
  }
}

inline std::int32_t DecodeFixedI32(const std::uint8_t* p) { return DecodeFixed<std::int32_t>(p); }
inline std::int64_t DecodeFixedI64(const std::uint8_t* p) { return DecodeFixed<std::int64_t>(p); }
inline float DecodeFloat32(const std::uint8_t* p) { return DecodeFixed<float>(p); }
inline double DecodeFloat64(const std::uint8_t* p) { return DecodeFixed<double>(p); }

// True when `width` bytes at p+off lie inside [p, limit). Written so that no
// pointer past limit is ever formed and off+width cannot wrap.
inline bool FieldFits(const std::uint8_t* p, const std::uint8_t* limit, std::uint64_t off, std::uint64_t width) {
  const auto avail = static_cast<std::uint64_t>(limit - p);
  return off <= avail && width <= avail - off;
}

// Checked forms: false (and *out untouched) when the field is not inside the
// buffer.
template <typename T>
[[nodiscard]] inline bool GetFixed(const std::uint8_t* p, const std::uint8_t* limit, std::uint64_t off, T* out) {
  if (!FieldFits(p, limit, off, sizeof(T))) return false;
  *out = DecodeFixed<T>(p + off);
  return true;
}

// A zero-padded text field of at most `width` bytes, trailing zero bytes
// removed (bytes after the first zero but before the padding stay, as the
// file holds them).
[[nodiscard]] inline bool GetPaddedText(const std::uint8_t* p, const std::uint8_t* limit, std::uint64_t off,
                                        std::uint64_t width, std::string* out) {
  if (!FieldFits(p, limit, off, width)) return false;
  const char* s = reinterpret_cast<const char*>(p + off);
  std::size_t n = width;
  while (n > 0 && s[n - 1] == '\0') --n;
  out->assign(s, n);
  return true;
}

// ---- Decoded records ----------------------------------------------------------

struct ktbHeader {
  std::int32_t Ver = 0;
  std::int32_t Status = 0;
  std::int32_t TickRate = 0;
  std::int32_t SessionInfoUpdate = 0;
  std::int32_t SessionInfoLen = 0;
  std::int32_t SessionInfoOffset = 0;
  std::int32_t NumVars = 0;
  std::int32_t VarHeaderOffset = 0;
  std::int32_t NumBuf = 0;
  std::int32_t BufLen = 0;
  std::int32_t BufOffset = 0;
};

struct ktbDiskSubHeader {
  std::int64_t SessionStartDate = 0;
  double SessionStartTime = 0;
  double SessionEndTime = 0;
  std::int32_t SessionLapCount = 0;
  std::int32_t SessionRecordCount = 0;
};

struct ktbVarHeader {
  std::int32_t Type = 0;
  std::int32_t Offset = 0;
  std::int32_t Count = 0;
  bool CountAsTime = false;
  std::string Name;
  std::string Unit;
};

// The fixed extents make the sizes part of the type: these read only inside.
inline void DecodeHeader(std::span<const std::uint8_t, kKTBHeaderSize> raw, ktbHeader* h, ktbDiskSubHeader* sub) {
  const std::uint8_t* p = raw.data();
  h->Ver = DecodeFixedI32(p + kOffVer);
  h->Status = DecodeFixedI32(p + kOffStatus);
  h->TickRate = DecodeFixedI32(p + kOffTickRate);
  h->SessionInfoUpdate = DecodeFixedI32(p + kOffSessionInfoUpdate);
  h->SessionInfoLen = DecodeFixedI32(p + kOffSessionInfoLen);
  h->SessionInfoOffset = DecodeFixedI32(p + kOffSessionInfoOffset);
  h->NumVars = DecodeFixedI32(p + kOffNumVars);
  h->VarHeaderOffset = DecodeFixedI32(p + kOffVarHeaderOffset);
  h->NumBuf = DecodeFixedI32(p + kOffNumBuf);
  h->BufLen = DecodeFixedI32(p + kOffBufLen);
  h->BufOffset = DecodeFixedI32(p + kOffBufOffset);
  sub->SessionStartDate = DecodeFixedI64(p + kOffSessionStartDate);
  sub->SessionStartTime = DecodeFloat64(p + kOffSessionStartTime);
  sub->SessionEndTime = DecodeFloat64(p + kOffSessionEndTime);
  sub->SessionLapCount = DecodeFixedI32(p + kOffSessionLapCount);
  sub->SessionRecordCount = DecodeFixedI32(p + kOffSessionRecordCount);
}

inline void DecodeVarHeader(std::span<const std::uint8_t, kKTBVarHeaderSize> raw, ktbVarHeader* v) {
  const std::uint8_t* p = raw.data();
  v->Type = DecodeFixedI32(p + kOffVarType);
  v->Offset = DecodeFixedI32(p + kOffVarOffset);
  v->Count = DecodeFixedI32(p + kOffVarCount);
  v->CountAsTime = p[kOffVarCountAsTime] != 0;
  (void)GetPaddedText(p, p + kKTBVarHeaderSize, kOffVarName, kKTBVarNameSize, &v->Name);
  (void)GetPaddedText(p, p + kKTBVarHeaderSize, kOffVarUnit, kKTBVarUnitSize, &v->Unit);
}

}  // namespace lapwright::telemetry::internal
