// The samples' part of a streamed body, kept as the samples themselves and a
// mark per sample instead of as bytes. Where the reader falls back to
// json.loads, the whole body must be there; the bytes of millions of samples
// would double the memory a reply takes, while their text follows from their
// values wherever each is written in fixed point (no exponent, at most 15
// significant digits) and the separators between samples repeat.
#pragma once

#include "common/gil.h"
#include "historian/reply/number_literal.h"
#include "historian/reply/sample_buffer.h"

#include <cstring>
#include <string>

namespace get_data {

class Transcript {
public:
    explicit Transcript(GilSwitch* gil) : gil_(gil) {}

    // Starts at the first sample, which begins at `offset` of the body.
    void begin(Py_ssize_t offset) {
        active_ = true;
        from_ = to_ = offset;
    }
    bool active() const { return active_; }
    // No sample after this point is transcribed; the bytes from to() on are
    // the body's own.
    void stop() { active_ = false; }

    // [gap, gap + size): the bytes between the last sample and the next,
    // which is the first of its row or not. Stops where they differ from
    // those seen before at the same place.
    void gap(const char* gap, size_t size, bool first_of_row) {
        if (active_ && count_ > 0 && !same_gap(first_of_row ? between_rows_ : within_row_, gap, size)) {
            stop();
        }
    }
    // The next sample, the `count()`-th, scanned into `number` and ending at
    // offset `end` of the body, where room_left() is not 0. Stops instead
    // where its literal could not be written back exactly.
    void add(const Number& number, Py_ssize_t end) {
        if (!active_) {
            return;
        }
        unsigned char value = mark_of(number);
        if (value == kUnwritable) {
            stop();
            return;
        }
        data_[count_++] = static_cast<char>(value);
        to_ = end;
    }

    // For a run of samples read in one loop: the separator learned within
    // rows (empty until the second sample), and room_left() marks that fit
    // from end(), each mark_of() its sample, none kUnwritable; added() then
    // counts the n written, the last sample ending at offset `to`.
    const std::string& within_row() const { return within_row_; }
    size_t room_left() const { return capacity_ - count_; }
    char* end() const { return data_ + count_; }
    void added(size_t n, Py_ssize_t to) {
        count_ += n;
        to_ = to;
    }
    static unsigned char mark_of(const Number& number) {
        if (number.kind == Kind::integer) {
            bool exact = !number.inexact && number.digits <= kExactInteger && !(number.negative && number.digits == 0);
            return exact ? kInteger : kUnwritable;
        }
        bool exact = !number.scientific && !number.inexact && number.digits < kExactDigits && number.exponent < 0 &&
                     -number.exponent <= kMostPlaces;
        return exact ? static_cast<unsigned char>(-number.exponent) : kUnwritable;
    }
    static constexpr unsigned char kUnwritable = 0;

    size_t count() const { return count_; }
    // Room for `capacity` marks in all, where that many samples are expected.
    void reserve(size_t capacity);
    // The body's bytes [from(), to()) are what text() writes.
    Py_ssize_t from() const { return from_; }
    Py_ssize_t to() const { return to_; }

    // The transcribed bytes, exactly as the body held them, from the samples
    // in `samples` (rows of `width`, 0 while the first row is open). With
    // the lock.
    Ref text(const Samples& samples, Py_ssize_t width) const;

private:
    // A mark: kInteger for an integer literal, else the count of decimals of
    // a real one written without an exponent; never kUnwritable.
    static constexpr unsigned char kInteger = 0xff;
    // Up to 15 significant digits, a literal is the one decimal of its number
    // of places nearest its double, so printing the double with as many
    // places gives the literal back; the same holds for an integer up to 2^53
    // held as a double.
    static constexpr uint64_t kExactDigits = 1000000000000000ULL;
    static constexpr uint64_t kExactInteger = uint64_t(1) << 53;
    static constexpr int64_t kMostPlaces = 200;

    static bool same_gap(std::string& learned, const char* gap, size_t size) {
        if (learned.size() == size && std::memcmp(learned.data(), gap, size) == 0) {
            return true;
        }
        if (learned.empty()) {
            learned.assign(gap, size);
            return size > 0;
        }
        return false;
    }

    GilSwitch* gil_;
    bool active_ = false;
    Py_ssize_t from_ = 0;
    Py_ssize_t to_ = 0;
    size_t count_ = 0;
    std::string within_row_;
    std::string between_rows_;
    Ref marks_;
    char* data_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace get_data
