// Number literals of a reply: JSON's grammar, checked exactly, and the value
// json.loads gives each one.
#pragma once

#include "common/gil.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>

namespace get_data {

enum class Kind { invalid, integer, real };

// A literal checked against -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
// with its decimal digits gathered on the way.
struct Number {
    Kind kind = Kind::invalid;
    bool negative = false;
    uint64_t digits = 0;      // the literal's digits without the point, while they fit
    bool inexact = false;     // more than 19 digits: `digits` does not hold them
    int64_t exponent = 0;     // the value is digits * 10^exponent
    bool scientific = false;  // written with an exponent part
};

inline bool digit(int c) { return c >= '0' && c <= '9'; }

// The characters that can continue a literal. A literal followed by one of
// them is not one json.loads reads as the reader does.
inline bool number_char(char c) { return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Reads the longest literal that starts at `s`, in one pass over its
// characters, and returns where it stops. `number.kind` is invalid where the
// grammar is not complete there, or where the literal is an integer with
// more digits than the interpreter may convert.
const char* scan_number(const char* s, const char* e, Number& number);

// The literals a historian writes, -?(0|[1-9][0-9]*)(\.[0-9]+)? with at
// most 8 digits on each side of the point, read from `s` with no check of
// where the piece ends: the caller has kShortReach bytes from `s` in it.
// Returns where the literal ends, or null for any other literal (longer, with
// an exponent, followed by a character that continues it, or invalid), which
// scan_number then reads.
constexpr std::ptrdiff_t kShortReach = 24;
const char* scan_short_number(const char* s, Number& number);

// The double of a real literal, exact from its digits alone where both the
// digits (up to 2^53) and the power of ten (up to 10^22) are exact doubles:
// one multiplication or division then rounds correctly.
inline bool exact_real(const Number& number, double& value) {
#if FLT_EVAL_METHOD == 0
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (number.inexact || number.digits > (uint64_t(1) << 53) || number.exponent < -22 || number.exponent > 22) {
        return false;
    }
    value = static_cast<double>(number.digits);
    value = number.exponent < 0 ? value / kPowers[-number.exponent] : value * kPowers[number.exponent];
    value = number.negative ? -value : value;
    return true;
#else
    (void)number;
    (void)value;
    return false;
#endif
}

// The correctly rounded double of a valid real literal [s, e), as float()
// gives it. The rare literal that needs float() itself takes the lock from
// `gil` for it.
double real_of(const Number& number, const char* s, const char* e, GilSwitch* gil);

// A count as json.loads decodes it: int(literal) or float(literal).
struct Literal {
    std::string text;
    Kind kind = Kind::invalid;

    Ref value() const;
};

}  // namespace get_data
