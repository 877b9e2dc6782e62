// The grammar of a cleaned-data reply, as far as the reader takes it: a JSON
// object whose "ClearData" is a non-empty rectangle of plain numbers.
#pragma once

#include "historian/reply/cleaned_reply.h"
#include "historian/reply/number_literal.h"
#include "historian/reply/sample_buffer.h"
#include "historian/reply/sample_text.h"
#include "historian/reply/source.h"

#include <string>

namespace get_data {

// The reply, read to its end. Every step returns false as soon as the body
// leaves what this reading covers, which includes everything json.loads
// rejects; the caller then falls back to json.loads. Python is called only for
// the source's pieces, the buffer's growth and the rare literal float()
// must convert, each with the source's lock.
class ReplyReader {
public:
    ReplyReader(BodySource& source, Counts counts)
        : source_(source), counts_(counts), samples_(source.gil()), text_(source.gil()) {}

    bool read();

    Samples& samples() { return samples_; }
    Py_ssize_t items() const { return items_; }
    Py_ssize_t width() const { return width_; }
    const Literal& before() const { return before_; }
    const Literal& after() const { return after_; }
    // What writes again the bytes of the body the source no longer keeps.
    const SampleText& sample_text() const { return text_; }

private:
    enum class After { more, end, invalid };

    bool member(const std::string& key);
    bool clear_data();
    void make_room();
    void give_back_room();
    bool sample(bool first_of_row);
    Py_ssize_t run_of_samples(Py_ssize_t values);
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
    // What the body holds so far: the samples, in rows of width_ (0 until
    // the first row ends), items_ rows complete; the counts.
    Samples samples_;
    Py_ssize_t data_begin_ = 0;  // the offset where "ClearData"'s rows begin
    Py_ssize_t items_ = 0;
    Py_ssize_t width_ = 0;
    Literal before_;
    Literal after_;
    // What must be kept to write the samples' bytes again (sample_text.h).
    SampleText text_;
};

}  // namespace get_data
