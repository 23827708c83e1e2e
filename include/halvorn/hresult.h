/* Result codes shared by the driver module, the host value library and hosts.
 * Values follow the COM convention: negative means failure. On Windows,
 * HRESULT, S_OK, the E_* codes, SUCCEEDED and FAILED are the system's own
 * (<windows.h>, in either include order); elsewhere they are defined here
 * with the same values.
 *
 * HALVORN_COMCALL is the COM calling convention (__stdcall on 32-bit Windows,
 * nothing elsewhere): every interface method and callback declares it. */
#ifndef HALVORN_HRESULT_H
#define HALVORN_HRESULT_H

#include <stdint.h>

#if defined(_WIN32)

#include <windows.h>

#define HALVORN_HR(x) ((HRESULT)(x))
#define HALVORN_COMCALL STDMETHODCALLTYPE

#else

typedef int32_t HRESULT;

#define HALVORN_HR(x) ((HRESULT)(uint32_t)(x))
#define HALVORN_COMCALL

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL HALVORN_HR(0x80004001u)
#define E_NOINTERFACE HALVORN_HR(0x80004002u)
#define E_POINTER HALVORN_HR(0x80004003u)
#define E_FAIL HALVORN_HR(0x80004005u)
#define E_UNEXPECTED HALVORN_HR(0x8000FFFFu)
#define E_OUTOFMEMORY HALVORN_HR(0x8007000Eu)
#define E_INVALIDARG HALVORN_HR(0x80070057u)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#endif

/* The framework's own codes. */
#define IO_E_TIMEOUT HALVORN_HR(0x8004E000u)           /* a receive did not get all bytes in time */
#define IO_E_INTERFACE_NONE HALVORN_HR(0x8004E001u)    /* IO.Type is "None" */
#define IO_E_TAG_NOT_VALIDATED HALVORN_HR(0x8004E004u)
#define IO_E_NOT_STARTED HALVORN_HR(0x8004E010u)
#define IO_S_CONNECTING ((HRESULT)0x0004E00F)          /* first connection attempt still running */

/* A system error number (errno or a Winsock-style code) as a failure result. */
#define HRESULT_FROM_SYSTEM(err) HALVORN_HR(0x80070000u | ((uint32_t)(err) & 0xFFFFu))

#endif
