#include "class_factory.h"

#include <new>

#include "asio_direct_sound.h"
#include "driver_thread.h"

#ifdef _WIN32
#define PLV3_EXPORT
#else
#define PLV3_EXPORT __attribute__((visibility("default")))
#endif

const ClassTemplate g_classTemplates[] = {
    {&CLSID_AsioDirectSound, &AsioDirectSound::createInstance},
};
const int g_classTemplateCount = sizeof g_classTemplates / sizeof g_classTemplates[0];
LONG volatile g_serverLocks = 0;

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
}

// Two host threads may share one factory: the counts are interlocked like the objects'.
ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out)
        return E_POINTER;
    // An aggregating caller may ask only for the inner unknown.
    if (outer && !IsEqualGUID(iid, IID_IUnknown)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    INonDelegatingUnknown* object = classTemplate->create(outer);
    if (!object) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    // Held across the query, so an object that does not answer the id is destroyed again.
    object->InnerAddRef();
    HRESULT result = object->InnerQueryInterface(iid, out);
    object->InnerRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock)
        InterlockedIncrement(&g_serverLocks);
    else
        InterlockedDecrement(&g_serverLocks);
    return S_OK;
}

extern "C" PLV3_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}

extern "C" PLV3_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out) {
    // COM always passes a location; a host that loads the module itself might not.
    if (!out)
        return E_POINTER;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_classTemplateCount; ++i) {
        if (!IsEqualGUID(classId, *g_classTemplates[i].classId))
            continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_classTemplates[i]);
        if (!factory) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        *out = factory;
        factory->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" PLV3_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    // A thread of ours that outlives its object (released from inside the host's callback)
    // still has to leave the module's code.
    const bool inUse = InterlockedCompareExchange(&g_serverLocks, 0, 0) > 0 ||
                       InterlockedCompareExchange(&g_activeObjects, 0, 0) != 0 || DriverThread::live() != 0;
    return inUse ? S_FALSE : S_OK;
}
