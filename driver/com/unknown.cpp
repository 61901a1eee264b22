/*
 * Implements the interlocked reference count and basic interface query that every object shares.
 * The object deletes itself when its inner count falls to 0. Only IUnknown is answered here,
 * handed out as the object's non-delegating face.
 */
#include "unknown.h"

LONG volatile g_activeObjects = 0;

// Without an outer object, the owner is the object's own non-delegating face, so delegated calls
// land in these inner methods.
CUnknown::CUnknown(IUnknown* outer) : owner(outer ? outer : nonDelegatingFace()), refCount(0) {}

HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID iid, void** out) {
    if (!out)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown))
        return HandOutInterface(nonDelegatingFace(), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef() {
    ULONG count = static_cast<ULONG>(InterlockedIncrement(&refCount));
    return count < 1 ? 1u : count;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        // Any AddRef/Release pair made while the destructor runs cannot reach 0 again.
        refCount = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count) < 1 ? 1u : static_cast<ULONG>(count);
}

HRESULT HandOutInterface(IUnknown* face, void** out) {
    if (!out)
        return E_POINTER;
    *out = face;
    face->AddRef();
    return S_OK;
}
