// Asks the Windows this runs on (or wine) what a Ctrl-Break sent to a
// process group does to a process that has a console control handler and
// a second thread, as the probe has: exit status 0 when the handler was
// called, 3 when the main thread was ended without it (wine 10 delivers the
// event as a signal whose handler ends the thread). Prints "ready" once the
// handler is in place.

#include <windows.h>

#include <cstdio>

namespace {

HANDLE handled = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event == CTRL_BREAK_EVENT)
        SetEvent(handled);
    return TRUE;
}

DWORD WINAPI watch(void* main_thread)
{
    const HANDLE handles[2] = {handled, static_cast<HANDLE>(main_thread)};
    ExitProcess(WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 ? 0 : 3);
    return 0;
}

} // namespace

int main()
{
    handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE self = nullptr;
    if (!handled || !SetConsoleCtrlHandler(on_console_event, TRUE) ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0) ||
        !CreateThread(nullptr, 0, watch, self, 0, nullptr))
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    // The watch ends the process, whichever way the event comes.
    for (;;)
        Sleep(INFINITE);
}
