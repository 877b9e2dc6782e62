// The text of a streamed body's samples, kept as the samples themselves, one
// format byte per sample and the separators between them, instead of as
// bytes. Where the reader gives up, json.loads needs the whole body; the
// bytes of millions of samples would double the memory a reply takes, while
// their text follows from their values wherever each is written in fixed
// point (no exponent, at most 15 significant digits) and the separators
// repeat: one within rows, one between them. What of the body it stands for
// is the sink's to say (sample_sink.h).
#pragma once

#include "common/gil.h"
#include "historian/reply/number_literal.h"
#include "historian/reply/sample_buffer.h"

#include <cstring>
#include <string>

namespace get_data {

class SampleText {
public:
    explicit SampleText(GilSwitch* gil) : gil_(gil) {}

    // The bytes between two samples, the second the first of its row or
    // not: the first of each kind is learned, and each later one must be
    // the same. False where it is not (or is empty).
    bool separator(const char* bytes, size_t size, bool first_of_row) {
        std::string& learned = first_of_row ? between_rows_ : within_row_;
        if (size > 0 && learned.empty()) {
            learned.assign(bytes, size);
            return true;
        }
        return size > 0 && learned.size() == size && std::memcmp(learned.data(), bytes, size) == 0;
    }
    // The separator learned within rows (empty until the second sample).
    const std::string& within_row() const { return within_row_; }

    // The format byte of a sample's literal, kUnwritable where its text
    // could not be written again exactly.
    static unsigned char format_of(const Number& number) {
        if (number.kind == Kind::integer) {
            bool exact = !number.inexact && number.digits <= kExactInteger && !(number.negative && number.digits == 0);
            return exact ? kInteger : kUnwritable;
        }
        bool exact = !number.scientific && !number.inexact && number.digits < kExactDigits && number.exponent < 0 &&
                     -number.exponent <= kMostPlaces;
        return exact ? static_cast<unsigned char>(-number.exponent) : kUnwritable;
    }
    static constexpr unsigned char kUnwritable = 0;

    // The format bytes: count() recorded; room_left() more fit from end(),
    // each format_of() its sample and none kUnwritable; added(n) then counts
    // the n written.
    size_t count() const { return count_; }
    size_t room_left() const { return capacity_ - count_; }
    char* end() const { return formats_ + count_; }
    void added(size_t n) { count_ += n; }
    // Room for `capacity` format bytes in all, where that many samples are
    // expected. Takes the lock from `gil` where it has been given up.
    void reserve(size_t capacity);
    // The room past the format bytes recorded let go, where it is much of
    // it. Needs the lock.
    void give_back_room();

    // The recorded samples' bytes, as the body held them, from the first
    // count() of `samples` (rows of `width`, 0 while the first row is open).
    // With the lock.
    Ref text(const Samples& samples, Py_ssize_t width) const;

private:
    // A format byte: kInteger for an integer literal, else the count of
    // decimals of a real one written without an exponent; never kUnwritable.
    static constexpr unsigned char kInteger = 0xff;
    // Up to 15 significant digits, a literal is the one decimal of its number
    // of places nearest its double, so printing the double with as many
    // places gives the literal back; the same holds for an integer up to 2^53
    // held as a double.
    static constexpr uint64_t kExactDigits = 1000000000000000ULL;
    static constexpr uint64_t kExactInteger = uint64_t(1) << 53;
    static constexpr int64_t kMostPlaces = 200;

    GilSwitch* gil_;
    size_t count_ = 0;
    std::string within_row_;
    std::string between_rows_;
    Ref format_bytes_;  // a bytearray of capacity_ bytes, formats_ its data
    char* formats_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace get_data
