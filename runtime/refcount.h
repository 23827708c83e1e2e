// Reference counting: the implementation templates for COM-style objects and
// the intrusive smart pointers that hold every reference in our code.
//
//  - CInterfaceImpl<I, More...>: implements IUnknown for the interfaces it
//    derives from (QueryInterface answers IUnknown with the first, and each
//    one's iid), an interlocked count starting at 1 for the creator, and at 0
//    the FinalRelease hook, then self-destruction through the virtual
//    destructor. OtherInterface answers views (CInterfaceView<I>: an extra
//    interface member sharing the owner's count).
//  - CRefCountClass<T>: the same for a plain class T (answers IUnknown, and
//    T::iid when T declares one).
//  - RefPtr<T>: owns one reference. RefPtr(p) adds a reference (share);
//    RefPtr<T>::Adopt(p) takes over a reference the caller already owns;
//    Detach() hands the reference out; Put() releases and returns the slot for
//    an out parameter; CopyTo(out) stores an extra reference in *out.
//  - HValueRef: the same for HVALUE handles (hvAddRef / hvRelease).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "halvorn/hvalue.h"
#include "halvorn/lumox.h"

template <class First, class... Rest>
class CInterfaceImpl : public First, public Rest... {
public:
    HRESULT HALVORN_COMCALL QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown)
            *out = static_cast<First*>(this);
        else if (!FindView<First, Rest...>(iid, out))
            *out = OtherInterface(iid);
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    HALVORN_REFCOUNT HALVORN_COMCALL AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    HALVORN_REFCOUNT HALVORN_COMCALL Release() override {
        uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            FinalRelease();
            delete this;
        }
        return left;
    }
    virtual ~CInterfaceImpl() = default;

protected:
    CInterfaceImpl() = default;
    CInterfaceImpl(const CInterfaceImpl&) = delete;
    CInterfaceImpl& operator=(const CInterfaceImpl&) = delete;
    uint32_t RefCountForTesting() const { return m_refs.load(); }

    // Runs once when the last reference is released, before the destructor,
    // while the object is still whole (e.g. to end a thread that calls its
    // virtual functions).
    virtual void FinalRelease() {}
    // An interface answered beyond the bases (a view that shares this count,
    // see CInterfaceView), without a reference; null when there is none.
    virtual void* OtherInterface(const GUID&) { return nullptr; }

private:
    template <class I, class... More>
    bool FindView(const GUID& iid, void** out) {
        if (iid == I::iid) {
            *out = static_cast<I*>(this);
            return true;
        }
        if constexpr (sizeof...(More) > 0) return FindView<More...>(iid, out);
        return false;
    }

    std::atomic<uint32_t> m_refs{1};
};

// An extra interface of an object that shares the object's count: its
// IUnknown calls go to the owner, which answers it through OtherInterface.
template <class I>
class CInterfaceView : public I {
public:
    explicit CInterfaceView(IUnknown& owner) : m_owner(owner) {}
    HRESULT HALVORN_COMCALL QueryInterface(const GUID& iid, void** out) override { return m_owner.QueryInterface(iid, out); }
    HALVORN_REFCOUNT HALVORN_COMCALL AddRef() override { return m_owner.AddRef(); }
    HALVORN_REFCOUNT HALVORN_COMCALL Release() override { return m_owner.Release(); }

private:
    IUnknown& m_owner;
};

template <class I>
using CInterfaceImplBase = CInterfaceImpl<I>;

template <class T>
class CRefCountClass : public IUnknown {
public:
    HRESULT HALVORN_COMCALL QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        bool match = iid == IID_IUnknown;
        if constexpr (requires { T::iid; }) match = match || iid == T::iid;
        if (!match) return E_NOINTERFACE;
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    HALVORN_REFCOUNT HALVORN_COMCALL AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    HALVORN_REFCOUNT HALVORN_COMCALL Release() override {
        uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    virtual ~CRefCountClass() = default;

protected:
    CRefCountClass() = default;
    CRefCountClass(const CRefCountClass&) = delete;
    CRefCountClass& operator=(const CRefCountClass&) = delete;
    uint32_t RefCountForTesting() const { return m_refs.load(); }

private:
    std::atomic<uint32_t> m_refs{1};
};

template <class T>
class RefPtr {
public:
    RefPtr() noexcept = default;
    RefPtr(std::nullptr_t) noexcept {}
    // Shares: adds one reference to p.
    explicit RefPtr(T* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    RefPtr(const RefPtr& other) noexcept : RefPtr(other.m_p) {}
    RefPtr(RefPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
    RefPtr(const RefPtr<U>& other) noexcept : RefPtr(static_cast<T*>(other.Get())) {}
    ~RefPtr() { Reset(); }

    RefPtr& operator=(const RefPtr& other) noexcept {
        RefPtr(other).Swap(*this);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        RefPtr(std::move(other)).Swap(*this);
        return *this;
    }
    RefPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Takes over one reference the caller owns.
    static RefPtr Adopt(T* p) noexcept {
        RefPtr r;
        r.m_p = p;
        return r;
    }
    // Hands the reference out; the pointer becomes null.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    // Releases the current object and returns the slot for an out parameter.
    T** Put() noexcept {
        Reset();
        return &m_p;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }
    // Stores an extra reference in *out (null out is ignored).
    void CopyTo(T** out) const noexcept {
        if (!out) return;
        *out = m_p;
        if (m_p) m_p->AddRef();
    }
    void Reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    void Swap(RefPtr& other) noexcept { std::swap(m_p, other.m_p); }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

template <class T, class U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) {
    return a.Get() == b.Get();
}

// Queries obj for interface I; null when obj is null or does not answer.
template <class I>
RefPtr<I> QueryAs(IUnknown* obj) {
    RefPtr<I> out;
    if (obj) obj->QueryInterface(I::iid, out.PutVoid());
    return out;
}

class HValueRef {
public:
    HValueRef() noexcept = default;
    // Shares: adds one reference to v.
    explicit HValueRef(HVALUE v) noexcept : m_v(v) {
        if (m_v) hvAddRef(m_v);
    }
    HValueRef(const HValueRef& other) noexcept : HValueRef(other.m_v) {}
    HValueRef(HValueRef&& other) noexcept : m_v(std::exchange(other.m_v, nullptr)) {}
    ~HValueRef() { Reset(); }
    HValueRef& operator=(const HValueRef& other) noexcept {
        HValueRef(other).Swap(*this);
        return *this;
    }
    HValueRef& operator=(HValueRef&& other) noexcept {
        HValueRef(std::move(other)).Swap(*this);
        return *this;
    }

    // A new null value (null handle when the library is out of memory).
    static HValueRef Create() noexcept { return Adopt(hvCreate()); }
    // Takes over one reference the caller owns.
    static HValueRef Adopt(HVALUE v) noexcept {
        HValueRef r;
        r.m_v = v;
        return r;
    }
    [[nodiscard]] HVALUE Detach() noexcept { return std::exchange(m_v, nullptr); }
    HVALUE* Put() noexcept {
        Reset();
        return &m_v;
    }
    void Reset() noexcept {
        if (HVALUE v = std::exchange(m_v, nullptr)) hvRelease(v);
    }
    void Swap(HValueRef& other) noexcept { std::swap(m_v, other.m_v); }

    HVALUE Get() const noexcept { return m_v; }
    explicit operator bool() const noexcept { return m_v != nullptr; }

private:
    HVALUE m_v = nullptr;
};
