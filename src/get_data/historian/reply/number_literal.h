// Number literals of a reply: JSON's grammar, checked exactly, and the value
// json.loads gives each one.
#pragma once

#include "common/gil.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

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

// The eight bytes from `p` as one integer, p[0] in its lowest byte.
inline uint64_t eight_bytes(const char* p) {
    uint64_t bytes = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int i = 7; i >= 0; --i) {
        bytes = bytes << 8 | static_cast<unsigned char>(p[i]);
    }
#else
    std::memcpy(&bytes, p, 8);
#endif
    return bytes;
}

// How many of those bytes, from the lowest, are digits: a byte below '0'
// sets its top bit in `below`, one above '9' in `above` (0x46 + 0x3a is 0x80).
// Borrows and carries only run upwards, from the first byte that is not a
// digit, so the bytes up to it are judged rightly.
inline int leading_digits(uint64_t bytes) {
    uint64_t below = bytes - 0x3030303030303030ULL;
    uint64_t above = bytes + 0x4646464646464646ULL;
    uint64_t others = (below | above) & 0x8080808080808080ULL;
    if (others == 0) {
        return 8;
    }
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(others) / 8;
#elif defined(_MSC_VER) && defined(_WIN64)
    unsigned long lowest = 0;
    _BitScanForward64(&lowest, others);
    return static_cast<int>(lowest / 8);
#else
    int count = 0;
    while ((others & 0x80) == 0) {
        others >>= 8;
        ++count;
    }
    return count;
#endif
}

// The value of the first `count` (1 to 8) digits of `bytes`: moved to the
// top, below them zeros, then the digits joined in pairs, fours and eights.
inline uint64_t value_of_digits(uint64_t bytes, int count) {
    uint64_t v = bytes << (8 * (8 - count));
    v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// The literals a historian writes, -?(0|[1-9][0-9]*)(\.[0-9]+)? with at
// most 8 digits on each side of the point and 15 in all, read eight bytes at
// a time from `s` with no check of where the piece ends: the caller has
// kShortReach bytes from `s` in it. Returns where the literal ends, or null
// for any other literal (longer, with an exponent, followed by a character
// that continues it, or invalid), which scan_number then reads. Inline: it
// is the reader's inner loop.
constexpr std::ptrdiff_t kShortReach = 24;
inline const char* scan_short_number(const char* s, Number& number) {
    static const uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    number = Number();
    // The digits' bytes are loaded both at `s` and past a sign, and the sign
    // picks one: the load does not wait for the sign.
    uint64_t unsigned_bytes = eight_bytes(s);
    uint64_t signed_bytes = eight_bytes(s + 1);
    number.negative = *s == '-';
    const char* p = s + (number.negative ? 1 : 0);
    uint64_t whole = number.negative ? signed_bytes : unsigned_bytes;
    int count = leading_digits(whole);
    // JSON has no leading zeros; nine digits or more are scan_number's.
    if (count == 0 || (count > 1 && *p == '0') || (count == 8 && digit(p[8]))) {
        return nullptr;
    }
    p += count;
    if (*p != '.') {
        number.digits = value_of_digits(whole, count);
        number.kind = Kind::integer;
        return number_char(*p) ? nullptr : p;
    }
    uint64_t fraction = eight_bytes(p + 1);
    int places = leading_digits(fraction);
    if (places == 0 || count + places > 15 || (places == 8 && digit(p[9]))) {
        return nullptr;
    }
    if (count + places <= 8) {
        // Both sides in one run of digits, the point taken out.
        uint64_t joined = (whole & ((uint64_t(1) << (8 * count)) - 1)) | fraction << (8 * count);
        number.digits = value_of_digits(joined, count + places);
    } else {
        number.digits = value_of_digits(whole, count) * kTens[places] + value_of_digits(fraction, places);
    }
    number.exponent = -places;
    number.kind = Kind::real;
    p += 1 + places;
    // In a row, the separator most often follows: checked first.
    return *p == ',' || !number_char(*p) ? p : nullptr;
}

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
