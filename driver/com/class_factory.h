// The module's class factory and its table of creatable classes.
#pragma once

#include <win32.h>

#include "unknown.h"

// Maps each creatable class id to the function that builds its non-delegating object.
// DllGetClassObject searches this table and hands out a CClassFactory bound to the matching entry;
// its CreateInstance calls that function and queries the requested interface. DllCanUnloadNow
// refuses while g_serverLocks (moved by LockServer), live objects or driver threads remain.
struct ClassTemplate {
    const CLSID* classId;
    INonDelegatingUnknown* (*create)(IUnknown* outer);
};

extern const ClassTemplate g_classTemplates[];
extern const int g_classTemplateCount;
extern LONG volatile g_serverLocks;

class CClassFactory final : public IClassFactory {
public:
    // The count starts at 0; DllGetClassObject's AddRef brings it to 1 for the caller.
    explicit CClassFactory(const ClassTemplate* entry) : classTemplate(entry), refCount(0) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    const ClassTemplate* const classTemplate;
    LONG volatile refCount;
};

extern "C" {
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
}
STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out);
STDAPI DllCanUnloadNow();
