// The grammar of a cleaned-data reply, as far as the reader takes it: a JSON
// object whose "ClearData" is a non-empty rectangle of plain numbers.
#pragma once

#include "common/worker.h"
#include "historian/reply/cleaned_reply.h"
#include "historian/reply/number_literal.h"
#include "historian/reply/sample_sink.h"
#include "historian/reply/source.h"

#include <string>

namespace get_data {

// The reply, read to its end. Every step returns false as soon as the body
// leaves what this reading covers, which includes everything json.loads
// rejects; the caller then falls back to json.loads. Python is called only for
// the source's pieces, the buffer's growth and the rare literal float()
// must convert, each with the source's lock. It only tokenizes: each sample
// it scans goes to the sink, which keeps it.
class ReplyReader {
public:
    ReplyReader(BodySource& source, Counts counts) : source_(source), counts_(counts), sink_(source) {}

    bool read();

    // The samples, in rows, and what writes again the bytes of the body the
    // source no longer keeps.
    SampleSink& sink() { return sink_; }
    const Literal& before() const { return before_; }
    const Literal& after() const { return after_; }

private:
    enum class After { more, end, invalid };
    // The fewest bytes of a run read in two halves, one on the side thread.
    // A build made with READER_HALVES_ALWAYS (the fuzzer's and the
    // sanitizers') reads nearly every run so, whatever the CPUs, so that
    // the halves are checked on any machine and in small bodies.
#if defined(READER_HALVES_ALWAYS)
    static constexpr std::ptrdiff_t kHalves = 16;
#else
    static constexpr std::ptrdiff_t kHalves = 64 << 10;
#endif
    bool halves_gain() const;

    bool member(const std::string& key);
    bool clear_data();
    void make_room();
    bool sample();
    void run_of_samples();
    bool count(Literal& literal);
    bool skip_value(int depth);
    template <bool keyed, class Value>
    bool members(Value&& value);
    After after_element(char close);
    bool skip_object(int depth);
    bool skip_array(int depth);
    bool word(const char* letters);
    bool string_rest(std::string* raw);
    bool escape();
    bool literal(Number& number, const char*& s, const char*& e);
    void blanks();
    bool take(char c);
    int peek();
    bool refill();
    Py_ssize_t consumed_at(const char* p) const { return source_.start() + static_cast<Py_ssize_t>(p - begin_); }
    Py_ssize_t consumed() const { return consumed_at(p_); }

    BodySource& source_;
    Counts counts_;
    // What has been read: the current piece is [begin_, end_), read up to
    // p_; every byte of the body before p_ has been read. A literal that
    // runs across pieces is copied into carry_ to be scanned whole.
    const char* begin_ = nullptr;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::string carry_;
    // What the body holds so far: the samples, in rows, with their text
    // (sample_sink.h); the counts.
    SampleSink sink_;
    Py_ssize_t data_begin_ = 0;  // the offset where "ClearData"'s rows begin
    Literal before_;
    Literal after_;
    // The thread that reads the second half of a long run (run_of_samples),
    // where the CPUs are enough (halves_gain); false once it could not be
    // made.
    SideThread side_;
    bool side_ready_ = true;
    // Where the next run may be split again: past the middle of the last
    // split whose first half stopped short (at a sample the loop leaves to
    // the step-by-step path), so that a row of such samples is not scanned
    // to its middle again at each of them; each split then looks at most at
    // half of what the last one did.
    Py_ssize_t halves_from_ = 0;
    unsigned cpus_ = usable_cpus();
};

}  // namespace get_data
