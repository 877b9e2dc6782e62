// The text of a streamed body's samples, kept as the samples themselves, one
// format byte per sample and the separators between them, instead of as
// bytes. Where the reader gives up, json.loads needs the whole body; the
// bytes of millions of samples would double the memory a reply takes, while
// their text follows from their values wherever each is written in fixed
// point (no exponent, at most 15 significant digits) and the separators
// repeat: one within rows, one between them.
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

    // Starts at the first sample, which begins at `offset` of the body.
    void begin(Py_ssize_t offset) {
        active_ = true;
        from_ = to_ = offset;
    }
    bool active() const { return active_; }
    // No sample from here on is recorded: the bytes from to() on are the
    // body's own, kept by the source.
    void stop() {
        active_ = false;
        open_ = false;
    }

    // The reader's calls, in the order of the body. A sample begins at `p`
    // of the current piece, the first of its row or not: the bytes since the
    // last sample must be the separator seen before at that place (the first
    // of each kind is learned), else recording stops.
    void sample_begins(const char* p, bool first_of_row) {
        if (open_) {
            open_ = false;
            if (carried_.empty()) {
                check_separator(open_from_, static_cast<size_t>(p - open_from_), first_of_row);
            } else {
                carried_.append(open_from_, p);
                check_separator(carried_.data(), carried_.size(), first_of_row);
                carried_.clear();
            }
        }
    }
    // That sample, scanned into `number`, ends at `p`, offset `end` of the
    // body; room_left() is not 0. Recording stops instead where its literal
    // could not be written again exactly.
    void sample_ends(const Number& number, const char* p, Py_ssize_t end) {
        if (!active_) {
            return;
        }
        unsigned char format = format_of(number);
        if (format == kUnwritable) {
            stop();
            return;
        }
        formats_[count_++] = static_cast<char>(format);
        separator_from(p, end);
    }
    // The current piece ends at `end`, and the next begins at `begin`: the
    // bytes of a separator still open are copied before the piece may go.
    void piece_ends(const char* end) {
        if (open_) {
            carried_.append(open_from_, end);
            if (carried_.size() > kLongestSeparator) {
                stop();
            }
        }
    }
    void piece_begins(const char* begin) { open_from_ = begin; }

    // For a run of samples read in one loop right after a sample, in the
    // same piece: the separator learned within rows (empty until the second
    // sample), and room_left() format bytes that fit from end(), each
    // format_of() its sample, none kUnwritable; added() then counts the n
    // written, the last sample ending at `p`, offset `end` of the body.
    const std::string& within_row() const { return within_row_; }
    size_t room_left() const { return capacity_ - count_; }
    bool full() const { return active_ && count_ == capacity_; }
    char* end() const { return formats_ + count_; }
    void added(size_t n, const char* p, Py_ssize_t end) {
        count_ += n;
        separator_from(p, end);
    }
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

    size_t count() const { return count_; }
    // Room for `capacity` format bytes in all, where that many samples are
    // expected. Takes the lock from `gil` where it has been given up.
    void reserve(size_t capacity);
    // The room past the format bytes recorded let go, where it is much of
    // it. Needs the lock.
    void give_back_room();
    // The body's bytes [from(), to()) are what text() writes.
    Py_ssize_t from() const { return from_; }
    Py_ssize_t to() const { return to_; }

    // The recorded bytes, exactly as the body held them, from the samples in
    // `samples` (rows of `width`, 0 while the first row is open). With the
    // lock.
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
    // The longest separator copied across pieces; a longer one stops
    // recording, and the body's own bytes are kept from there on.
    static constexpr size_t kLongestSeparator = 64;

    void separator_from(const char* p, Py_ssize_t end) {
        to_ = end;
        open_ = active_;
        open_from_ = p;
    }
    void check_separator(const char* bytes, size_t size, bool first_of_row) {
        std::string& learned = first_of_row ? between_rows_ : within_row_;
        if (size > 0 && learned.empty()) {
            learned.assign(bytes, size);
        } else if (size == 0 || learned.size() != size || std::memcmp(learned.data(), bytes, size) != 0) {
            stop();
        }
    }

    GilSwitch* gil_;
    // Invariant: while active_, the body's bytes [from_, to_) are exactly
    // what text() writes from the first count_ samples, the formats and the
    // two separators.
    bool active_ = false;
    Py_ssize_t from_ = 0;
    Py_ssize_t to_ = 0;
    size_t count_ = 0;
    std::string within_row_;
    std::string between_rows_;
    Ref format_bytes_;  // a bytearray of capacity_ bytes, formats_ its data
    char* formats_ = nullptr;
    size_t capacity_ = 0;
    // The separator after the last sample, still being read: open_ while
    // recording; its bytes begin at open_from_ of the current piece, after
    // carried_, those of earlier pieces.
    bool open_ = false;
    const char* open_from_ = nullptr;
    std::string carried_;
};

}  // namespace get_data
