// Where the reader's samples go: the one object the grammar hands each
// sample, or each run of samples, once it has scanned their literals. It
// owns the samples (sample_buffer.h), in rows; their text (sample_text.h);
// and the part of the body that text can write again, which the source may
// drop.
#pragma once

#include "historian/reply/number_literal.h"
#include "historian/reply/sample_buffer.h"
#include "historian/reply/sample_text.h"
#include "historian/reply/source.h"

#include <cstdint>
#include <limits>
#include <string>

namespace get_data {

// A run of samples written in place by one loop: what the sink lets it
// write, held in the loop's own locals until ran() takes it back.
struct SampleRun {
    char* values;   // the samples' slots, eight bytes each
    char* formats;  // their format bytes; null where the text is not recorded
    size_t room;    // how many the run may write
    size_t n;       // how many it has written
    bool real;      // the samples are doubles
};

// What became of a sample's literal.
enum class Taken {
    taken,    // written
    step,     // left for the step of one sample, which alone may change more than its slot
    refused,  // the samples cannot hold it as np.array would: the reader gives up
};

class SampleSink {
public:
    explicit SampleSink(BodySource& source) : source_(source), samples_(source.gil()), text_(source.gil()) {}

    // The grammar's calls, in the order of the body.
    //
    // A sample begins at `p` of the current piece, offset `offset` of the
    // body.
    void sample_begins(const char* p, Py_ssize_t offset);
    // Whether the buffers must grow before the next sample is written
    // (the reader sizes them, by reserve()).
    bool full() const { return samples_.room_left() == 0 || (recording() && text_.room_left() == 0); }
    // That sample, its literal [s, e) scanned into `number`, ends at `p`,
    // offset `end` of the body. False where it is refused.
    bool sample(const Number& number, const char* s, const char* e, const char* p, Py_ssize_t end);
    // A run of samples after the one just taken, each after `separator`
    // bytes of the current piece from `p` on; taken by take<false>, ended
    // by ran() where the last of them ends at `p`, offset `end`.
    SampleRun run(const char* p, size_t separator) const;
    void ran(SampleRun run, const char* p, Py_ssize_t end);
    // A row's "]": false where its length is not the first row's.
    bool row_ends();
    // The rows' last "]", or where they cannot be read on: nothing more is
    // recorded; where they are `whole`, the room not used goes back.
    void rows_end(bool whole);
    // The current piece ends at `end`, the next begins at `begin`: the
    // bytes of a separator being read are copied before the piece may go.
    void piece_ends(const char* end);
    void piece_begins(const char* begin) { open_from_ = begin; }

    // The one rule for a sample's literal, for the step of one sample
    // (`step`) and for the loop of a run: an integer is an int64 (beyond it
    // np.array picks another type); a real is the double float() gives,
    // and the first one makes every sample a double, as np.array promotes
    // a list; the literal's text is recorded where it can be written again,
    // and recording stops where it cannot. The loop leaves to the step what
    // would change more than the sample's own slot: the first real, a real
    // only float() converts, a literal that stops the recording.
    template <bool step>
    Taken take(SampleRun& run, const Number& number, const char* s, const char* e) {
        char* slot = run.values + 8 * run.n;
        if (number.kind == Kind::integer) {
            uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (number.negative ? 1 : 0);
            if (number.inexact || number.digits > limit) {
                return Taken::refused;
            }
            Samples::write_integer(
                slot, number.negative ? static_cast<int64_t>(0 - number.digits) : static_cast<int64_t>(number.digits),
                run.real);
        } else {
            double value = 0;
            if (!run.real || !exact_real(number, value)) {
                if constexpr (!step) {
                    return Taken::step;
                } else {
                    value = real_of(number, s, e, source_.gil());
                    if (!run.real) {
                        samples_.become_real();
                        run.real = true;
                    }
                }
            }
            Samples::write(slot, value);
        }
        if (run.formats != nullptr) {
            unsigned char format = SampleText::format_of(number);
            if (format != SampleText::kUnwritable) {
                run.formats[run.n] = static_cast<char>(format);
            } else if constexpr (!step) {
                return Taken::step;
            } else {
                stop();
                run.formats = nullptr;
            }
        }
        ++run.n;
        return Taken::taken;
    }

    // For the sizing of the buffers (the reader's make_room): the samples
    // so far, and room for `expected` in all, with the lock.
    size_t count() const { return samples_.count(); }
    void reserve(size_t expected);

    // The result: the samples, in items() rows of width().
    Samples& samples() { return samples_; }
    Py_ssize_t items() const { return items_; }
    Py_ssize_t width() const { return width_; }
    // The body's bytes [from(), to()), which text() writes again, with the
    // lock.
    Py_ssize_t from() const { return from_; }
    Py_ssize_t to() const { return to_; }
    Ref text() const { return text_.text(samples_, width_); }

private:
    // What is being recorded of the body's text.
    enum class Recording {
        off,        // nothing: before the first sample of a body the source keeps, or since recording
                    // stopped; the body's bytes from to_ on are the source's to keep
        literal,    // a sample's literal, which begins at to_ or after the separator read up to it
        separator,  // the bytes after the sample that ends at to_: carried_ (from earlier pieces),
                    // then the current piece's from open_from_
    };

    bool recording() const { return recording_ != Recording::off; }
    void stop() {
        recording_ = Recording::off;
        carried_.clear();
    }
    // A sample ends at `p`, offset `end`, its text recorded.
    void sample_ended(const char* p, Py_ssize_t end) {
        to_ = end;
        recording_ = Recording::separator;
        open_from_ = p;
    }

    // The longest separator copied across pieces; a longer one stops
    // recording, and the body's own bytes are kept from there on.
    static constexpr size_t kLongestSeparator = 64;

    BodySource& source_;
    Samples samples_;
    SampleText text_;
    // The rows: items_ whole, of width_ samples (0 until the first ends);
    // values_ samples in the one being read.
    Py_ssize_t items_ = 0;
    Py_ssize_t width_ = 0;
    Py_ssize_t values_ = 0;
    // Invariant: the body's bytes [from_, to_) are exactly what text_
    // writes from the samples, so the source may drop any piece wholly
    // inside them.
    Py_ssize_t from_ = 0;
    Py_ssize_t to_ = 0;
    Recording recording_ = Recording::off;
    const char* open_from_ = nullptr;
    std::string carried_;
};

}  // namespace get_data
