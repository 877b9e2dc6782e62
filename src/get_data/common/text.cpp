/*
 * Builds and converts Python texts for URLs and messages, holding new references in Ref. Joining
 * goes through one tuple and an empty separator, while query filling escapes each value before the
 * template is formatted, so separators inside a value stay data.
 */
#include "common/text.h"

namespace get_data {

Ref concat_list(PyObject* pieces) { return Ref::own(PyUnicode_Join(text(""), pieces)); }

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (PyObject* piece : pieces) {
        // PyTuple_SetItem takes over a reference, and the pieces are only borrowed from the
        // caller.
        Py_INCREF(piece);
        PyTuple_SetItem(tuple, i++, piece);
    }
    return concat_list(tuple);
}

std::string utf8_of(PyObject* text_value) {
    Ref encoded = Ref::own(PyUnicode_AsEncodedString(text_value, "utf-8", "surrogatepass"));
    char* chars = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(encoded, &chars, &size));
    // Copied by size, so embedded null characters survive and the result outlives `encoded`.
    return std::string(chars, static_cast<size_t>(size));
}

Ref text_from_utf8(const std::string& utf8) {
    return Ref::own(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

std::string without_login(const std::string& authority) {
    size_t at = authority.rfind('@');
    // The last "@" counts, so "u:p@x@h:80" becomes "***@h:80".
    return at == std::string::npos ? authority : "***" + authority.substr(at);
}

Ref cut_end(PyObject* text_value, Py_ssize_t count) {
    Py_ssize_t size = check_size(PyObject_Size(text_value));
    // Five characters less two gives the slice 0 to 3; a count of the whole size or more gives an
    // empty text.
    return Ref::own(PySequence_GetSlice(text_value, 0, size > count ? size - count : 0));
}

Ref query_escape(PyObject* text_value) {
    // "%" goes first, so the escapes written for the other three are never
    // escaped again: the same result as a single pass over the text.
    static const char* const kEscapes[][2] = {{"%", "%25"}, {"&", "%26"}, {"#", "%23"}, {"+", "%2B"}};
    Ref result = Ref::borrow(text_value);
    for (const auto& escape : kEscapes) {
        result = Ref::own(PyUnicode_Replace(result, text(escape[0]), text(escape[1]), -1));
    }
    return result;
}

Ref fill_query_template(const char* query_template, std::initializer_list<PyObject*> values) {
    Ref args = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (PyObject* value : values) {
        // release() hands the new reference to the tuple, so no extra increment is needed here.
        PyTuple_SetItem(args, i++, query_escape(str_of(value)).release());
    }
    return Ref::own(PyUnicode_Format(text(query_template), args));
}

}  // namespace get_data
