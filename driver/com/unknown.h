// The base of every object the module hands out: the module-wide count of live objects,
// reference counting, aggregation, and the basic interface query.
#pragma once

#include <win32.h>

// Live objects in the module; the module may be unloaded only while this is 0.
extern LONG volatile g_activeObjects;

class CBaseObject {
public:
    CBaseObject() { InterlockedIncrement(&g_activeObjects); }
    ~CBaseObject() { InterlockedDecrement(&g_activeObjects); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

// IUnknown's three slots, answered by the object itself: an outer object that aggregates
// this one holds it through this face.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    explicit CUnknown(IUnknown* outer);
    virtual ~CUnknown() = default;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;

    // The controlling unknown: the outer object when aggregated, else our own
    // non-delegating face. No reference is held on it.
    IUnknown* const owner;
    LONG volatile refCount;

    IUnknown* nonDelegatingFace() { return reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)); }
};

// Stores an interface in the caller's location and adds a reference through that very
// interface, so a face that forwards to the owner raises the owner's count.
HRESULT HandOutInterface(IUnknown* face, void** out);
