// The framework's exception: raised only for failures of internal resources
// (a lock, an event, string memory, a missing logger); carries an HRESULT.
// It lives at the bottom so that the platform layer can raise it too.
#pragma once

#include <exception>

#include "halvorn/hresult.h"

class IOException : public std::exception {
public:
    explicit IOException(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT Result() const noexcept { return m_hr; }
    const char* what() const noexcept override { return "Lumox internal resource failure"; }

private:
    HRESULT m_hr;
};
