#include "historian/reply/grammar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

// SSE2 is part of every x86-64 processor; elsewhere the commas are counted
// a byte at a time.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define READER_HAS_SSE2 1
#endif

namespace get_data {

namespace {

constexpr int kDeepest = 64;

// The commas in [from, to); `closes` tells whether a "]" is among those
// bytes. Sixteen bytes at a time where SSE2 is there.
size_t commas_in(const char* from, const char* to, bool& closes) {
    size_t count = 0;
    bool closed = false;
    const char* b = from;
#if defined(READER_HAS_SSE2)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i close = _mm_set1_epi8(']');
    const __m128i zero = _mm_setzero_si128();
    while (to - b >= 16) {
        // Counted in each byte's lane for up to 255 blocks, then summed.
        const char* stop = b + 16 * std::min<std::ptrdiff_t>(255, (to - b) / 16);
        __m128i counts = zero;
        __m128i closing = zero;
        for (; b < stop; b += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, comma));
            closing = _mm_or_si128(closing, _mm_cmpeq_epi8(bytes, close));
        }
        __m128i sums = _mm_sad_epu8(counts, zero);
        count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        closed = closed || _mm_movemask_epi8(closing) != 0;
    }
#endif
    for (; b < to; ++b) {
        count += *b == ',' ? 1 : 0;
        closed = closed || *b == ']';
    }
    closes = closed;
    return count;
}

bool plain(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != '"' && u != '\\';
}

// The loop of run_of_samples, for a separator of `separator` bytes ("," or
// ", "): its length a constant of each copy, the loop tests it for no
// sample and keeps its state in registers, where one copy for both left
// it on the stack. Returns where the last sample taken ends.
template <size_t separator>
const char* samples_after(SampleSink& sink, SampleRun& run, const char* p, const char* last) {
    while (run.n < run.room && p <= last && p[0] == ',' && (separator == 1 || p[1] == ' ')) {
        Number number;
        const char* s = p + separator;
        const char* e = scan_short_number(s, number);
        if (e == nullptr || sink.take<false>(run, number, s, e) != Taken::taken) {
            break;
        }
        p = e;
    }
    return p;
}

}  // namespace

bool ReplyReader::read() {
    blanks();
    if (!take('{')) {
        return false;
    }
    std::unordered_set<std::string> keys;
    bool whole = members<true>([&](const std::string& key) {
        // json.loads keeps the last of equal keys; no reply has them.
        return keys.insert(key).second && member(key);
    });
    if (!whole) {
        return false;
    }
    blanks();
    bool counted = counts_ == Counts::skip || (keys.count("BeforeCleanSamNum") && keys.count("AfterCleanSamNum"));
    return peek() == -1 && keys.count("ClearData") && counted;
}

bool ReplyReader::member(const std::string& key) {
    if (key == "ClearData") {
        bool whole = clear_data();
        sink_.rows_end(whole);
        return whole;
    }
    if (counts_ == Counts::read && key == "BeforeCleanSamNum") {
        return count(before_);
    }
    if (counts_ == Counts::read && key == "AfterCleanSamNum") {
        return count(after_);
    }
    return skip_value(0);
}

// [[n, n, ...], [n, n, ...], ...]: at least one row, every row of the first
// row's non-zero length.
bool ReplyReader::clear_data() {
    if (!take('[')) {
        return false;
    }
    blanks();
    data_begin_ = consumed();
    for (;;) {
        if (!take('[')) {
            return false;
        }
        for (;;) {
            blanks();
            if (!sample()) {
                return false;
            }
            run_of_samples();
            After next = after_element(']');
            if (next != After::more) {
                if (next == After::invalid) {
                    return false;
                }
                break;
            }
        }
        if (!sink_.row_ends()) {
            return false;
        }
        After next = after_element(']');
        if (next != After::more) {
            return next == After::end;
        }
    }
}

// Room for the samples still to come, once the buffer is full: judged by
// the bytes the samples so far took and the length of the body, so that a
// reply is sized once, after its first few thousand samples, where its
// samples are alike. Each growth takes the lock, which the caller's thread
// may hold for a while, and may copy the samples so far.
void ReplyReader::make_room() {
    constexpr size_t kFirst = 4096;
    constexpr double kSampleBytes = 8;  // a sample's room in the buffer
    size_t count = sink_.count();
    size_t expected = count + kFirst;
    if (count > 0) {
        double used = static_cast<double>(std::max<Py_ssize_t>(1, consumed() - data_begin_));
        Py_ssize_t rest = std::max<Py_ssize_t>(0, source_.length() - consumed());
        // Samples stand only before the "]]" that closes the rows: where the
        // piece or the source shows it, nothing after it is counted, however
        // long the members that follow.
        size_t close = std::string_view(p_, static_cast<size_t>(end_ - p_)).find("]]");
        if (close != std::string_view::npos) {
            rest = std::min(rest, static_cast<Py_ssize_t>(close));
        } else {
            Py_ssize_t later = source_.rows_close_from(source_.start() + (end_ - begin_));
            if (later >= 0) {
                rest = std::min(rest, later - consumed());
            }
        }
        // A little room over the estimate, as samples differ by a few
        // characters, but never room of more bytes than the rest has, eight
        // a sample, or than the samples so far take: where the rest is not
        // samples (a long member after rows whose end is not yet in sight),
        // the room then costs no more than the plain route's bytes of the
        // rest or its list of the samples so far, and goes back at the rows'
        // end. Samples of nine bytes or more with their separator are sized
        // once still, denser ones in a few steps. And a sixteenth at least,
        // so that an estimate that fell short is not followed by many small
        // steps.
        double estimate = static_cast<double>(count) * (used + static_cast<double>(rest)) / used * 1.01;
        double most = static_cast<double>(count) +
                      std::max(static_cast<double>(rest) / kSampleBytes, static_cast<double>(count));
        expected = std::max({expected, count + count / 16, static_cast<size_t>(std::min(estimate, most))});
    }
    sink_.reserve(expected);
}

// One sample, whatever its literal: scanned here, taken by the sink.
bool ReplyReader::sample() {
    sink_.sample_begins(p_, consumed());
    if (sink_.full()) {
        make_room();
    }
    Number number;
    const char *s = nullptr, *e = nullptr;
    return literal(number, s, e) && sink_.sample(number, s, e, p_, consumed());
}

// Whether a long run is read in two halves: where a CPU is left for the side
// thread beside every body the process reads at once.
bool ReplyReader::halves_gain() const {
#if defined(READER_HALVES_ALWAYS)
    return true;
#else
    return side_thread_gains(cpus_, source_.readers_at_once());
#endif
}

// The samples that follow the one just read in its row, read in one tight
// loop while they are the common kind: each after the same separator, ","
// or ", ", with a literal scan_short_number reads, inside the piece, that
// the sink takes without a step (SampleSink::take). It stops before the
// first that is not, at the width of the rows, and where a buffer would
// have to grow: sample() reads that one. Its state is local (SampleRun),
// handed back at its end to the sink and p_.
void ReplyReader::run_of_samples() {
    constexpr std::ptrdiff_t kReach = kShortReach + 2;
    if (end_ - p_ < kReach || *p_ != ',') {
        return;
    }
    bool blank = p_[1] == ' ';
    SampleRun run = sink_.run(p_, blank ? 2 : 1);
    const char* last = end_ - kReach;
    // The samples of `at`'s run from the separator at `p`, by the loop made
    // for this run's separator; returns where the last one taken ends.
    auto samples = [this, blank, last](SampleRun& at, const char* p) {
        return blank ? samples_after<2>(sink_, at, p, last) : samples_after<1>(sink_, at, p, last);
    };
    const char* p = p_;
    const char* middle = nullptr;
    size_t before = 0;
    if (last - p >= kHalves && side_ready_ && consumed_at(p) >= halves_from_ && halves_gain()) {
        middle = static_cast<const char*>(std::memchr(p + (last - p) / 2, ',', static_cast<size_t>((last - p) / 2)));
        bool closes = true;
        before = middle != nullptr ? commas_in(p, middle, closes) : 0;
        if (closes || run.n + before >= run.room) {
            middle = nullptr;
        }
    }
    if (middle != nullptr) {
        // The run in two halves, the second from the comma at `middle`, read
        // by the side thread meanwhile. Its samples go where they would
        // follow the first half's; they count only where the first half
        // ends at `middle` after as many samples as it has commas, as the
        // loop would have read it: else the run ends where the first half
        // stopped, and what the second wrote past it is written again.
        SampleRun first = run;
        first.room = run.n + before;
        SampleRun second = run;
        second.n = run.n + before;
        const char* q = middle;
        // The side thread's locals are its own: shared lines would be
        // passed between the two threads at every sample.
        auto job = [samples, &second, &q] {
            SampleRun at = second;
            const char* r = samples(at, q);
            second = at;
            q = r;
        };
        side_ready_ = side_.start(job);
        if (side_ready_) {
            p = samples(first, p);
            side_.wait();
            if (first.n == first.room && p == middle) {
                first = second;
                p = q;
            } else {
                halves_from_ = consumed_at(middle);
            }
            run = first;
        }
    }
    p_ = samples(run, p);
    sink_.ran(run, p_, consumed());
}

bool ReplyReader::count(Literal& literal_text) {
    Number number;
    const char *s = nullptr, *e = nullptr;
    if (!literal(number, s, e)) {
        return false;
    }
    literal_text.kind = number.kind;
    literal_text.text.assign(s, e);
    return true;
}

bool ReplyReader::skip_value(int depth) {
    int c = peek();
    switch (c) {
        case '{':
            return depth < kDeepest && skip_object(depth + 1);
        case '[':
            return depth < kDeepest && skip_array(depth + 1);
        case '"':
            ++p_;
            return string_rest(nullptr);
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default: {
            // NaN and Infinity are json's own extensions; left to it.
            Number number;
            const char *s = nullptr, *e = nullptr;
            return (c == '-' || digit(c)) && literal(number, s, e);
        }
    }
}

// The members of an object whose "{" has been taken, each value read by
// `value(key)`; the key's text is kept only where it is `keyed`.
template <bool keyed, class Value>
bool ReplyReader::members(Value&& value) {
    blanks();
    if (peek() == '}') {
        ++p_;
        return true;
    }
    for (;;) {
        std::string key;
        if (!take('"') || !string_rest(keyed ? &key : nullptr)) {
            return false;
        }
        blanks();
        if (!take(':')) {
            return false;
        }
        blanks();
        if (!value(key)) {
            return false;
        }
        After next = after_element('}');
        if (next != After::more) {
            return next == After::end;
        }
    }
}

// What follows an element of an array or an object: a "," (taken, with the
// blanks after it), the closing bracket (taken), or anything else.
ReplyReader::After ReplyReader::after_element(char close) {
    blanks();
    int c = peek();
    if (c != close && c != ',') {
        return After::invalid;
    }
    ++p_;
    if (c == close) {
        return After::end;
    }
    blanks();
    return After::more;
}

bool ReplyReader::skip_object(int depth) {
    ++p_;
    return members<false>([&](const std::string&) { return skip_value(depth); });
}

bool ReplyReader::skip_array(int depth) {
    ++p_;
    blanks();
    if (peek() == ']') {
        ++p_;
        return true;
    }
    for (;;) {
        if (!skip_value(depth)) {
            return false;
        }
        After next = after_element(']');
        if (next != After::more) {
            return next == After::end;
        }
    }
}

bool ReplyReader::word(const char* letters) {
    for (; *letters != '\0'; ++letters) {
        if (!take(*letters)) {
            return false;
        }
    }
    return true;
}

// The rest of a string after its opening quote, with json's rules: no
// control character, only its escapes, any \uXXXX (a lone surrogate too).
// With `raw`, the characters are kept, and an escape or a byte above 0x7f is
// refused: then equal keys are equal texts in every encoding the reader
// takes, even where undecodable bytes would become the same replacement.
bool ReplyReader::string_rest(std::string* raw) {
    for (;;) {
        const char* q = p_;
        while (q < end_ && plain(*q)) {
            ++q;
        }
        if (raw != nullptr) {
            if (std::any_of(p_, q, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
                return false;
            }
            raw->append(p_, q);
        }
        p_ = q;
        int c = peek();
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\' && raw == nullptr) {
            ++p_;
            if (!escape()) {
                return false;
            }
        } else if (c < 0x20 || c == '\\') {  // the end of the body (-1) too
            return false;
        }
    }
}

bool ReplyReader::escape() {
    int c = peek();
    if (c <= 0) {
        return false;
    }
    if (std::strchr("\"\\/bfnrt", c) != nullptr) {
        ++p_;
        return true;
    }
    if (c != 'u') {
        return false;
    }
    ++p_;
    for (int i = 0; i < 4; ++i) {
        c = peek();
        bool hex = digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
        ++p_;
    }
    return true;
}

// A valid number literal, [s, e) its characters: scanned in place once where
// it ends inside the piece, else gathered across pieces and scanned there.
bool ReplyReader::literal(Number& number, const char*& s, const char*& e) {
    s = p_;
    e = scan_number(p_, end_, number);
    if (e < end_) {
        p_ = e;
        return number.kind != Kind::invalid && !number_char(*e);
    }
    carry_.assign(p_, end_);
    p_ = end_;
    while (refill()) {
        const char* q = p_;
        while (q < end_ && number_char(*q)) {
            ++q;
        }
        carry_.append(p_, q);
        p_ = q;
        if (q < end_) {
            break;
        }
    }
    s = carry_.data();
    e = s + carry_.size();
    return scan_number(s, e, number) == e && number.kind != Kind::invalid;
}

// Exactly json's whitespace.
void ReplyReader::blanks() {
    for (;;) {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
        if (p_ < end_ || !refill()) {
            return;
        }
    }
}

bool ReplyReader::take(char c) {
    if (peek() != static_cast<unsigned char>(c)) {
        return false;
    }
    ++p_;
    return true;
}

// The next byte, or -1 at the end of the body.
int ReplyReader::peek() {
    if (p_ == end_ && !refill()) {
        return -1;
    }
    return static_cast<unsigned char>(*p_);
}

bool ReplyReader::refill() {
    if (p_ != end_) {
        return true;
    }
    sink_.piece_ends(end_);
    if (!source_.next(begin_, end_)) {
        return false;
    }
    p_ = begin_;
    sink_.piece_begins(begin_);
    return true;
}

}  // namespace get_data
