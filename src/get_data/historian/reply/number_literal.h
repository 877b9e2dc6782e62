// Number literals of a reply: JSON's grammar, checked exactly, and the value
// json.loads gives each one.
#pragma once

#include "common/gil.h"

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
