// The entry point, the import sequence and the function table.
#include "analysis/functions.h"
#include "cleaning/functions.h"
#include "common/calls.h"
#include "common/explanation.h"
#include "historian/functions.h"
#include "module/binding.h"
#include "store/functions.h"

#include <new>

namespace get_data {
namespace {

// The error now set, with the explanation its failed step left, if any
// (common/explanation.h). Nothing changes where the error is not an
// Exception (an interrupt) or making the explanation failed: an explanation
// is a courtesy, and the error it failed to explain is the one the caller
// gets.
void explain_raised(const Explainer* why) {
    if (why == nullptr || !PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    RaisedError raised = take_error();
    try {
        attach_explanation(raised.value, *why);
    } catch (const PythonError&) {
        PyErr_Clear();
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
    }
    raised.restore();
}

// The boundary of every public function: a body that raised leaves its
// Python error set, explained where its step left an explanation, and the
// function returns NULL.
template <class Body>
PyObject* guard(Body&& body) {
    ExplanationBoundary explanations;
    try {
        return body().release();
    } catch (const PythonError&) {
        explain_raised(ExplanationBoundary::take_pending().get());
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// An entry of the function table as the interpreter holds it.
template <class F>
PyCFunction as_cfunction(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyObject* py_is_number(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return is_number(Module(self), bind_single("is_number", args, kwargs)); });
}

PyObject* py_clean_clean_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<2> parameters{"clean_clean_data", {"info", "interval_use"}, 1};
        auto [info, interval_use] = bind(parameters, args, kwargs, {nullptr, Py_False});
        return clean_clean_data(Module(self), info, interval_use);
    });
}

PyObject* py_get_model_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<2> parameters{"get_model_info", {"model_id", "model"}, 1};
        auto [model_id, model] = bind(parameters, args, kwargs, {nullptr, Py_False});
        return get_model_info(Module(self), model_id, model);
    });
}

PyObject* py_get_history_value(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<3> parameters{"get_history_value", {"points", "time", "interval"}, 3};
        auto [points, time, interval] = bind(parameters, args, kwargs, {});
        return get_history_value(Module(self), points, time, interval);
    });
}

PyObject* py_get_data_from_database(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<2> parameters{"get_data_from_database", {"database", "command"}, 2};
        auto [database, command] = bind(parameters, args, kwargs, {});
        return get_data_from_database(Module(self), database, command);
    });
}

PyObject* py_update_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<2> parameters{"update_data", {"database", "command"}, 2};
        auto [database, command] = bind(parameters, args, kwargs, {});
        return update_data(Module(self), database, command);
    });
}

PyObject* py_get_now_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return get_now_data(Module(self), bind_single("get_now_data", args, kwargs)); });
}

PyObject* py_get_clean_data_from_vumo(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<4> parameters{
            "get_clean_data_from_vumo", {"items_info", "sampling_time", "constraint", "interval"}, 4};
        auto [items_info, sampling_time, constraint, interval] = bind(parameters, args, kwargs, {});
        return get_clean_data_from_vumo(Module(self), items_info, sampling_time, constraint, interval);
    });
}

PyObject* py_get_clean_data_from_vumo_condition(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<8> parameters{"get_clean_data_from_vumo_condition",
                                              {"model_id", "sampling_times", "dead_zone", "limits", "condition",
                                               "interval", "points_description", "points_id"},
                                              1};
        auto [model_id, sampling_times, dead_zone, limits, condition, interval, points_description, points_id] = bind(
            parameters, args, kwargs, {nullptr, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None});
        return get_clean_data_from_vumo_condition(Module(self), model_id, sampling_times, dead_zone, limits, condition,
                                                  interval, points_description, points_id);
    });
}

PyObject* py_get_k_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Parameters<2> parameters{"get_k_vector", {"XMat", "k"}, 2};
        auto [data_matrix, k] = bind(parameters, args, kwargs, {});
        return get_k_vector(Module(self), data_matrix, k);
    });
}

// The functions in the order they are bound. Each docstring opens with the
// text signature; a function with nothing after it has no docstring.
PyMethodDef functions[] = {
    {"is_number", as_cfunction(py_is_number), METH_VARARGS | METH_KEYWORDS, "is_number($module, limits, /)\n--\n\n"},
    {"clean_clean_data", as_cfunction(py_clean_clean_data), METH_VARARGS | METH_KEYWORDS,
     "clean_clean_data($module, info, interval_use=False)\n--\n\n"},
    {"get_model_info", as_cfunction(py_get_model_info), METH_VARARGS | METH_KEYWORDS,
     "get_model_info($module, model_id, model=False)\n--\n\n"},
    {"get_history_value", as_cfunction(py_get_history_value), METH_VARARGS | METH_KEYWORDS,
     "get_history_value($module, points, time, interval)\n--\n\n"},
    {"get_data_from_database", as_cfunction(py_get_data_from_database), METH_VARARGS | METH_KEYWORDS,
     "get_data_from_database($module, database, command)\n--\n\n"},
    {"update_data", as_cfunction(py_update_data), METH_VARARGS | METH_KEYWORDS,
     "update_data($module, database, command)\n--\n\n"},
    {"get_now_data", as_cfunction(py_get_now_data), METH_VARARGS | METH_KEYWORDS,
     "get_now_data($module, points, /)\n--\n\n从vumo获取实时数据"},
    {"get_clean_data_from_vumo", as_cfunction(py_get_clean_data_from_vumo), METH_VARARGS | METH_KEYWORDS,
     "get_clean_data_from_vumo($module, items_info, sampling_time, constraint, interval)\n--\n\n"
     "从vumo获取清洗数据"},
    {"get_clean_data_from_vumo_condition", as_cfunction(py_get_clean_data_from_vumo_condition),
     METH_VARARGS | METH_KEYWORDS,
     "get_clean_data_from_vumo_condition($module, model_id, sampling_times=None, dead_zone=None, limits=None, "
     "condition=None, interval=None, points_description=None, points_id=None)\n--\n\n"
     "从model中获取清洗条件"},
    {"get_k_vector", as_cfunction(py_get_k_vector), METH_VARARGS | METH_KEYWORDS,
     "get_k_vector($module, XMat, k)\n--\n\n"},
};

// m_size 0, not -1: for -1 a later import after `del sys.modules["get_data"]`
// gets a new module object filled with a copy of the first one's namespace,
// whose functions still read the first. With 0 the import system calls the
// entry point again, and the entry point returns the module already made.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "get_data", "各种获取数据的函数", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Whether the interpreter running now is older than major.minor.
bool interpreter_before(long major, long minor) {
    PyObject* version = PySys_GetObject("version_info");  // borrowed
    if (version == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
        throw PythonError{};
    }
    return check(PyObject_RichCompareBool(version, tuple_of(major, minor), Py_LT)) == 1;
}

// `from module_name import name`, with the error the interpreter's own
// statement raises when the module lacks the name: CPython 3.6 names the
// name alone and sets neither `name` nor `path`; 3.7 on name the module
// and its file too, and 3.12 on also set `name_from`.
Ref import_from(const char* module_name, const char* name) {
    Ref module = Ref::own(PyImport_ImportModule(module_name));
    PyObject* value = PyObject_GetAttrString(module, name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Ref::own(value);
    }
    PyErr_Clear();
    if (interpreter_before(3, 7)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s'", name);
        throw PythonError{};
    }
    Ref path = attr_or(module, "__file__", Py_None);
    Ref message = path.get() == Py_None
                      ? Ref::own(PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name,
                                                      module_name))
                      : Ref::own(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module_name,
                                                      path.get()));
    Ref keywords = dict_of({{"name", Ref::own(PyUnicode_FromString(module_name))}, {"path", path}});
    Ref error = call_with(PyExc_ImportError, tuple_of(message), keywords);
    if (attr_if_present(PyExc_ImportError, "name_from")) {
        check(PyObject_SetAttrString(error, "name_from", text(name)));
    }
    PyErr_SetObject(PyExc_ImportError, error);
    throw PythonError{};
}

// A sibling module of the installation: what it holds, and the other one.
struct Sibling {
    const char* name;
    const char* holds;
    const char* beside;
};
const Sibling kExceptions{"exceptions", "the exception class CleanError", "config"};
const Sibling kConfig{"config", "the settings _SQL_IP, _SQL_PWD, _VUMO_IP and _CLEAN_IP", "exceptions"};

// The explanation of a sibling module that is not found, for `explained`:
// the import system says only that no module has that name.
auto sibling_missing(const Sibling& sibling) {
    return [sibling](PyObject* error) {
        if (!PyErr_GivenExceptionMatches(error, PyExc_ModuleNotFoundError) ||
            !equals(attr_or(error, "name", Py_None), text(sibling.name))) {
            return Ref();
        }
        return Ref::own(PyUnicode_FromFormat(
            "import get_data: '%s' is a sibling module of the installation, not a package to install; it holds %s. "
            "The installation's own %s.py must be importable, beside %s (in the script's folder or a folder on "
            "PYTHONPATH).",
            sibling.name, sibling.holds, sibling.name, sibling.beside));
    };
}

void bind_name(PyObject* module, const char* name, const Ref& value) {
    check(PyObject_SetAttrString(module, name, value));
}

Ref initialise() {
    Ref module = Ref::own(PyModule_Create(&definition));
    const Module m(module);
    bind_name(module, "json", Ref::own(PyImport_ImportModule("json")));
    bind_name(module, "pymssql", Ref::own(PyImport_ImportModule("pymssql")));
    bind_name(module, "requests", Ref::own(PyImport_ImportModule("requests")));
    bind_name(module, "np", Ref::own(PyImport_ImportModule("numpy")));
    bind_name(module, "zip_longest", import_from("itertools", "zip_longest"));
    bind_name(module, "CleanError",
              explained([] { return import_from("exceptions", "CleanError"); }, sibling_missing(kExceptions)));
    bind_name(module, "config",
              explained([] { return Ref::own(PyImport_ImportModule("config")); }, sibling_missing(kConfig)));
    bind_name(module, "_sql_ip", attr(m.lookup("config"), "_SQL_IP"));
    bind_name(module, "_sql_pwd", attr(m.lookup("config"), "_SQL_PWD"));
    // The database login is a setting; deployments without it keep the
    // login they always had.
    bind_name(module, "_sql_user", attr_or(m.lookup("config"), "_SQL_USER", text("sa")));
    Ref module_name = Ref::own(PyUnicode_FromString("get_data"));
    for (PyMethodDef& function : functions) {
        bind_name(module, function.ml_name, Ref::own(PyCFunction_NewEx(&function, module, module_name)));
    }
    return module;
}

// The module made by the first successful initialisation of this process.
PyObject* the_module = nullptr;

}  // namespace

const PyCFunction is_number_entry = as_cfunction(py_is_number);

}  // namespace get_data

// The build hides every symbol but this one. PyMODINIT_FUNC marks it
// exported in the headers of CPython 3.9 and later only; built against
// older headers the module would have no entry point without this.
#if !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_get_data(void);
#endif

PyMODINIT_FUNC PyInit_get_data(void) {
    using namespace get_data;
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    return guard([] {
        Ref module = initialise();
        the_module = Ref(module).release();
        return module;
    });
}
