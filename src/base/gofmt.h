#pragma once
// Number and text forms as Go's fmt prints them; the program's messages and
// story texts are specified in those forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace lapwright::base {

// %q: double-quoted with Go's escaping (\a \b \f \n \r \t \v \\ \", \xNN for
// invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);

// %g / %v of a float64: the shortest digits that round-trip, in exponent
// form (1e+06, 1.5e-05) when the decimal exponent is < -4 or >= 6, else
// plain (123456, 0.0001). NaN, +Inf, -Inf as Go writes them.
std::string FormatG(double v);

// %v of a float64 (identical to %g for shortest formatting in Go).
inline std::string FormatV(double v) { return FormatG(v); }

// %.Nf: fixed notation with `precision` decimals, rounded as Go does
// (correctly rounded, half to even on exact ties of the binary value).
std::string FormatFixed(double v, int precision);

// %d
std::string FormatInt(std::int64_t v);

}  // namespace lapwright::base
