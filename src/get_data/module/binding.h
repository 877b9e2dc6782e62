// Argument binding for the function table. Every refusal is a TypeError
// naming the function, in one wording on every interpreter the module runs
// on: that of the interpreter's own argument parser for C functions as of
// 3.7 (3.6 leaves the function out of most messages, 3.10 and later put the
// module's name before a positional-only function's, 3.13 rewords an
// unknown keyword). Unlike that parser, which counts keywords with the
// positional arguments, each fault is reported as what it is: too many
// positional arguments first, then the keywords in the caller's order, then
// a missing argument.
#pragma once

#include "common/ref.h"

#include <array>
#include <cstddef>

namespace get_data {

// The parameters of a function that takes its arguments by position or by
// name: names in order, the first `required` of them without a default.
template <size_t N>
struct Parameters {
    static_assert(N <= 32, "bind_arguments keeps one bit of an unsigned long for each parameter");
    const char* function;
    std::array<const char*, N> names;
    size_t required;
};

// values[i] is the argument for names[i]; an entry that receives nothing keeps
// the default it held. Borrowed, like the arguments themselves.
void bind_arguments(const char* function, const char* const* names, size_t count, size_t required, PyObject* args,
                    PyObject* kwargs, PyObject** values);

template <size_t N>
std::array<PyObject*, N> bind(const Parameters<N>& parameters, PyObject* args, PyObject* kwargs,
                              std::array<PyObject*, N> defaults) {
    bind_arguments(parameters.function, parameters.names.data(), N, parameters.required, args, kwargs, defaults.data());
    return defaults;
}

// The one argument of a function that takes exactly one, by position only.
PyObject* bind_single(const char* function, PyObject* args, PyObject* kwargs);

}  // namespace get_data
