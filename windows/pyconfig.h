/* The configuration of CPython 3.6 for 64-bit Windows, as far as an
   extension module built against the stable ABI sees it: the build of the
   module for the deployment uses it in place of the build machine's own.

   It describes the interpreter the module is loaded into, not the compiler
   that builds the module, so it holds for MinGW-w64 and for MSVC alike. It
   names no import library: the build links against python3.dll through one
   of its own, which keeps the module free of any python3X.dll. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || (!defined(__x86_64__) && !defined(_M_X64))
#error "this configuration is for 64-bit Windows (x86-64) only"
#endif
#ifdef Py_DEBUG
#error "a debug interpreter has no stable ABI"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define WITH_PYMALLOC 1

/* The interpreter is a DLL, so every function and object of the C API is
   imported from it, and the module's init function is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 4 bytes where pointers and Py_ssize_t are 8. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF__BOOL 1
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1

/* Text: wchar_t is UTF-16 (Py_UNICODE follows SIZEOF_WCHAR_T). */
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define HAVE_ERRNO_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_DYNAMIC_LOADING

#endif /* Py_CONFIG_H */
