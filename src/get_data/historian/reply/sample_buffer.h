// The samples of a reply, eight bytes each in the reply's order, inside the
// bytearray that the array will view: int64 while every sample is an
// integer, double from the first one that is not, as np.array promotes a
// mixed list.
#pragma once

#include "common/gil.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace get_data {

// The whole pages of [from, to) made ready for writing, without writing
// them; where the system cannot, nothing changes. For memory another thread
// is about to fill: where fresh pages are slow to come by (a virtual
// machine's memory, backed only once it is first touched), that thread
// would otherwise wait for each one.
void fault_in_for_writing(char* from, char* to);

class Samples {
public:
    // Growing the bytearray takes the lock from `gil`, where the samples are
    // gathered without it.
    explicit Samples(GilSwitch* gil) : gil_(gil) {}

    size_t count() const { return count_; }
    size_t capacity() const { return capacity_; }
    bool real() const { return real_; }
    PyObject* bytes() const { return bytes_; }

    void reserve(size_t capacity);
    // The room past the samples let go, where it is much of the buffer (the
    // bytearray keeps a small excess). Needs the lock.
    void give_back_room();

    // The i-th sample, as an integer (while none is real) or as a double.
    int64_t integer_at(size_t i) const {
        int64_t value = 0;
        std::memcpy(&value, data_ + 8 * i, 8);
        return value;
    }
    double real_at(size_t i) const {
        double value = 0;
        std::memcpy(&value, data_ + 8 * i, 8);
        return value;
    }

    // The samples are written by their caller (the sink): room_left()
    // samples fit from end(), each written by write() or write_integer();
    // added(n) then counts the n written. The caller sizes the buffer
    // (reserve()) before it writes.
    size_t room_left() const { return capacity_ - count_; }
    char* end() const { return data_ + 8 * count_; }
    // Where the room ends.
    char* limit() const { return data_ + 8 * capacity_; }
    void added(size_t n) { count_ += n; }
    template <class T>
    static void write(char* at, T value) {
        static_assert(sizeof(T) == 8, "samples are eight bytes wide");
        std::memcpy(at, &value, 8);
    }
    // An integer sample: int64 while none is real, else the double.
    static void write_integer(char* at, int64_t value, bool real) {
        if (real) {
            write(at, static_cast<double>(value));
        } else {
            write(at, value);
        }
    }

    // Trims the buffer to the samples, narrowing integers to the platform's
    // default integer of `itemsize` bytes; false when one does not fit it,
    // where np.array would pick a wider type. Needs the lock.
    bool finish(Py_ssize_t itemsize);

    // The samples so far turned into doubles, as np.array promotes a list
    // of integers once a float is among them: from here on every sample is
    // a double.
    void become_real();

private:
    GilSwitch* gil_;
    Ref bytes_;
    char* data_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    bool real_ = false;
};

}  // namespace get_data
