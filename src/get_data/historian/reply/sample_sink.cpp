#include "historian/reply/sample_sink.h"

#include <algorithm>

namespace get_data {

void SampleSink::sample_begins(const char* p, Py_ssize_t offset) {
    if (samples_.count() == 0 && source_.keeps_body()) {
        recording_ = Recording::literal;
        from_ = to_ = offset;
    }
    if (items_ > 0 && values_ >= width_) {
        // Past the rows' width: the separators would be written again in
        // the wrong places.
        stop();
    }
    if (recording_ != Recording::separator) {
        return;
    }
    recording_ = Recording::literal;
    bool first_of_row = values_ == 0;
    bool same = false;
    if (carried_.empty()) {
        same = text_.separator(open_from_, static_cast<size_t>(p - open_from_), first_of_row);
    } else {
        carried_.append(open_from_, p);
        same = text_.separator(carried_.data(), carried_.size(), first_of_row);
        carried_.clear();
    }
    if (!same) {
        stop();
    }
}

bool SampleSink::sample(const Number& number, const char* s, const char* e, const char* p, Py_ssize_t end) {
    SampleRun one{samples_.end(), recording() ? text_.end() : nullptr, 1, 0, samples_.real()};
    if (take<true>(one, number, s, e) == Taken::refused) {
        stop();
        return false;
    }
    ran(one, p, end);
    return true;
}

SampleRun SampleSink::run(const char* p, size_t separator) const {
    SampleRun run{samples_.end(), nullptr, samples_.room_left(), 0, samples_.real()};
    if (items_ > 0) {
        run.room = std::min(run.room, static_cast<size_t>(values_ < width_ ? width_ - values_ : 0));
    }
    if (recording()) {
        // The separator must be the one learned within rows.
        const std::string& learned = text_.within_row();
        if (learned.size() != separator || learned.compare(0, separator, p, separator) != 0) {
            run.room = 0;
        }
        run.formats = text_.end();
        run.room = std::min(run.room, text_.room_left());
    }
    return run;
}

void SampleSink::ran(SampleRun run, const char* p, Py_ssize_t end) {
    samples_.added(run.n);
    values_ += static_cast<Py_ssize_t>(run.n);
    if (run.n > 0 && run.formats != nullptr) {
        text_.added(run.n);
        sample_ended(p, end);
    }
}

bool SampleSink::row_ends() {
    if (items_ == 0) {
        width_ = values_;
    } else if (values_ != width_) {
        return false;
    }
    ++items_;
    values_ = 0;
    return true;
}

void SampleSink::rows_end(bool whole) {
    stop();
    if (!whole) {
        return;
    }
    // The room reserved and not used goes back before the rest of the body
    // is read: a long member after the rows must not find it taken.
    WithLockOf held(source_);
    samples_.give_back_room();
    text_.give_back_room();
    source_.will_write(samples_.end(), samples_.end());
}

void SampleSink::piece_ends(const char* end) {
    if (recording_ == Recording::separator) {
        carried_.append(open_from_, end);
        if (carried_.size() > kLongestSeparator) {
            stop();
        }
    }
    // The piece is left behind: what the text can write again of it may go.
    source_.may_forget(from_, to_);
}

void SampleSink::reserve(size_t expected) {
    // One taking of the lock for both buffers.
    WithLockOf held(source_);
    samples_.reserve(expected);
    if (recording()) {
        text_.reserve(expected);
    }
    source_.will_write(samples_.end(), samples_.limit());
}

}  // namespace get_data
