// Texts: how values are written into URLs and constraint expressions, how
// texts are cut and how query values are protected.
#pragma once

#include "common/calls.h"

#include <initializer_list>
#include <string>

namespace get_data {

// format(value, ""): how a setting such as an address becomes text.
inline Ref text_of(PyObject* value) { return Ref::own(PyObject_Format(value, text(""))); }

// str(value): what "%s" inserts.
inline Ref str_of(PyObject* value) { return Ref::own(PyObject_Str(value)); }

// "".join(pieces): every piece must be a text, else TypeError.
Ref concat(std::initializer_list<PyObject*> pieces);
Ref concat_list(PyObject* pieces);

// value.split(separator): cut at every separator, nothing trimmed. The
// value's own method is used, so a value that is not a text fails as it
// would in Python (AttributeError, or TypeError for bytes).
inline Ref split_exact(PyObject* value, const char* separator) { return call_method(value, "split", separator); }

// value.replace(old, new), through the value's own method.
inline Ref replace(PyObject* value, const char* old_text, const char* new_text) {
    return call_method(value, "replace", old_text, new_text);
}

// text[:-count] for a text.
Ref cut_end(PyObject* text_value, Py_ssize_t count);

// A text as UTF-8 (surrogates in their three-byte form), and back.
std::string utf8_of(PyObject* text_value);
Ref text_from_utf8(const std::string& utf8);

// The authority of an address, "user:password@host:port", as a message may
// show it: "***@host:port", the user and password (up to the last "@")
// hidden; unchanged where it has none.
std::string without_login(const std::string& authority);

// The four characters that would change the meaning of a query string
// ("%", "&", "#", "+") percent-encoded in one pass; nothing else changes.
Ref query_escape(PyObject* text_value);

// template % values, each value first turned into its str() text and
// protected with query_escape.
Ref fill_query_template(const char* query_template, std::initializer_list<PyObject*> values);

}  // namespace get_data
