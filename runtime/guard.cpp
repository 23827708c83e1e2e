// The exception-to-result translation of the guard (runtime/guard.h).
#include "runtime/guard.h"

#include <new>

#include "platform/io_exception.h"

HRESULT ResultOfCaughtException() noexcept {
    try {
        throw;
    } catch (const IOException& e) {
        return e.Result();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
