// The entry point, the import sequence and the function table.
#include "common/calls.h"
#include "module/get_data.h"

#include <new>

namespace get_data {
namespace {

// The boundary of every public function: a body that raised leaves its
// Python error set and the function returns NULL.
template <class Body>
PyObject* guard(Body&& body) {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Binds positional and keyword arguments as a Python signature would,
// with the interpreter's own messages naming the function.
template <class... Out>
void bind(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, Out... out) {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...)) {
        throw PythonError{};
    }
}

PyObject* py_clean_clean_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"info", "interval_use", nullptr};
        PyObject* info = nullptr;
        PyObject* interval_use = Py_False;
        bind(args, kwargs, "O|O:clean_clean_data", keywords, &info, &interval_use);
        return clean_clean_data(Module(self), info, interval_use);
    });
}

PyObject* py_get_model_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"model_id", "model", nullptr};
        PyObject* model_id = nullptr;
        PyObject* model = Py_False;
        bind(args, kwargs, "O|O:get_model_info", keywords, &model_id, &model);
        return get_model_info(Module(self), model_id, model);
    });
}

PyObject* py_get_history_value(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"points", "time", "interval", nullptr};
        PyObject *points = nullptr, *time = nullptr, *interval = nullptr;
        bind(args, kwargs, "OOO:get_history_value", keywords, &points, &time, &interval);
        return get_history_value(Module(self), points, time, interval);
    });
}

PyObject* py_get_data_from_database(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"database", "command", nullptr};
        PyObject *database = nullptr, *command = nullptr;
        bind(args, kwargs, "OO:get_data_from_database", keywords, &database, &command);
        return get_data_from_database(Module(self), database, command);
    });
}

PyObject* py_update_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"database", "command", nullptr};
        PyObject *database = nullptr, *command = nullptr;
        bind(args, kwargs, "OO:update_data", keywords, &database, &command);
        return update_data(Module(self), database, command);
    });
}

PyObject* py_get_now_data(PyObject* self, PyObject* points) {
    return guard([&] { return get_now_data(Module(self), points); });
}

PyObject* py_get_clean_data_from_vumo(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"items_info", "sampling_time", "constraint", "interval", nullptr};
        PyObject *items_info = nullptr, *sampling_time = nullptr, *constraint = nullptr, *interval = nullptr;
        bind(args, kwargs, "OOOO:get_clean_data_from_vumo", keywords, &items_info, &sampling_time, &constraint,
             &interval);
        return get_clean_data_from_vumo(Module(self), items_info, sampling_time, constraint, interval);
    });
}

PyObject* py_get_clean_data_from_vumo_condition(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"model_id", "sampling_times",     "dead_zone", "limits", "condition",
                                               "interval", "points_description", "points_id", nullptr};
        PyObject* model_id = nullptr;
        PyObject *sampling_times = Py_None, *dead_zone = Py_None, *limits = Py_None, *condition = Py_None,
                 *interval = Py_None, *points_description = Py_None, *points_id = Py_None;
        bind(args, kwargs, "O|OOOOOOO:get_clean_data_from_vumo_condition", keywords, &model_id, &sampling_times,
             &dead_zone, &limits, &condition, &interval, &points_description, &points_id);
        return get_clean_data_from_vumo_condition(Module(self), model_id, sampling_times, dead_zone, limits, condition,
                                                  interval, points_description, points_id);
    });
}

PyObject* py_get_k_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* const keywords[] = {"XMat", "k", nullptr};
        PyObject *data_matrix = nullptr, *k = nullptr;
        bind(args, kwargs, "OO:get_k_vector", keywords, &data_matrix, &k);
        return get_k_vector(Module(self), data_matrix, k);
    });
}

// The functions in the order they are bound. Each docstring opens with the
// text signature; a function with nothing after it has no docstring.
template <class F>
PyCFunction as_cfunction(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef functions[] = {
    {"is_number", as_cfunction(is_number_entry), METH_O, "is_number($module, limits, /)\n--\n\n"},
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
    {"get_now_data", as_cfunction(py_get_now_data), METH_O,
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

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "get_data", "各种获取数据的函数", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// `from module_name import name`, with the import system's message when the
// module lacks the name.
Ref import_from(const char* module_name, const char* name) {
    Ref module = Ref::own(PyImport_ImportModule(module_name));
    PyObject* value = PyObject_GetAttrString(module, name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Ref::own(value);
    }
    PyErr_Clear();
    Ref path = attr_or(module, "__file__", Py_None);
    Ref message = path.get() == Py_None
                      ? Ref::own(PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name,
                                                      module_name))
                      : Ref::own(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module_name,
                                                      path.get()));
    Ref keywords = dict_of({{"name", Ref::own(PyUnicode_FromString(module_name))}, {"path", path}});
    Ref error = call_with(PyExc_ImportError, tuple_of(message), keywords);
    PyErr_SetObject(PyExc_ImportError, error);
    throw PythonError{};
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
    bind_name(module, "CleanError", import_from("exceptions", "CleanError"));
    bind_name(module, "config", Ref::own(PyImport_ImportModule("config")));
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

PyObject* is_number_entry(PyObject* self, PyObject* limits) {
    return guard([&] { return is_number(Module(self), limits); });
}

}  // namespace get_data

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
