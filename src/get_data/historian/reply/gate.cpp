#include "historian/reply/gate.h"

#include "common/calls.h"
#include "common/http.h"

namespace get_data {

namespace {

// A borrowed dict entry, null when absent.
PyObject* entry(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }

PyObject* loaded_module(const char* name) { return entry(PyImport_GetModuleDict(), name); }

// `function` is the function of that name defined in the loaded module
// `module`, not a wrapper put in its place.
bool is_defined_in(PyObject* function, const char* name, const char* module) {
    PyObject* standard = loaded_module(module);
    if (standard == nullptr || !PyModule_Check(standard)) {
        return false;
    }
    Ref globals = attr_if_present(function, "__globals__");
    return globals.get() == PyModule_GetDict(standard) && has_name(function, name);
}

// `owner.name` is such a function.
bool defined_in(PyObject* owner, const char* name, const char* module) {
    Ref function = attr_if_present(owner, name);
    return function && is_defined_in(function, name, module);
}

bool attribute_is(PyObject* obj, const char* name, PyObject* expected) {
    Ref value = attr_if_present(obj, name);
    return value && value.get() == expected;
}

// json.loads(text) hands the text to json._default_decoder. It decodes as
// the reader reads only while it is a plain JSONDecoder with the C scanner
// and none of the hooks that turn numbers, objects or pairs into anything
// else; its methods must be the module's own too.
bool default_decoding() {
    PyObject* json = loaded_module("json");
    PyObject* decoder_module = loaded_module("json.decoder");
    PyObject* scanner_module = loaded_module("json.scanner");
    if (json == nullptr || decoder_module == nullptr || scanner_module == nullptr) {
        return false;
    }
    Ref decoder = attr_if_present(json, "_default_decoder");
    Ref decoder_type = attr_if_present(decoder_module, "JSONDecoder");
    Ref c_scanner = attr_if_present(scanner_module, "c_make_scanner");
    if (!decoder || !decoder_type || !c_scanner || c_scanner.get() == Py_None ||
        reinterpret_cast<PyObject*>(Py_TYPE(decoder.get())) != decoder_type.get()) {
        return false;
    }
    Ref scan_once = attr_if_present(decoder, "scan_once");
    if (!scan_once || reinterpret_cast<PyObject*>(Py_TYPE(scan_once.get())) != c_scanner.get()) {
        return false;
    }
    return attribute_is(decoder, "object_hook", Py_None) && attribute_is(decoder, "object_pairs_hook", Py_None) &&
           attribute_is(decoder, "parse_float", reinterpret_cast<PyObject*>(&PyFloat_Type)) &&
           attribute_is(decoder, "parse_int", reinterpret_cast<PyObject*>(&PyLong_Type)) &&
           attribute_is(decoder, "strict", Py_True) && defined_in(decoder_type, "decode", "json.decoder") &&
           defined_in(decoder_type, "raw_decode", "json.decoder");
}

}  // namespace

bool loads_is_standard(PyObject* loads) { return is_defined_in(loads, "loads", "json") && default_decoding(); }

bool json_is_standard(const Module& m) {
    PyObject* json = entry(PyModule_GetDict(m.object()), "json");
    Ref loads = json != nullptr ? attr_if_present(json, "loads") : Ref();
    return loads && loads_is_standard(loads);
}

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
    // The array is made through the core, so a patched numpy.frombuffer
    // cannot change it either.
    Ref array = attr_if_present(np, "array");
    Ref own = attr_if_present(core, "array");
    return array && array.get() == own.get() ? Ref::borrow(core) : Ref();
}

bool requests_is_standard(const Module& m) {
    PyObject* requests = entry(PyModule_GetDict(m.object()), "requests");
    return requests != nullptr && requests == loaded_module("requests") && defined_in(requests, "get", "requests.api");
}

bool response_is_standard() {
    PyObject* models = loaded_module("requests.models");
    Ref type = models != nullptr ? attr_if_present(models, "Response") : Ref();
    if (!type) {
        return false;
    }
    for (const char* name : {"content", "text"}) {
        Ref property = attr_if_present(type, name);
        if (!property || Py_TYPE(property.get()) != &PyProperty_Type) {
            return false;
        }
        Ref getter = attr_if_present(property, "fget");
        if (!getter || !is_defined_in(getter, name, "requests.models")) {
            return false;
        }
    }
    return defined_in(type, "iter_content", "requests.models");
}

namespace {

// obj's type is exactly `module.name`.
bool exactly(PyObject* obj, const char* module, const char* name) {
    PyObject* owner = loaded_module(module);
    Ref expected = owner != nullptr ? attr_if_present(owner, name) : Ref();
    return expected && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == expected.get();
}

}  // namespace

bool reads_through_urllib3(PyObject* response) {
    if (!is_requests_response(response)) {
        return false;
    }
    // Nothing of the body read through requests: _content is still False.
    Ref content = attr_if_present(response, "_content");
    if (!content || content.get() != Py_False || truth(attr_or(response, "_content_consumed", Py_True))) {
        return false;
    }
    // urllib3's own response, which has read nothing either, whatever is
    // behind it: a socket, or a test double's in-memory body.
    Ref raw = attr_if_present(response, "raw");
    if (!raw || !exactly(raw, "urllib3.response", "HTTPResponse")) {
        return false;
    }
    Ref read = call_method(raw, "tell");
    return PyLong_CheckExact(read.get()) && equals(read, integer(0));
}

}  // namespace get_data
