#include "terminal.h"

#include "plugin-call.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include <windows.h>
#else
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

std::atomic<void (*)()> abrupt_end_hooks[4] = {};

// Text for a signal handler to write: literals only, nothing that allocates.
void raw_write(int fd, const char* text)
{
#ifdef Q_OS_WIN
    const HANDLE h = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD n = 0;
    WriteFile(h, text, DWORD(std::strlen(text)), &n, nullptr);
#else
    for (std::size_t left = std::strlen(text); left > 0;)
    {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= std::size_t(n);
    }
#endif
}

// "read_pose" as a message names it.
void write_call(const char* call)
{
    raw_write(2, "the plugin's ");
    raw_write(2, call);
}

#ifdef Q_OS_WIN
HANDLE console_handle(FILE* stream)
{
    const HANDLE h = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h && GetConsoleMode(h, &mode) ? h : nullptr;
}

// UTF-8 to a pipe or file, in text mode; on a Windows console, UTF-16
// straight to the console, which shows it whatever its code page. On
// failure, errno and GetLastError() say why.
bool write_to(FILE* stream, const QString& text)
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
#else
// UTF-8, straight to the descriptor: no stdio buffer is left holding a part
// that a later flush (at exit) would try to write again. On failure errno
// says why. A row cut short by a full disk is taken back out of a file, so
// that the file ends with a whole row.
bool write_to(FILE* stream, const QString& text)
{
    const int fd = stream == stdout ? STDOUT_FILENO : STDERR_FILENO;
    const QByteArray bytes = text.toUtf8();
    struct stat st{};
    const off_t before = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : off_t(-1);
    const char* p = bytes.constData();
    for (std::size_t left = std::size_t(bytes.size()); left > 0;)
    {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            const int saved = n == 0 ? EIO : errno;
            if (before >= 0 && p != bytes.constData())
                [[maybe_unused]] const int ignored = ::ftruncate(fd, before);
            errno = saved;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}
#endif

#ifndef Q_OS_WIN
// The signals that end the probe abruptly; the terminal's modes and the
// private folder are restored first, then the signal is raised again with
// its default action, so that the caller sees the same status.
const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int signal_number)
{
    switch (signal_number)
    {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

extern "C" void on_fatal_signal(int signal_number)
{
    // SA_RESETHAND has given the signal its default action back already.
    if (const char* call = plugin_call::current())
    {
        raw_write(2, "tracker-probe: ");
        raw_write(2, signal_name(signal_number));
        raw_write(2, " in ");
        write_call(call);
        raw_write(2, ".\n");
    }
    run_abrupt_end_hooks();
    ::raise(signal_number);
}
#endif

} // namespace

void at_abrupt_end(void (*hook)())
{
    for (auto& slot : abrupt_end_hooks)
    {
        void (*empty)() = nullptr;
        if (slot.compare_exchange_strong(empty, hook))
            return;
    }
}

void run_abrupt_end_hooks()
{
    for (auto& slot : abrupt_end_hooks)
        if (void (*hook)() = slot.exchange(nullptr))
            hook();
}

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
    // Started with a standard descriptor closed (`>&-`), the next file the
    // probe or Qt opens would take its number, and poses would be written
    // into it. /dev/null holds the place; a closed stdout stays a failure.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
        {
            const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (held >= 0 && held != fd)
            {
                ::dup2(held, fd);
                ::close(held);
            }
            if (fd == STDOUT_FILENO)
                no_stdout = true;
        }
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int s : fatal_signals)
        sigaction(s, &sa, nullptr);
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
    errno = 0;
#ifdef Q_OS_WIN
    SetLastError(0);
#endif
    if (no_stdout || !write_to(stdout, text))
    {
        error = no_stdout ? EBADF : errno;
#ifdef Q_OS_WIN
        os_error = long(GetLastError());
#endif
        lost = true;
    }
    return !lost;
}

bool console::reader_gone() const
{
#ifdef Q_OS_WIN
    // A pipe whose reader closed it; the C library may call it EPIPE or
    // leave only Windows' own code.
    return lost && (error == EPIPE || os_error == ERROR_BROKEN_PIPE || os_error == ERROR_NO_DATA);
#else
    return lost && error == EPIPE;
#endif
}

QString console::output_error() const
{
    if (!lost)
        return QString();
    if (error == 0)
        return QStringLiteral("the write failed");
    return QString::fromLocal8Bit(std::strerror(error));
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
    SetLastError(0);
    if (!lost && !draw_row(line, &drawn_columns))
    {
        error = errno;
        os_error = long(GetLastError());
        lost = true;
    }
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

std::atomic<int> stops_seen{0};

BOOL WINAPI on_console_event(DWORD event)
{
    // The main thread may be stuck in the plugin, holding nothing of ours:
    // the second Ctrl-C ends the probe from here.
    const char* call = plugin_call::current();
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && ++stops_seen > 1)
    {
        raw_write(2, "tracker-probe: ending at once at a second stop (Ctrl-C)");
        if (call)
        {
            raw_write(2, ": ");
            write_call(call);
            raw_write(2, " did not return");
        }
        raw_write(2, "; the tracker was not deleted.\r\n");
        run_abrupt_end_hooks();
        ExitProcess(130);
    }
    if (call && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT))
    {
        raw_write(2, "tracker-probe: stopping once ");
        write_call(call);
        raw_write(2, " returns; a second Ctrl-C ends the probe at once.\r\n");
    }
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

namespace {

// The terminal's modes before the probe changed them, for the abrupt end.
termios modes_before{};
std::atomic<bool> modes_changed{false};

void restore_terminal_modes()
{
    if (modes_changed.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_before);
}

} // namespace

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
    // Set before the change, so that a crash in between restores too.
    modes_before = before;
    modes_changed = true;
    at_abrupt_end(restore_terminal_modes);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
    {
        modes_changed = false;
        return;
    }
    saved = std::make_unique<saved_mode>(saved_mode{before});
    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &key_reader::readable);
}

key_reader::~key_reader()
{
    notifier.reset();
    if (saved)
    {
        modes_changed = false;
        tcsetattr(STDIN_FILENO, TCSANOW, &saved->settings);
    }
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

const int stop_signal_numbers[] = {SIGINT, SIGTERM, SIGHUP};
int signal_pipe[2] = {-1, -1};
std::atomic<int> stops_seen{0};

extern "C" void on_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    const int seen = ++stops_seen;
    const char* call = plugin_call::current();
    const bool stuck = call && plugin_call::running_ms() >= stuck_call_ms;
    // Ctrl-C is the user's, who may press it again; SIGTERM and SIGHUP are
    // often sent once (a service manager, a closed terminal).
    if (seen > 1 || (stuck && signal_number != SIGINT))
    {
        raw_write(2, "tracker-probe: ending at once at ");
        raw_write(2, seen > 1 ? "a second stop (" : "");
        raw_write(2, signal_name(signal_number));
        raw_write(2, seen > 1 ? ")" : "");
        if (call)
        {
            raw_write(2, ": ");
            write_call(call);
            raw_write(2, " did not return");
        }
        raw_write(2, "; the tracker was not deleted.\n");
        run_abrupt_end_hooks();
        ::_exit(128 + signal_number);
    }
    if (call)
    {
        raw_write(2, "tracker-probe: stopping once ");
        write_call(call);
        raw_write(2, " returns; a second Ctrl-C or SIGTERM ends the probe at once.\n");
    }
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
    // One handler at a time, so that two signals count as two.
    for (const int s : stop_signal_numbers)
        sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    for (const int s : stop_signal_numbers)
        sigaction(s, &sa, nullptr);
}

stop_signals::~stop_signals()
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (const int s : stop_signal_numbers)
        sigaction(s, &sa, nullptr);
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
