// The probe's console on Windows: UTF-16 to a console and its live row,
// its keys, its control events (Ctrl-C, Ctrl-Break, closing it), the wait
// for a key in a console of the probe's own, and Qt's platform plugin
// looked for before Qt would show a message box.

#include "terminal.h"

#include "plugin-call.h"
#include "terminal-platform.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QWinEventNotifier>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>

#include <windows.h>

namespace {

HANDLE console_handle(FILE* stream)
{
    const HANDLE h = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h && GetConsoleMode(h, &mode) ? h : nullptr;
}

bool write_text(FILE* stream, const QString& text)
{
    if (const HANDLE h = console_handle(stream))
    {
        std::fflush(stream);
        DWORD written = 0;
        return WriteConsoleW(h, reinterpret_cast<const wchar_t*>(text.utf16()), DWORD(text.size()), &written, nullptr) != 0;
    }
    const QByteArray bytes = text.toUtf8();
    const bool ok = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream) == std::size_t(bytes.size());
    return std::fflush(stream) == 0 && ok;
}

// The live row is drawn through the console's own calls rather than a
// carriage return and padding: padding wider than the console, as after a
// resize, would wrap onto the next row and leave the old line behind.
bool draw_row(const QString& line)
{
    const HANDLE h = console_handle(stdout);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!h || !GetConsoleScreenBufferInfo(h, &info))
        return write_text(stdout, QLatin1Char('\r') + line);
    const QString shown = line.left(std::max(0, int(info.dwSize.X) - 1));
    const SHORT row = info.dwCursorPosition.Y;
    DWORD n = 0;
    FillConsoleOutputCharacterW(h, L' ', DWORD(info.dwSize.X), COORD{0, row}, &n);
    SetConsoleCursorPosition(h, COORD{0, row});
    return WriteConsoleW(h, reinterpret_cast<const wchar_t*>(shown.utf16()), DWORD(shown.size()), &n, nullptr) != 0;
}

} // namespace

namespace terminal_platform {

bool prepare_process()
{
    return false;
}

// UTF-8 to a pipe or file, in text mode; on a Windows console, UTF-16
// straight to the console, which shows it whatever its code page.
bool write(FILE* stream, const QString& text, output_failure& why)
{
    errno = 0;
    SetLastError(0);
    if (write_text(stream, text))
        return true;
    why = {errno, long(GetLastError())};
    return false;
}

bool reader_gone(const output_failure& why)
{
    // A pipe whose reader closed it; the C library may call it EPIPE or
    // leave only Windows' own code.
    return why.error == EPIPE || why.os_error == ERROR_BROKEN_PIPE || why.os_error == ERROR_NO_DATA;
}

int columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (const HANDLE h = console_handle(stdout); h && GetConsoleScreenBufferInfo(h, &info))
        return info.dwSize.X;
    return 0;
}

bool draw_live(const QString& line, output_failure& why)
{
    errno = 0;
    SetLastError(0);
    if (draw_row(line))
        return true;
    why = {errno, long(GetLastError())};
    return false;
}

int live_row_columns()
{
    return columns();
}

bool hold_before_close(console& c)
{
    // A console shared with no other process is one Windows made for the
    // probe alone, as for a double-click in Explorer; it closes with the
    // probe, taking the failure's message with it. A console without a
    // window (CREATE_NO_WINDOW, as programs that run the probe use) has
    // nobody to read it or to press a key.
    // And only when the failure's message is on that console: with stderr
    // redirected (a script, a scheduled task) it went to a file, and a
    // wait would hold the caller for a key that nobody will press.
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, DWORD(std::size(processes))) != 1 || !GetConsoleWindow() ||
        !console_handle(stderr))
        return false;
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    c.message(QStringLiteral("Press a key to close this window."));
    FlushConsoleInputBuffer(input);
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    SetConsoleMode(input, mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    for (;;)
    {
        INPUT_RECORD record{};
        DWORD n = 0;
        if (!ReadConsoleInputW(input, &record, 1, &n) || n == 0)
            break;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            break;
    }
    SetConsoleMode(input, mode);
    CloseHandle(input);
    return true;
}

void raw_write_stderr(const char* text)
{
    // Lines end with CR LF, as text mode writes them elsewhere.
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD n = 0;
    for (const char* p = text; *p;)
    {
        const char* end = std::strchr(p, '\n');
        const std::size_t length = end ? std::size_t(end - p) : std::strlen(p);
        WriteFile(h, p, DWORD(length), &n, nullptr);
        if (!end)
            break;
        WriteFile(h, "\r\n", 2, &n, nullptr);
        p = end + 1;
    }
}

} // namespace terminal_platform

bool stdout_is_terminal()
{
    return console_handle(stdout) != nullptr;
}

// ---- keys

struct key_reader::state
{
    HANDLE input = nullptr;
    DWORD mode = 0;
    std::unique_ptr<QWinEventNotifier> notifier;
};

key_reader::key_reader(QObject* parent) : QObject(parent)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !input || !GetConsoleMode(input, &mode))
        return;
    // Keys one by one without echo; Ctrl-C stays a control event.
    if (!SetConsoleMode(input, (mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT))
        return;
    d = std::make_unique<state>();
    d->input = input;
    d->mode = mode;
    d->notifier = std::make_unique<QWinEventNotifier>(input);
    connect(d->notifier.get(), &QWinEventNotifier::activated, this, [this] {
        // The handle stays signalled while any event waits, key or not:
        // take them all.
        DWORD waiting = 0;
        while (GetNumberOfConsoleInputEvents(d->input, &waiting) && waiting > 0)
        {
            INPUT_RECORD records[16];
            DWORD n = 0;
            if (!ReadConsoleInputW(d->input, records, DWORD(std::size(records)), &n) || n == 0)
            {
                d->notifier->setEnabled(false);
                return;
            }
            for (DWORD i = 0; i < n; ++i)
            {
                const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
                if (records[i].EventType != KEY_EVENT || !k.bKeyDown || k.uChar.UnicodeChar == 0 ||
                    k.uChar.UnicodeChar > 0x7f)
                    continue;
                for (WORD r = 0; r < std::max<WORD>(k.wRepeatCount, 1); ++r)
                    emit key(char(k.uChar.UnicodeChar));
            }
        }
    });
}

key_reader::~key_reader()
{
    if (!d)
        return;
    d->notifier.reset();
    SetConsoleMode(d->input, d->mode);
}

bool key_reader::active() const
{
    return d != nullptr;
}

// ---- stops

namespace {

// The console's control handler runs on a thread of its own that Windows
// starts for the event, at any moment; it calls nothing of Qt's, only sets
// an event that a notifier on the main thread waits for.
std::mutex stop_mutex;
std::condition_variable stop_done;
bool stop_receiving = false; // guarded by stop_mutex
HANDLE stop_event = nullptr;
std::atomic<int> stop_event_code{0};

std::atomic<int> stops_seen{0};

BOOL WINAPI on_console_event(DWORD event)
{
    // The main thread may be stuck in the plugin, holding nothing of ours:
    // the second Ctrl-C ends the probe from here.
    const char* call = plugin_call::current();
    const bool key = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (key && ++stops_seen > 1)
    {
        abrupt_end::say_ending(event == CTRL_BREAK_EVENT ? "Ctrl-Break" : "Ctrl-C", true, call);
        run_abrupt_end_hooks();
        ExitProcess(130);
    }
    if (key && call)
        abrupt_end::say_stopping(call, "a second Ctrl-C ends the probe at once.");
    std::unique_lock<std::mutex> lock(stop_mutex);
    if (!stop_receiving)
        return FALSE;
    stop_event_code = int(event);
    SetEvent(stop_event);
    if (key)
        return TRUE;
    // Closing the console (CTRL_CLOSE_EVENT; a program with a console never
    // sees the logoff or shutdown events): Windows ends the process once
    // this returns, so hold it until the tracker is deleted (Windows waits
    // about five seconds at most).
    stop_done.wait(lock, [] { return !stop_receiving; });
    return TRUE;
}

// Wine 10 delivers a Ctrl-Break sent to the probe's process group as a
// signal whose handler ends the thread that takes it, the main thread,
// without calling the control handler; the plugin's threads would keep the
// process, and the device, for ever. A watch on the main thread ends the
// process then, as a second Ctrl-C would.
DWORD WINAPI watch_main_thread(void* arg)
{
    const HANDLE* handles = static_cast<const HANDLE*>(arg); // the main thread, then the watch's end
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
        return 0;
    terminal_platform::raw_write_stderr("tracker-probe: ending at once: the main thread was ended from outside the "
                                        "probe (as wine does for a Ctrl-Break); the tracker was not deleted.\n");
    run_abrupt_end_hooks();
    ExitProcess(130);
    return 0;
}

} // namespace

struct stop_signals::state
{
    std::unique_ptr<QWinEventNotifier> notifier;
    HANDLE watched[2] = {nullptr, nullptr}; // the main thread, and the event that ends the watch
    HANDLE watch = nullptr;
};

stop_signals::stop_signals(QObject* parent) : QObject(parent), d(std::make_unique<state>())
{
    if (!stop_event)
        stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stop_event)
    {
        d->notifier = std::make_unique<QWinEventNotifier>(stop_event);
        connect(d->notifier.get(), &QWinEventNotifier::activated, this,
                [this] { emit stop_requested(stop_event_code.load()); });
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_receiving = stop_event != nullptr;
    }
    // A parent may have started the probe with Ctrl-C ignored (a new
    // process group does that); the user's Ctrl-C must stop it all the same.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    d->watched[1] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (d->watched[1] && DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &d->watched[0],
                                         SYNCHRONIZE, FALSE, 0))
        d->watch = CreateThread(nullptr, 0, watch_main_thread, d->watched, 0, nullptr);
}

stop_signals::~stop_signals()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_receiving = false;
    }
    stop_done.notify_all();
    SetConsoleCtrlHandler(on_console_event, FALSE);
    d->notifier.reset();
    if (d->watch)
    {
        SetEvent(d->watched[1]);
        WaitForSingleObject(d->watch, INFINITE);
        CloseHandle(d->watch);
    }
    for (const HANDLE h : d->watched)
        if (h)
            CloseHandle(h);
}

// ---- the rest

namespace platform {

// Qt for Windows shows a message box, and then fails fast, when its platform
// plugin does not load; with no console window to own it the box waits
// unseen. So the plugin is looked for first, where Qt looks: the folder
// QT_QPA_PLATFORM_PLUGIN_PATH or -platformpluginpath names, else the
// platforms folder under Qt's plugin folders (Qt's own, QT_PLUGIN_PATH's and
// the program's folder).
QString missing_qt_platform_plugin(const qt_platform_choice& choice)
{
    QString name = choice.name;
    if (name.isEmpty())
        name = choice.gui ? qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("windows")) : QStringLiteral("minimal");
    name = name.section(QLatin1Char(':'), 0, 0);
    if (name.isEmpty())
        name = QStringLiteral("windows");

    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const QString program_dir = QFileInfo(QString::fromWCharArray(exe, int(n))).absolutePath();
    QStringList folders;
    for (const QString& direct : {choice.named_folder, qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH")})
        if (!direct.isEmpty())
            folders << direct;
    QStringList plugin_roots = qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    plugin_roots << QLibraryInfo::path(QLibraryInfo::PluginsPath) << program_dir;
    for (const QString& root : plugin_roots)
        folders << root + QStringLiteral("/platforms");
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("*%1*.dll").arg(name)}, QDir::Files).isEmpty())
            return QString();
    return QStringLiteral("Qt could not load its platform plugin: q%1.dll is in none of the folders Qt looks in "
                          "(the platforms folder beside tracker-probe.exe, or under QT_PLUGIN_PATH).")
        .arg(name);
}

QString qt_platform_plugin_hint()
{
    return QStringLiteral("Qt looks for it in the platforms folder beside tracker-probe.exe "
                          "(qwindows.dll for the window, qminimal.dll for the command line).");
}

bool display_available()
{
    // A Windows desktop session always has its display.
    return true;
}

void make_private_runtime_folder()
{
    // Windows has no XDG runtime folder.
}

void remove_private_runtime_folder() {}

QString stuck_call_hint()
{
    return QStringLiteral("Ctrl-C twice ends the probe at once.");
}

QString reinstall_hint()
{
    return QStringLiteral("Put " OXEL_PLUGIN_FILE " beside tracker-probe.exe, as the zip has it, "
                          "or give a plugin's path as the first argument.");
}

} // namespace platform
