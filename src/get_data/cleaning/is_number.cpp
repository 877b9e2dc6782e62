// is_number: whether a list of limit texts holds only whole numbers.
#include "cleaning/functions.h"
#include "cleaning/limit_check.h"

#include "common/text.h"

namespace get_data {

namespace {

enum class Digits { yes, no, ask };

// item.replace("-", "").isdigit() read off the characters of a plain text
// in ASCII, without making the new text; `ask` where only str.isdigit
// knows (a character beyond ASCII, a long text, a subclass).
Digits ascii_digits(PyObject* item) {
    if (!PyUnicode_CheckExact(item)) {
        return Digits::ask;
    }
    wchar_t chars[32];
    Py_ssize_t size = check_size(PyObject_Size(item));
    if (size > static_cast<Py_ssize_t>(sizeof chars / sizeof chars[0])) {
        return Digits::ask;
    }
    check_size(PyUnicode_AsWideChar(item, chars, size));
    bool any_digit = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        wchar_t c = chars[i];
        if (c == L'-') {
            continue;
        }
        if (c >= 0x80) {
            return Digits::ask;
        }
        if (c < L'0' || c > L'9') {
            return Digits::no;
        }
        any_digit = true;
    }
    return any_digit ? Digits::yes : Digits::no;
}

}  // namespace

bool digits_without_minus(PyObject* item) {
    Digits digits = ascii_digits(item);
    if (digits != Digits::ask) {
        return digits == Digits::yes;
    }
    return truth(call_method(replace(item, "-", ""), "isdigit"));
}

Ref is_number(const Module&, PyObject* limits) {
    bool flag = true;
    Iterator elements(limits);
    while (Ref item = elements.next()) {
        if (!digits_without_minus(item)) {
            flag = false;
            break;
        }
    }
    return boolean(flag);
}

}  // namespace get_data
