#include "historian/fast_reply.h"

#include "common/calls.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

namespace get_data {

namespace {

// ---------------------------------------------------------------------------
// Whether the namespace still holds the libraries whose steps are replaced.
// Nothing here may raise: a namespace without `json` or `np` must fail in the
// ordinary steps, at the point where they fail.

// A borrowed dict entry, null when absent.
PyObject* entry(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }

PyObject* loaded_module(const char* name) { return entry(PyImport_GetModuleDict(), name); }

bool named(PyObject* function, const char* name) {
    Ref actual = attr_if_present(function, "__name__");
    return actual && PyUnicode_Check(actual.get()) && PyUnicode_CompareWithASCIIString(actual, name) == 0;
}

// The json.loads found is the function defined by the standard module, not
// a wrapper put on the namespace or on the module itself.
bool loads_is_standard(PyObject* loads) {
    PyObject* standard = loaded_module("json");
    if (standard == nullptr || !PyModule_Check(standard)) {
        return false;
    }
    Ref globals = attr_if_present(loads, "__globals__");
    return globals.get() == PyModule_GetDict(standard) && named(loads, "loads");
}

// numpy's core module, where `array`, `frombuffer` and `dtype` live, when
// the namespace's `np` is numpy and its `array` is numpy's own; else empty.
// The array is made through the core, so a patched numpy.frombuffer cannot
// change it either.
Ref numpy_core(const Module& m) {
    PyObject* np = entry(PyModule_GetDict(m.object()), "np");
    if (np == nullptr || np != loaded_module("numpy")) {
        return Ref();
    }
    PyObject* core = loaded_module("numpy._core.multiarray");
    if (core == nullptr) {
        core = loaded_module("numpy.core.multiarray");
    }
    if (core == nullptr) {
        return Ref();
    }
    Ref array = attr_if_present(np, "array");
    Ref own = attr_if_present(core, "array");
    return array && array.get() == own.get() ? Ref::borrow(core) : Ref();
}

// ---------------------------------------------------------------------------
// The text as UTF-8, a slice at a time, so that no copy of the whole body
// exists beside it. Surrogates pass in their three-byte form: json takes them
// inside strings, and no byte above 0x7f is valid anywhere else.
class Utf8Slices {
public:
    explicit Utf8Slices(PyObject* text) : text_(text), length_(check_size(PyObject_Size(text))) {}

    bool next(const char*& begin, const char*& end) {
        if (next_ >= length_) {
            return false;
        }
        Py_ssize_t stop = std::min(length_, next_ + kSlice);
        Ref piece = Ref::own(PySequence_GetSlice(text_, next_, stop));
        bytes_ = Ref::own(PyUnicode_AsEncodedString(piece, "utf-8", "surrogatepass"));
        start_ = next_;
        next_ = stop;
        char* data = nullptr;
        Py_ssize_t size = 0;
        check(PyBytes_AsStringAndSize(bytes_, &data, &size));
        begin = data;
        end = data + size;
        return true;
    }

    // Where the current slice starts, in characters of the text.
    Py_ssize_t start() const { return start_; }
    Py_ssize_t length() const { return length_; }

private:
    static constexpr Py_ssize_t kSlice = Py_ssize_t(1) << 18;
    PyObject* text_;
    Py_ssize_t length_;
    Py_ssize_t next_ = 0;
    Py_ssize_t start_ = 0;
    Ref bytes_;
};

// ---------------------------------------------------------------------------
// The samples, eight bytes each in the reply's order, inside the bytearray
// that the array will view: int64 while every sample is an integer, double
// from the first one that is not, as np.array promotes a mixed list.
class Samples {
public:
    size_t count() const { return count_; }
    size_t capacity() const { return capacity_; }
    bool real() const { return real_; }
    PyObject* bytes() const { return bytes_; }

    void reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return;
        }
        Py_ssize_t size = static_cast<Py_ssize_t>(capacity * 8);
        if (!bytes_) {
            bytes_ = Ref::own(PyByteArray_FromStringAndSize(nullptr, size));
        } else {
            check(PyByteArray_Resize(bytes_, size));
        }
        data_ = PyByteArray_AsString(bytes_);
        capacity_ = capacity;
    }

    void add_integer(int64_t value) {
        room();
        if (real_) {
            store(static_cast<double>(value));
        } else {
            lowest_ = std::min(lowest_, value);
            highest_ = std::max(highest_, value);
            store(value);
        }
    }

    void add_real(double value) {
        if (!real_) {
            // Python ints become doubles by correct rounding, as the cast does.
            for (size_t i = 0; i < count_; ++i) {
                int64_t integer = 0;
                std::memcpy(&integer, data_ + 8 * i, 8);
                double converted = static_cast<double>(integer);
                std::memcpy(data_ + 8 * i, &converted, 8);
            }
            real_ = true;
        }
        room();
        store(value);
    }

    // Trims the buffer to the samples, narrowing integers to the platform's
    // default integer of `itemsize` bytes; false when one does not fit it,
    // where np.array would pick a wider type.
    bool finish(Py_ssize_t itemsize) {
        if (itemsize == 4 && !real_) {
            if (lowest_ < std::numeric_limits<int32_t>::min() || highest_ > std::numeric_limits<int32_t>::max()) {
                return false;
            }
            for (size_t i = 0; i < count_; ++i) {
                int64_t wide = 0;
                std::memcpy(&wide, data_ + 8 * i, 8);
                int32_t narrow = static_cast<int32_t>(wide);
                std::memcpy(data_ + 4 * i, &narrow, 4);
            }
        } else if (itemsize != 8) {
            return false;
        }
        check(PyByteArray_Resize(bytes_, static_cast<Py_ssize_t>(count_) * itemsize));
        return true;
    }

private:
    void room() {
        if (count_ == capacity_) {
            reserve(std::max<size_t>(4096, capacity_ + capacity_ / 2));
        }
    }
    template <class T>
    void store(T value) {
        std::memcpy(data_ + 8 * count_, &value, 8);
        ++count_;
    }

    Ref bytes_;
    char* data_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    bool real_ = false;
    int64_t lowest_ = 0;
    int64_t highest_ = 0;
};

// ---------------------------------------------------------------------------
// Number literals.

enum class Kind { invalid, integer, real };

// Beyond this many digits an integer may exceed the interpreter's limit on
// int() conversions (sys.set_int_max_str_digits accepts no lower limit), and
// json.loads would raise.
constexpr size_t kSafeIntegerDigits = 640;

bool digit(int c) { return c >= '0' && c <= '9'; }

// A number literal checked against JSON's grammar, exactly:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
// with its decimal digits gathered on the way.
struct Number {
    Kind kind = Kind::invalid;
    bool negative = false;
    uint64_t digits = 0;   // the literal's digits without the point, while they fit
    bool inexact = false;  // more than 19 digits: `digits` does not hold them
    int64_t exponent = 0;  // the value is digits * 10^exponent
};

void gather(Number& number, char c, int64_t shift) {
    if (number.digits < 1000000000000000000ULL) {
        number.digits = number.digits * 10 + static_cast<uint64_t>(c - '0');
        number.exponent += shift;
    } else {
        number.inexact = true;
    }
}

Number scan_number(const char* s, const char* e) {
    Number number;
    const char* p = s;
    if (p < e && *p == '-') {
        number.negative = true;
        ++p;
    }
    const char* first = p;
    if (p < e && *p == '0') {
        ++p;
    } else if (p < e && *p >= '1' && *p <= '9') {
        for (; p < e && digit(*p); ++p) {
            gather(number, *p, 0);
        }
    } else {
        return number;
    }
    size_t integer_digits = static_cast<size_t>(p - first);
    Kind kind = Kind::integer;
    if (p < e && *p == '.') {
        ++p;
        if (p == e || !digit(*p)) {
            return number;
        }
        for (; p < e && digit(*p); ++p) {
            gather(number, *p, -1);
        }
        kind = Kind::real;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool below = p < e && *p == '-';
        if (p < e && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p == e || !digit(*p)) {
            return number;
        }
        int64_t power = 0;
        for (; p < e && digit(*p); ++p) {
            if (power < 1000000000) {
                power = power * 10 + (*p - '0');
            }
        }
        number.exponent += below ? -power : power;
        kind = Kind::real;
    }
    if (p == e && !(kind == Kind::integer && integer_digits > kSafeIntegerDigits)) {
        number.kind = kind;
    }
    return number;
}

// float(literal), which is what json.loads calls for a real literal.
double python_float(const char* s, const char* e) {
    Ref literal = Ref::own(PyUnicode_FromStringAndSize(s, e - s));
    Ref value = Ref::own(PyFloat_FromString(literal));
    return PyFloat_AsDouble(value);
}

// The correctly rounded double of a valid real literal. Up to 2^53 with a
// power of ten up to 22 both factors are exact, so one multiplication or
// division rounds correctly; that covers the samples a historian writes.
// from_chars takes the rest, and leaves overflow and underflow to float(),
// which gives them their infinities and zeros.
double real_of(const Number& number, const char* s, const char* e) {
#if FLT_EVAL_METHOD == 0
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!number.inexact && number.digits <= (uint64_t(1) << 53) && number.exponent >= -22 && number.exponent <= 22) {
        double value = static_cast<double>(number.digits);
        value = number.exponent < 0 ? value / kPowers[-number.exponent] : value * kPowers[number.exponent];
        return number.negative ? -value : value;
    }
#endif
#if defined(__cpp_lib_to_chars)
    double value = 0;
    std::from_chars_result parsed = std::from_chars(s, e, value);
    if (parsed.ec == std::errc() && parsed.ptr == e) {
        return value;
    }
#endif
    return python_float(s, e);
}

// A count as json.loads decodes it: int(literal) or float(literal).
struct Literal {
    std::string text;
    Kind kind = Kind::invalid;

    Ref value() const {
        if (kind == Kind::integer) {
            return Ref::own(PyLong_FromString(text.c_str(), nullptr, 10));
        }
        Ref literal = Ref::own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        return Ref::own(PyFloat_FromString(literal));
    }
};

// ---------------------------------------------------------------------------
// The reply, read to its end. Every method returns false as soon as the text
// leaves what this reading covers, which includes everything json.loads
// rejects; it is then left to json.loads.
class ReplyReader {
public:
    ReplyReader(PyObject* text, Counts counts) : slices_(text), counts_(counts) {}

    bool read() {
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

    Samples& samples() { return samples_; }
    Py_ssize_t items() const { return items_; }
    Py_ssize_t width() const { return width_; }
    const Literal& before() const { return before_; }
    const Literal& after() const { return after_; }

private:
    static constexpr int kDeepest = 64;

    bool member(const std::string& key) {
        if (key == "ClearData") {
            return clear_data();
        }
        if (counts_ == Counts::read && key == "BeforeCleanSamNum") {
            return count(before_);
        }
        if (counts_ == Counts::read && key == "AfterCleanSamNum") {
            return count(after_);
        }
        return skip_value(0);
    }

    // [[n, n, ...], [n, n, ...], ...]: at least one row, every row of the
    // first row's non-zero length.
    bool clear_data() {
        if (!take('[')) {
            return false;
        }
        blanks();
        Py_ssize_t begin = consumed();
        for (;;) {
            if (!take('[')) {
                return false;
            }
            Py_ssize_t values = 0;
            for (;;) {
                blanks();
                if (!sample()) {
                    return false;
                }
                ++values;
                After next = after_element(']');
                if (next != After::more) {
                    if (next == After::invalid) {
                        return false;
                    }
                    break;
                }
            }
            if (items_ == 0) {
                width_ = values;
            } else if (values != width_) {
                return false;
            }
            ++items_;
            After next = after_element(']');
            if (next != After::more) {
                return next == After::end;
            }
            expect_more_rows(begin);
        }
    }

    // Sizes the buffer for the rows still to come, judged by the characters
    // the rows so far took, so that it grows by few and small steps.
    void expect_more_rows(Py_ssize_t begin) {
        size_t row = static_cast<size_t>(width_);
        size_t needed = (static_cast<size_t>(items_) + 1) * row;
        if (needed <= samples_.capacity()) {
            return;
        }
        double used = static_cast<double>(std::max<Py_ssize_t>(1, consumed() - begin));
        double rest = static_cast<double>(slices_.length() - consumed());
        size_t rows = static_cast<size_t>(static_cast<double>(items_) * (used + rest) / used) + 1;
        samples_.reserve(std::max(needed, rows * row));
    }

    bool sample() {
        const char *s = nullptr, *e = nullptr;
        if (!number_literal(s, e)) {
            return false;
        }
        Number number = scan_number(s, e);
        if (number.kind == Kind::integer) {
            // Beyond 64 bits np.array picks another type.
            uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (number.negative ? 1 : 0);
            if (number.inexact || number.digits > limit) {
                return false;
            }
            samples_.add_integer(number.negative ? static_cast<int64_t>(0 - number.digits)
                                                 : static_cast<int64_t>(number.digits));
            return true;
        }
        if (number.kind == Kind::real) {
            samples_.add_real(real_of(number, s, e));
            return true;
        }
        return false;
    }

    bool count(Literal& literal) {
        const char *s = nullptr, *e = nullptr;
        if (!number_literal(s, e)) {
            return false;
        }
        literal.kind = scan_number(s, e).kind;
        literal.text.assign(s, e);
        return literal.kind != Kind::invalid;
    }

    bool skip_value(int depth) {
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
                const char *s = nullptr, *e = nullptr;
                return (c == '-' || digit(c)) && number_literal(s, e) && scan_number(s, e).kind != Kind::invalid;
            }
        }
    }

    // The members of an object whose "{" has been taken, each value read by
    // `value(key)`; the key's text is kept only where it is `keyed`.
    template <bool keyed, class Value>
    bool members(Value&& value) {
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

    enum class After { more, end, invalid };

    // What follows an element of an array or an object: a "," (taken, with
    // the blanks after it), the closing bracket (taken), or anything else.
    After after_element(char close) {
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

    bool skip_object(int depth) {
        ++p_;
        return members<false>([&](const std::string&) { return skip_value(depth); });
    }

    bool skip_array(int depth) {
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

    bool word(const char* letters) {
        for (; *letters != '\0'; ++letters) {
            if (!take(*letters)) {
                return false;
            }
        }
        return true;
    }

    // The rest of a string after its opening quote, with json's rules: no
    // control character, only its escapes, any \uXXXX (a lone surrogate
    // too). With `raw`, the characters are kept, and an escape is refused:
    // then equal keys are equal texts.
    bool string_rest(std::string* raw) {
        for (;;) {
            const char* q = p_;
            while (q < end_ && plain(*q)) {
                ++q;
            }
            if (raw != nullptr) {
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
            } else if (c < 0x20 || c == '\\') {  // the end of the text (-1) too
                return false;
            }
        }
    }

    static bool plain(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != '"' && u != '\\';
    }

    bool escape() {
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

    // The characters that can make up a number, contiguous: in place when the
    // literal ends inside the slice, else gathered across slices.
    bool number_literal(const char*& s, const char*& e) {
        const char* q = p_;
        while (q < end_ && number_char(*q)) {
            ++q;
        }
        if (q < end_) {
            s = p_;
            e = q;
            p_ = q;
            return s != e;
        }
        carry_.assign(p_, q);
        p_ = q;
        while (refill()) {
            q = p_;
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
        return s != e;
    }

    static bool number_char(char c) { return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

    // Exactly json's whitespace.
    void blanks() {
        for (;;) {
            while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
                ++p_;
            }
            if (p_ < end_ || !refill()) {
                return;
            }
        }
    }

    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) {
            return false;
        }
        ++p_;
        return true;
    }

    // The next byte, or -1 at the end of the text.
    int peek() {
        if (p_ == end_ && !refill()) {
            return -1;
        }
        return static_cast<unsigned char>(*p_);
    }

    bool refill() {
        if (p_ != end_) {
            return true;
        }
        if (!slices_.next(begin_, end_)) {
            return false;
        }
        p_ = begin_;
        return true;
    }

    // Characters of the text read so far; exact for ASCII, near enough for
    // sizing the buffer otherwise.
    Py_ssize_t consumed() const { return slices_.start() + static_cast<Py_ssize_t>(p_ - begin_); }

    Utf8Slices slices_;
    Counts counts_;
    const char* begin_ = nullptr;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::string carry_;
    Samples samples_;
    Py_ssize_t items_ = 0;
    Py_ssize_t width_ = 0;
    Literal before_;
    Literal after_;
};

Ref size_object(Py_ssize_t value) { return Ref::own(PyLong_FromSsize_t(value)); }

}  // namespace

std::optional<CleanedReply> read_reply_directly(const Module& m, PyObject* loads, PyObject* body, Counts counts) {
    if (!PyUnicode_CheckExact(body) || !loads_is_standard(loads)) {
        return std::nullopt;
    }
    Ref core = numpy_core(m);
    if (!core) {
        return std::nullopt;
    }
    ReplyReader reader(body, counts);
    if (!reader.read()) {
        return std::nullopt;
    }
    PyObject* scalar = reader.samples().real() ? reinterpret_cast<PyObject*>(&PyFloat_Type)
                                               : reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref dtype = call(attr(core, "dtype"), scalar);
    Py_ssize_t itemsize = check_size(PyLong_AsSsize_t(attr(dtype, "itemsize")));
    if (!reader.samples().finish(itemsize)) {
        return std::nullopt;
    }
    Ref flat = call_with(attr(core, "frombuffer"), tuple_of(reader.samples().bytes()), dict_of({{"dtype", dtype}}));
    Ref matrix = call_method(flat, "reshape", size_object(reader.items()), size_object(reader.width()));
    CleanedReply reply;
    reply.data = attr(matrix, "T");
    if (counts == Counts::read) {
        reply.before_count = reader.before().value();
        reply.after_count = reader.after().value();
    }
    return reply;
}

}  // namespace get_data
