/*
 * Turns recorded samples back into the bytes they were read from. The reserve and trim steps
 * manage a Python bytearray with one format byte per sample, which callers fill through the raw
 * pointer kept beside it. The rebuild then walks those bytes and the samples in step, adding the
 * learned separators.
 */
#include "historian/reply/sample_text.h"

#include "common/calls.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace get_data {

namespace {

// `value` with `places` decimals, appended to `out`.
void append_fixed(std::string& out, double value, int places) {
    // The longest accepted literal fits: a sign, 15 digits, the point and 200 decimals make 217
    // bytes.
    char buffer[400];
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

void SampleText::reserve(size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    WithGil held(gil_);
    if (!format_bytes_) {
        format_bytes_ = Ref::own(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
    } else {
        check(PyByteArray_Resize(format_bytes_, static_cast<Py_ssize_t>(capacity)));
    }
    // Resizing may move the bytearray's data, so an end() taken earlier no longer holds.
    formats_ = PyByteArray_AsString(format_bytes_);
    capacity_ = capacity;
}

void SampleText::give_back_room() {
    if (!format_bytes_ || capacity_ == count_) {
        return;
    }
    check(PyByteArray_Resize(format_bytes_, static_cast<Py_ssize_t>(count_)));
    formats_ = PyByteArray_AsString(format_bytes_);
    capacity_ = count_;
}

Ref SampleText::text(const Samples& samples, Py_ssize_t width) const {
    std::string out;
    for (size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            // With width 3, samples 3 and 6 start rows; the width test also avoids a modulo by
            // zero.
            bool first_of_row = width > 0 && i % static_cast<size_t>(width) == 0;
            out += first_of_row ? between_rows_ : within_row_;
        }
        // Where char is signed, 0xff would read as -1 and never match kInteger.
        auto value = static_cast<unsigned char>(formats_[i]);
        if (value == kInteger && !samples.real()) {
            out += std::to_string(samples.integer_at(i));
        } else {
            // Format 2 writes 1.5 as 1.50; an integer literal held as a double gets no decimals,
            // so 7.0 gives 7.
            append_fixed(out, samples.real_at(i), value == kInteger ? 0 : value);
        }
    }
    return Ref::own(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace get_data
