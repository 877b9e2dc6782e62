/*
 * Notes, for each number parsed, one byte telling how it was written, so that its text can be
 * rebuilt from the samples instead of being kept. gap() takes the separator before a number, then
 * add() the number itself; text() joins the printed samples with the two learned separators.
 * Whatever could not be printed back exactly calls stop(), and add() then ignores later numbers.
 */
#include "historian/reply_transcript.h"

#include "common/calls.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace get_data {

namespace {

// Up to 15 significant digits, a literal is the one decimal of its number of
// places nearest its double, so printing the double with as many places
// gives the literal back; the same holds for an integer up to 2^53 held as a
// double.
constexpr uint64_t kExactDigits = 1000000000000000ULL;
constexpr uint64_t kExactInteger = uint64_t(1) << 53;
constexpr int64_t kMostPlaces = 200;

// `value` with `places` decimals, appended to `out`.
void append_fixed(std::string& out, double value, int places) {
    // The longest double takes a sign, 309 digits, a point and 200 decimals, 511 characters, so
    // the buffer also holds snprintf's terminator.
    char buffer[kMostPlaces + 340];
#if defined(__cpp_lib_to_chars)
    std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                                 places);
    out.append(buffer, written.ptr);
#else
    int size = std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    out.append(buffer, static_cast<size_t>(size));
#endif
}

}  // namespace

// The first separator becomes the pattern; an empty one is refused, since empty means not yet
// learned.
bool Transcript::same_gap(std::string& learned, const char* gap, size_t size) {
    if (learned.empty()) {
        learned.assign(gap, size);
        return size > 0;
    }
    return learned.size() == size && std::memcmp(learned.data(), gap, size) == 0;
}

void Transcript::mark(unsigned char value) {
    if (count_ == capacity_) {
        // Growing calls Python, so the lock is held for that alone; storing a byte needs none.
        WithGil held(gil_);
        size_t capacity = capacity_ < 65536 ? 65536 : capacity_ * 2;
        if (!marks_) {
            marks_ = Ref::own(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
        } else {
            check(PyByteArray_Resize(marks_, static_cast<Py_ssize_t>(capacity)));
        }
        // Resizing may move the bytes, so the pointer is fetched again.
        data_ = PyByteArray_AsString(marks_);
        capacity_ = capacity;
    }
    data_[count_] = static_cast<char>(value);
}

void Transcript::gap(const char* gap, size_t size, bool first_of_row) {
    if (active_ && count_ > 0 && !same_gap(first_of_row ? between_rows_ : within_row_, gap, size)) {
        stop();
    }
}

void Transcript::add(const Number& number, Py_ssize_t end) {
    if (!active_) {
        return;
    }
    unsigned char value = 0;
    // Minus zero is excluded because an integer sample would lose its sign.
    if (number.kind == Kind::integer && !number.inexact && number.digits <= kExactInteger &&
        !(number.negative && number.digits == 0)) {
        value = kInteger;
    } else if (number.kind == Kind::real && !number.scientific && !number.inexact && number.digits < kExactDigits &&
               number.exponent < 0 && -number.exponent <= kMostPlaces) {
        // For 12.5, digits 125 and exponent -1 give mark 1, printed back with one decimal.
        value = static_cast<unsigned char>(-number.exponent);
    } else {
        stop();
        return;
    }
    mark(value);
    ++count_;
    to_ = end;
}

Ref Transcript::text(const Samples& samples, Py_ssize_t width) const {
    std::string out;
    for (size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            // With width 3, numbers 3 and 6, counted from 0, begin rows.
            bool first_of_row = width > 0 && i % static_cast<size_t>(width) == 0;
            out += first_of_row ? between_rows_ : within_row_;
        }
        auto value = static_cast<unsigned char>(data_[i]);
        if (value == kInteger && !samples.real()) {
            out += std::to_string(samples.integer_at(i));
        } else {
            // An integer among real samples prints without decimals: 7.0 gives 7.
            append_fixed(out, samples.real_at(i), value == kInteger ? 0 : value);
        }
    }
    return Ref::own(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace get_data
