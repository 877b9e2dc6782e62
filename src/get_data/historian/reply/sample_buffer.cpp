#include "historian/reply/sample_buffer.h"

#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace get_data {

namespace {

#if defined(__linux__)
// The whole units of `unit` bytes inside [from, to), as [first, last);
// empty where none fits.
void whole_units(char* from, char* to, uintptr_t unit, char*& first, char*& last) {
    first = from + (unit - reinterpret_cast<uintptr_t>(from) % unit) % unit;
    last = to - reinterpret_cast<uintptr_t>(to) % unit;
}

// The units of `unit` bytes that [from, to) touches, as [first, last).
void units_touched(char* from, char* to, uintptr_t unit, char*& first, char*& last) {
    first = from - reinterpret_cast<uintptr_t>(from) % unit;
    last = to + (unit - reinterpret_cast<uintptr_t>(to) % unit) % unit;
}
#endif

// Millions of samples fault in their pages one by one; huge pages take a
// five-hundredth of the faults. The advice covers the buffer's pages whole,
// from the page it starts in to the one it ends in: a large buffer has a
// mapping of its own, and a mapping advised only in part is split in two,
// which mremap cannot then move as one when the buffer grows; realloc would
// copy it instead.
void advise_huge_pages(char* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size < (size_t(2) << 20)) {
        return;
    }
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        return;
    }
    char* first = nullptr;
    char* last = nullptr;
    units_touched(data, data + size, static_cast<uintptr_t>(page), first, last);
    // Advice only: a kernel without huge pages leaves the memory as it is.
    (void)madvise(first, static_cast<size_t>(last - first), MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

void fault_in_for_writing(char* from, char* to) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    char* first = nullptr;
    char* last = nullptr;
    whole_units(from, to, 4096, first, last);
    if (first < last) {
        // Advice only: a kernel before 5.14 refuses it, and the writes then
        // fault the pages in themselves.
        (void)madvise(first, static_cast<size_t>(last - first), MADV_POPULATE_WRITE);
    }
#else
    (void)from;
    (void)to;
#endif
}

void Samples::reserve(size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    WithGil held(gil_);
    Py_ssize_t size = static_cast<Py_ssize_t>(capacity * 8);
    if (!bytes_) {
        bytes_ = Ref::own(PyByteArray_FromStringAndSize(nullptr, size));
    } else {
        check(PyByteArray_Resize(bytes_, size));
    }
    data_ = PyByteArray_AsString(bytes_);
    capacity_ = capacity;
    advise_huge_pages(data_, static_cast<size_t>(size));
}

void Samples::give_back_room() {
    if (!bytes_ || capacity_ == count_) {
        return;
    }
    check(PyByteArray_Resize(bytes_, static_cast<Py_ssize_t>(count_ * 8)));
    data_ = PyByteArray_AsString(bytes_);
    capacity_ = count_;
}

void Samples::become_real() {
    // Python ints become doubles by correct rounding, as the cast does.
    for (size_t i = 0; i < count_; ++i) {
        int64_t integer = 0;
        std::memcpy(&integer, data_ + 8 * i, 8);
        double converted = static_cast<double>(integer);
        std::memcpy(data_ + 8 * i, &converted, 8);
    }
    real_ = true;
}

bool Samples::finish(Py_ssize_t itemsize) {
    if (itemsize == 4 && !real_) {
        // All checked before any is narrowed: SampleText may still write
        // them back.
        for (size_t i = 0; i < count_; ++i) {
            int64_t wide = integer_at(i);
            if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
                return false;
            }
        }
        for (size_t i = 0; i < count_; ++i) {
            auto narrow = static_cast<int32_t>(integer_at(i));
            std::memcpy(data_ + 4 * i, &narrow, 4);
        }
    } else if (itemsize != 8) {
        return false;
    }
    check(PyByteArray_Resize(bytes_, static_cast<Py_ssize_t>(count_) * itemsize));
    return true;
}

}  // namespace get_data
