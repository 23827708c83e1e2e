// Compiler attributes, named once: logic headers use these macros, never a
// compiler's own attribute syntax.
//  - HALVORN_PRINTF(f, a): argument f is a printf format, the variadic
//    arguments start at a (0 for a va_list); counts include an implicit this.
//  - HALVORN_EXPORT: the symbol is visible outside the shared library (an
//    export of the DLL on Windows, where visibility does nothing).
//  - HALVORN_ALIAS_OF("name"): the declared function is another name of the
//    function name defined in the same file (one address for both).
#pragma once

#if defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// gnu_printf: the C runtime's printf is the C99 one (mingw-w64's own), not msvcrt's.
#define HALVORN_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#define HALVORN_EXPORT __declspec(dllexport)
#define HALVORN_ALIAS_OF(target) /* the .def file names the alias */
#elif defined(__GNUC__) || defined(__clang__)
#define HALVORN_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#define HALVORN_EXPORT __attribute__((visibility("default")))
#define HALVORN_ALIAS_OF(target) __attribute__((alias(target)))
#elif defined(_MSC_VER)
#define HALVORN_PRINTF(format_index, first_arg)
#define HALVORN_EXPORT __declspec(dllexport)
#define HALVORN_ALIAS_OF(target) /* the .def file names the alias */
#else
#define HALVORN_PRINTF(format_index, first_arg)
#define HALVORN_EXPORT
#define HALVORN_ALIAS_OF(target)
#endif
