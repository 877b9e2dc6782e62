#include "cleaning/condition.h"

#include "common/text.h"

#include <string>

namespace get_data {

namespace {

bool leaves_equals_alone(char before) { return before != '=' && before != '<' && before != '>' && before != '!'; }

}  // namespace

Ref equality_as_service_writes_it(PyObject* condition) {
    if (!PyUnicode_Check(condition)) {
        // Fails as the replacement of a text would for this value.
        (void)replace(condition, "=", "==");
        Ref type_name = attr(Ref::own(PyObject_Type(condition)), "__name__");
        PyErr_Format(PyExc_TypeError, "condition must be str, not %S", type_name.get());
        throw PythonError{};
    }
    // The operators are ASCII, and no byte of a multi-byte UTF-8 sequence is,
    // so the scan can work on the encoded text.
    Ref encoded = Ref::own(PyUnicode_AsEncodedString(condition, "utf-8", "surrogatepass"));
    char* chars = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(encoded, &chars, &size));
    std::string out;
    out.reserve(static_cast<size_t>(size) + 8);
    for (Py_ssize_t i = 0; i < size; ++i) {
        out.push_back(chars[i]);
        bool alone = chars[i] == '=' && (i == 0 || leaves_equals_alone(chars[i - 1])) &&
                     (i + 1 == size || chars[i + 1] != '=');
        if (alone) {
            out.push_back('=');
        }
    }
    return Ref::own(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
}

void append_joined(PyObject* pieces, const char* before, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        append(pieces, Ref::own(PyUnicode_Concat(constant_text(before), value)));
        return;
    }
    append(pieces, constant_text(before));
    append(pieces, value);
}

Ref bounds_part(PyObject* pieces, long count) {
    if (count == 0) {
        return text("1==1");
    }
    return cut_end(concat_list(pieces), 4);
}

Ref without_newlines(PyObject* constraints) { return replace(constraints, "\n", " "); }

}  // namespace get_data
