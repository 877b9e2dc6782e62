#include "historian/reply/number_literal.h"

#include <cfloat>
#include <charconv>
#include <system_error>

namespace get_data {

namespace {

// Beyond this many digits an integer may exceed the interpreter's limit on
// int() conversions (sys.set_int_max_str_digits accepts no lower limit), and
// json.loads would raise.
constexpr size_t kSafeIntegerDigits = 640;

void gather(Number& number, char c, int64_t shift) {
    if (number.digits < 1000000000000000000ULL) {
        number.digits = number.digits * 10 + static_cast<uint64_t>(c - '0');
        number.exponent += shift;
    } else {
        number.inexact = true;
    }
}

// float(literal), which is what json.loads calls for a real literal.
double python_float(const char* s, const char* e, GilSwitch* gil) {
    WithGil held(gil);
    Ref literal = Ref::own(PyUnicode_FromStringAndSize(s, e - s));
    Ref value = Ref::own(PyFloat_FromString(literal));
    return PyFloat_AsDouble(value);
}

}  // namespace

const char* scan_number(const char* s, const char* e, Number& number) {
    number = Number();
    const char* p = s;
    if (p < e && *p == '-') {
        number.negative = true;
        ++p;
    }
    const char* first = p;
    if (p < e && *p == '0') {
        ++p;
    } else if (p < e && *p >= '1' && *p <= '9') {
        for (; p < e && digit(*p); ++p) {
            gather(number, *p, 0);
        }
    } else {
        return p;
    }
    size_t integer_digits = static_cast<size_t>(p - first);
    Kind kind = Kind::integer;
    if (p < e && *p == '.') {
        ++p;
        if (p == e || !digit(*p)) {
            return p;
        }
        for (; p < e && digit(*p); ++p) {
            gather(number, *p, -1);
        }
        kind = Kind::real;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool below = p < e && *p == '-';
        if (p < e && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p == e || !digit(*p)) {
            return p;
        }
        int64_t power = 0;
        for (; p < e && digit(*p); ++p) {
            if (power < 1000000000) {
                power = power * 10 + (*p - '0');
            }
        }
        number.exponent += below ? -power : power;
        number.scientific = true;
        kind = Kind::real;
    }
    if (!(kind == Kind::integer && integer_digits > kSafeIntegerDigits)) {
        number.kind = kind;
    }
    return p;
}

// exact_real covers the samples a historian writes. from_chars takes the
// rest, and leaves overflow and underflow to float(), which gives them their
// infinities and zeros.
double real_of(const Number& number, const char* s, const char* e, GilSwitch* gil) {
    double value = 0;
    if (exact_real(number, value)) {
        return value;
    }
#if defined(__cpp_lib_to_chars)
    std::from_chars_result parsed = std::from_chars(s, e, value);
    if (parsed.ec == std::errc() && parsed.ptr == e) {
        return value;
    }
#endif
    return python_float(s, e, gil);
}

Ref Literal::value() const {
    if (kind == Kind::integer) {
        return Ref::own(PyLong_FromString(text.c_str(), nullptr, 10));
    }
    Ref literal = Ref::own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return Ref::own(PyFloat_FromString(literal));
}

}  // namespace get_data
