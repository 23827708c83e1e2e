// The guard around every interface method a host or a toolkit can reach: no
// exception leaves through an interface or a flat entry point. GuardResult
// runs a body returning HRESULT and turns an exception into the result it
// stands for: an IOException gives the result it carries, std::bad_alloc
// E_OUTOFMEMORY, anything else E_UNEXPECTED. GuardValue does the same for a
// body of another result type, giving fallback on an exception.
#pragma once

#include <utility>

#include "halvorn/hresult.h"

// The result of the exception being handled; call it only inside a catch.
HRESULT ResultOfCaughtException() noexcept;

template <class Body>
HRESULT GuardResult(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return ResultOfCaughtException();
    }
}

template <class T, class Body>
T GuardValue(T fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return fallback;
    }
}
