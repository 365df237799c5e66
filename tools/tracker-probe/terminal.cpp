#include "terminal.h"

#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include <windows.h>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
HANDLE console_handle(FILE* stream)
{
    const HANDLE h = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h && GetConsoleMode(h, &mode) ? h : nullptr;
}
#endif

// UTF-8 to a pipe or file; on a Windows console, UTF-16 straight to the
// console, which shows it whatever its code page.
bool write_to(FILE* stream, const QString& text)
{
#ifdef Q_OS_WIN
    if (const HANDLE h = console_handle(stream))
    {
        std::fflush(stream);
        DWORD written = 0;
        return WriteConsoleW(h, reinterpret_cast<const wchar_t*>(text.utf16()), DWORD(text.size()), &written, nullptr) != 0;
    }
#endif
    const QByteArray bytes = text.toUtf8();
    const bool ok = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream) == std::size_t(bytes.size());
    return std::fflush(stream) == 0 && ok;
}

} // namespace

bool stdout_is_terminal()
{
#ifdef Q_OS_WIN
    return console_handle(stdout) != nullptr;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

console::console()
{
#ifndef Q_OS_WIN
    // A reader that goes away (`tracker-probe | head`) must end the probe
    // through a failed write, which stops it cleanly, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

console& console::instance()
{
    static console c;
    return c;
}

void console::set_live_mode(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    live = on;
}

bool console::write_stdout(const QString& text)
{
    if (lost)
        return false;
    if (!write_to(stdout, text))
        lost = true;
    return !lost;
}

int console::columns() const
{
#ifdef Q_OS_WIN
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (const HANDLE h = console_handle(stdout); h && GetConsoleScreenBufferInfo(h, &info))
        return info.dwSize.X;
#else
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
#endif
    return 0;
}

#ifdef Q_OS_WIN
// The live row is drawn through the console's own calls rather than a
// carriage return and padding: padding wider than the console, as after a
// resize, would wrap onto the next row and leave the old line behind.
namespace {

// columns: the console's width it was drawn for, or 0 when unknown.
bool draw_row(const QString& line, int* columns = nullptr)
{
    const HANDLE h = console_handle(stdout);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (columns)
        *columns = 0;
    if (!h || !GetConsoleScreenBufferInfo(h, &info))
        return write_to(stdout, QLatin1Char('\r') + line);
    if (columns)
        *columns = info.dwSize.X;
    const QString shown = line.left(std::max(0, int(info.dwSize.X) - 1));
    const SHORT row = info.dwCursorPosition.Y;
    DWORD n = 0;
    FillConsoleOutputCharacterW(h, L' ', DWORD(info.dwSize.X), COORD{0, row}, &n);
    SetConsoleCursorPosition(h, COORD{0, row});
    return WriteConsoleW(h, reinterpret_cast<const wchar_t*>(shown.utf16()), DWORD(shown.size()), &n, nullptr) != 0;
}

} // namespace
#endif

void console::show_live(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
#ifdef Q_OS_WIN
    // The same text is drawn again after a resize: the console may have
    // moved or rewrapped the row.
    if (line == current && columns() == drawn_columns)
        return;
    current = line;
    if (!lost && !draw_row(line, &drawn_columns))
        lost = true;
#else
    if (line == current)
        return;
    current = line;
    write_stdout(QLatin1Char('\r') + line + QLatin1String("\033[K"));
#endif
}

void console::message(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    const bool redraw = live && !current.isEmpty();
#ifdef Q_OS_WIN
    if (redraw && !lost)
        draw_row(QString());
#else
    if (redraw)
        write_stdout(QStringLiteral("\r\033[K"));
#endif
    // A closed stderr loses the message, nothing more.
    write_to(stderr, line + QLatin1Char('\n'));
#ifdef Q_OS_WIN
    if (redraw && !lost)
        draw_row(current);
#else
    if (redraw)
        write_stdout(current + QLatin1String("\033[K"));
#endif
}

void console::data(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    write_stdout(line + QLatin1Char('\n'));
}

void console::text(const QString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    write_stdout(text);
}

#ifdef Q_OS_WIN
bool console::hold_before_close()
{
    // A console shared with no other process is one Windows made for the
    // probe alone, as for a double-click in Explorer; it closes with the
    // probe, taking the failure's message with it. A console without a
    // window (CREATE_NO_WINDOW, as programs that run the probe use) has
    // nobody to read it or to press a key.
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, DWORD(std::size(processes))) != 1 || !GetConsoleWindow())
        return false;
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    message(QStringLiteral("Press a key to close this window."));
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
#else
bool console::hold_before_close()
{
    // A terminal outlives the programs started in it.
    return false;
}
#endif

void console::end_live()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (live && !current.isEmpty())
        write_stdout(QStringLiteral("\n"));
    current.clear();
}

#ifdef Q_OS_WIN

struct key_reader::saved_mode
{
    HANDLE input = nullptr;
    DWORD mode = 0;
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
    saved = std::make_unique<saved_mode>(saved_mode{input, mode});
    notifier = std::make_unique<QWinEventNotifier>(input);
    connect(notifier.get(), &QWinEventNotifier::activated, this, &key_reader::readable);
}

key_reader::~key_reader()
{
    notifier.reset();
    if (saved)
        SetConsoleMode(saved->input, saved->mode);
}

void key_reader::readable()
{
    // The handle stays signalled while any event waits, key or not: take
    // them all.
    DWORD waiting = 0;
    while (GetNumberOfConsoleInputEvents(saved->input, &waiting) && waiting > 0)
    {
        INPUT_RECORD records[16];
        DWORD n = 0;
        if (!ReadConsoleInputW(saved->input, records, DWORD(std::size(records)), &n) || n == 0)
        {
            notifier->setEnabled(false);
            return;
        }
        for (DWORD i = 0; i < n; ++i)
        {
            const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
            if (records[i].EventType != KEY_EVENT || !k.bKeyDown || k.uChar.UnicodeChar == 0 || k.uChar.UnicodeChar > 0x7f)
                continue;
            for (WORD r = 0; r < std::max<WORD>(k.wRepeatCount, 1); ++r)
                emit key(char(k.uChar.UnicodeChar));
        }
    }
}

namespace {

// The console's control handler runs on a thread of its own that Windows
// starts; it reaches the main thread through a queued call.
std::mutex stop_mutex;
std::condition_variable stop_done;
stop_signals* stop_receiver = nullptr; // guarded by stop_mutex

BOOL WINAPI on_console_event(DWORD event)
{
    std::unique_lock<std::mutex> lock(stop_mutex);
    if (!stop_receiver)
        return FALSE;
    stop_signals* receiver = stop_receiver;
    QMetaObject::invokeMethod(
        receiver, [receiver, event] { emit receiver->stop_requested(int(event)); }, Qt::QueuedConnection);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console (CTRL_CLOSE_EVENT; a program with a console never
    // sees the logoff or shutdown events): Windows ends the process once
    // this returns, so hold it until the tracker is deleted (Windows waits
    // about five seconds at most).
    stop_done.wait(lock, [] { return stop_receiver == nullptr; });
    return TRUE;
}

} // namespace

stop_signals::stop_signals(QObject* parent) : QObject(parent)
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_receiver = this;
    }
    // A parent may have started the probe with Ctrl-C ignored (a new
    // process group does that); the user's Ctrl-C must stop it all the same.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

stop_signals::~stop_signals()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_receiver = nullptr;
    }
    stop_done.notify_all();
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

#else // POSIX

struct key_reader::saved_mode
{
    termios settings{};
};

key_reader::key_reader(QObject* parent) : QObject(parent)
{
    termios before{};
    // A background job changing the terminal would be stopped by SIGTTOU.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &before) != 0)
        return;
    termios raw = before;
    // No line editing or echo, but Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
    saved = std::make_unique<saved_mode>(saved_mode{before});
    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &key_reader::readable);
}

key_reader::~key_reader()
{
    notifier.reset();
    if (saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved->settings);
}

void key_reader::readable()
{
    char buf[16];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0)
    {
        // The terminal went away: stop listening rather than spin on EOF.
        notifier->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < n; ++i)
        emit key(buf[i]);
}

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    const unsigned char c = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &c, 1);
    errno = saved_errno;
}

} // namespace

stop_signals::stop_signals(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0)
    {
        std::perror("tracker-probe: cannot watch for Ctrl-C");
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &stop_signals::readable);
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

stop_signals::~stop_signals()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    notifier.reset();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

void stop_signals::readable()
{
    unsigned char c = 0;
    if (::read(signal_pipe[0], &c, 1) == 1)
        emit stop_requested(int(c));
}

#endif
