#include "winapp.h"

namespace {

// Zero before any constructor runs, so the application object may live in
// any translation unit.
CWinAppEx* g_application = nullptr;

}  // namespace

CWinAppEx::CWinAppEx()
{
    g_application = this;
}

CWinAppEx::~CWinAppEx()
{
    if (g_application == this)
        g_application = nullptr;
}

BOOL CWinAppEx::InitInstance()
{
    return TRUE;
}

int CWinAppEx::Run()
{
    // This framework creates no main window, so nothing could ever end the
    // loop: quit at once, with exit code 0, and let the loop see it.
    PostQuitMessage(0);

    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1)
            break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (got == 0)
        exitCode = static_cast<int>(msg.wParam);
    return ExitInstance();
}

int CWinAppEx::ExitInstance()
{
    return exitCode;
}

CWinAppEx* CWinAppEx::current()
{
    return g_application;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    CWinAppEx* app = CWinAppEx::current();
    if (app == nullptr)
        return -1;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
