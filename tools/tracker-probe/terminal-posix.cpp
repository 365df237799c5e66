// The probe's console on a POSIX system: a terminal's modes and width, its
// keys, the signals that stop the probe, and those that crash it.

#include "terminal.h"

#include "plugin-call.h"
#include "terminal-platform.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals that end the probe abruptly; the terminal's modes and the
// private folder are restored first, then the signal is raised again with
// its default action, so that the caller sees the same status (and a core
// can still be had). SIGQUIT, Ctrl-\, is the user's way to ask for that.
const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
const int stop_signal_numbers[] = {SIGINT, SIGTERM, SIGHUP};

// What the caller chose to ignore before the probe started (nohup ignores
// SIGHUP, a script's `cmd &` SIGINT and SIGQUIT) stays ignored.
sigset_t ignored_at_start;

bool ignored_by_caller(int signal_number)
{
    return sigismember(&ignored_at_start, signal_number) == 1;
}

// Written to stdout's descriptor at the start: a terminal that later hangs
// up answers EIO, which is its reader going away.
bool stdout_was_terminal = false;

const char* signal_name(int signal_number)
{
    switch (signal_number)
    {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGQUIT: return "Ctrl-\\ (SIGQUIT)";
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Dies of the signal as if the probe had never handled it.
void die_of(int signal_number)
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

// A crash handler needs a stack of its own: a plugin that overflows the
// main thread's stack leaves none to run on.
alignas(16) char crash_stack[1 << 16];

extern "C" void on_fatal_signal(int signal_number)
{
    using terminal_platform::raw_write_stderr;
    // SA_RESETHAND has given the signal its default action back already.
    const char* call = plugin_call::current();
    if (signal_number == SIGQUIT)
    {
        raw_write_stderr("tracker-probe: ending at once at Ctrl-\\ (SIGQUIT)");
        if (call)
        {
            raw_write_stderr(", while the plugin's ");
            raw_write_stderr(call);
            raw_write_stderr(" ran");
        }
        raw_write_stderr("; the tracker was not deleted.\n");
    }
    else if (::gettid() == ::getpid())
    {
        // A fault belongs to the thread that made it: this one.
        raw_write_stderr("tracker-probe: ");
        raw_write_stderr(signal_name(signal_number));
        if (call)
        {
            raw_write_stderr(" in the plugin's ");
            raw_write_stderr(call);
        }
        else
            raw_write_stderr(" on the main thread, outside the plugin's calls");
        raw_write_stderr(".\n");
    }
    else
    {
        // Another thread: the plugin's own (its reader), or Qt's. Its name
        // says whose.
        char name[32] = {};
        const int fd = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            const ssize_t n = ::read(fd, name, sizeof(name) - 1);
            ::close(fd);
            for (ssize_t i = 0; i < n; ++i)
                if (name[i] == '\n')
                    name[i] = '\0';
        }
        raw_write_stderr("tracker-probe: ");
        raw_write_stderr(signal_name(signal_number));
        raw_write_stderr(" on another thread of the process");
        if (name[0])
        {
            raw_write_stderr(" (");
            raw_write_stderr(name);
            raw_write_stderr(")");
        }
        if (call)
        {
            raw_write_stderr(", while the main thread was in the plugin's ");
            raw_write_stderr(call);
        }
        raw_write_stderr(".\n");
    }
    run_abrupt_end_hooks();
    ::raise(signal_number);
}

// The stop signals' way to the main thread, once there is a session: the
// write end, or -1 before and after. The pair is never closed, so that the
// signal thread never writes into a descriptor reused since.
int signal_pipe[2] = {-1, -1};
std::atomic<int> signal_pipe_in{-1};
int stops_seen = 0; // the signal thread's alone

// What a stop signal does, on the signal thread.
void on_stop_signal(int signal_number)
{
    const int pipe_in = signal_pipe_in.load();
    if (pipe_in < 0)
    {
        // No session to stop (not yet, or no more): nothing of the plugin's
        // to delete, only what the probe changed to put back.
        run_abrupt_end_hooks();
        die_of(signal_number);
    }
    const int seen = ++stops_seen;
    const plugin_call::snapshot call = plugin_call::now();
    const bool stuck = call.name && call.running_ms >= stuck_call_ms;
    // Ctrl-C is the user's, who may press it again; SIGTERM and SIGHUP are
    // often sent once (a service manager, a closed terminal).
    if (seen > 1 || (stuck && signal_number != SIGINT))
    {
        abrupt_end::say_ending(signal_name(signal_number), seen > 1, call.name);
        run_abrupt_end_hooks();
        ::_exit(128 + signal_number);
    }
    if (call.name)
        abrupt_end::say_stopping(call.name, "a second Ctrl-C or SIGTERM ends the probe at once.");
    const unsigned char c = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t n = ::write(pipe_in, &c, 1);
}

sigset_t stop_set;

// A child the process forks gets the signals as they were.
extern "C" void unblock_stops_in_child()
{
    pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
}

// From the first moment: a stop signal before the session, or after it,
// must still put the terminal and the private folder back.
void install_signal_handlers()
{
    sigemptyset(&ignored_at_start);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
    {
        struct sigaction old{};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaddset(&ignored_at_start, s);
    }

    stack_t stack{};
    stack.ss_sp = crash_stack;
    stack.ss_size = sizeof(crash_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction crash{};
    crash.sa_handler = on_fatal_signal;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (const int s : fatal_signals)
        if (!ignored_by_caller(s))
            sigaction(s, &crash, nullptr);

    // The stop signals are taken by a thread of their own (sigwaitinfo),
    // not by a handler: blocked here, before any other thread exists, so
    // that every thread made later inherits the block. A handler could
    // land on a main thread blocked in a write to a full pipe, where a
    // sanitizer that defers handlers to a safe point would never run it,
    // or in the middle of anything; the thread acts at once, every time.
    sigemptyset(&stop_set);
    for (const int s : stop_signal_numbers)
        if (!ignored_by_caller(s))
            sigaddset(&stop_set, s);
    if (pthread_sigmask(SIG_BLOCK, &stop_set, nullptr) != 0)
        return;
    pthread_atfork(nullptr, nullptr, unblock_stops_in_child);
    std::thread([] {
        for (;;)
        {
            siginfo_t info{};
            const int s = sigwaitinfo(&stop_set, &info);
            if (s > 0)
                on_stop_signal(s);
        }
    }).detach();
}

// Waits until fd takes more (a non-blocking output whose reader is slow);
// false if it never will.
bool wait_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;)
    {
        const int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && !(p.revents & (POLLERR | POLLNVAL));
    }
}

} // namespace

namespace terminal_platform {

bool prepare_process()
{
    // A reader that goes away (`tracker-probe | head`) must end the probe
    // through a failed write, which stops it cleanly, not through SIGPIPE;
    // so must a file that reaches its size limit (ulimit -f): EFBIG, the
    // row taken back, rather than SIGXFSZ killing the probe mid-row.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Started with a standard descriptor closed (`>&-`), the next file the
    // probe or Qt opens would take its number, and poses would be written
    // into it. /dev/null holds the place; a closed stdout stays a failure.
    bool no_stdout = false;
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
    stdout_was_terminal = !no_stdout && isatty(STDOUT_FILENO);
    install_signal_handlers();
    return no_stdout;
}

// UTF-8, straight to the descriptor: no stdio buffer is left holding a part
// that a later flush (at exit) would try to write again. A row cut short by
// a full disk is taken back out of a file, so that the file ends with a
// whole row. An output left non-blocking by whoever opened it is waited
// for, not given up on.
bool write(FILE* stream, const QString& text, output_failure& why)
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd))
            continue;
        if (n <= 0)
        {
            why = {n == 0 ? EIO : errno, 0};
            if (before >= 0 && p != bytes.constData())
                [[maybe_unused]] const int ignored = ::ftruncate(fd, before);
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

bool reader_gone(const output_failure& why)
{
    // A pipe's reader closed it, or the terminal hung up.
    return why.error == EPIPE || (why.error == EIO && stdout_was_terminal);
}

int columns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

bool draw_live(const QString& line, output_failure& why)
{
    return write(stdout, QLatin1Char('\r') + line + QLatin1String("\033[K"), why);
}

int live_row_columns()
{
    return 0;
}

bool hold_before_close(console&)
{
    // A terminal outlives the programs started in it.
    return false;
}

// From signal handlers, about to end the process: a stderr that nobody
// drains (`2>&1 | sleep 60`) must not hold the end, so each piece waits
// a bounded time to be taken and the rest of the message is given up.
void raw_write_stderr(const char* text)
{
    constexpr int patience_ms = 500;
    constexpr std::size_t piece = 256; // within what a pipe or terminal that polls writable takes at once
    for (std::size_t left = std::strlen(text); left > 0;)
    {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        const int ready = ::poll(&p, 1, patience_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL | POLLHUP)))
            return;
        const ssize_t n = ::write(STDERR_FILENO, text, std::min(left, piece));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= std::size_t(n);
    }
}

} // namespace terminal_platform

bool stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// ---- keys

namespace {

// The terminal's modes before the probe changed them, for Ctrl-Z and the
// abrupt end; two copies, so that a handler never reads one half-written.
termios modes_saved[2] = {};
std::atomic<int> modes_current{0};
// Whether the probe's raw modes are on the terminal now.
std::atomic<bool> raw_on{false};

bool in_foreground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// In a signal handler too. From the background tcsetattr would stop the
// probe (SIGTTOU); the probe sets no modes there, so there are none to put back.
void restore_terminal_modes()
{
    if (raw_on.load() && in_foreground() && raw_on.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_saved[modes_current.load()]);
}

// Reads the terminal's modes as they are now and sets the raw ones; false
// when it is not ours to change (the background) or refuses.
bool set_raw_modes()
{
    termios before{};
    if (!in_foreground() || tcgetattr(STDIN_FILENO, &before) != 0)
        return false;
    termios raw = before;
    // No line editing or echo, but Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    const int next = 1 - modes_current.load();
    modes_saved[next] = before;
    modes_current = next;
    // Set before the change, so that a crash in between restores too.
    raw_on = true;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
    {
        raw_on = false;
        return false;
    }
    return true;
}

// Job control's way to the main thread: a byte for each continue.
int job_pipe[2] = {-1, -1};

extern "C" void on_terminal_stop(int)
{
    const int saved_errno = errno;
    // The shell gets its modes back while the probe is stopped.
    restore_terminal_modes();
    struct sigaction ours{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &ours);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    // Continued (SIGCONT's handler tells the main thread).
    sigaction(SIGTSTP, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void on_continue(int)
{
    const int saved_errno = errno;
    const unsigned char c = 'c';
    [[maybe_unused]] const ssize_t n = ::write(job_pipe[1], &c, 1);
    errno = saved_errno;
}

void install_job_control()
{
    static bool installed = false;
    if (installed || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, job_pipe) != 0)
        return;
    installed = true;
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_continue;
    sigaction(SIGCONT, &sa, nullptr);
    if (!ignored_by_caller(SIGTSTP))
    {
        sa.sa_handler = on_terminal_stop;
        sigaction(SIGTSTP, &sa, nullptr);
    }
}

} // namespace

struct key_reader::state
{
    std::unique_ptr<QSocketNotifier> keys;
    std::unique_ptr<QSocketNotifier> continued;
    bool reading = false;
};

key_reader::key_reader(QObject* parent) : QObject(parent)
{
    if (!isatty(STDIN_FILENO))
        return;
    at_abrupt_end(restore_terminal_modes);
    install_job_control();
    d = std::make_unique<state>();
    d->keys = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(d->keys.get(), &QSocketNotifier::activated, this, [this] {
        // Sent to the background before the continue was seen: a read now
        // would stop the probe (SIGTTIN). A terminal that cannot say (hung
        // up) is read, and its end of file seen.
        if (const pid_t foreground = tcgetpgrp(STDIN_FILENO); foreground >= 0 && foreground != getpgrp())
        {
            d->keys->setEnabled(false);
            d->reading = false;
            return;
        }
        char buf[16];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0)
        {
            // End of file or EIO: the terminal went away, and no key will
            // ever come to stop the probe.
            d->keys->setEnabled(false);
            d->reading = false;
            emit terminal_gone();
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            emit key(buf[i]);
    });
    if (job_pipe[0] >= 0)
    {
        d->continued = std::make_unique<QSocketNotifier>(job_pipe[0], QSocketNotifier::Read);
        connect(d->continued.get(), &QSocketNotifier::activated, this, [this] {
            char buf[16];
            while (::read(job_pipe[0], buf, sizeof(buf)) > 0)
            {
            }
            // In the background a read would stop the probe (SIGTTIN) and
            // so would the modes (SIGTTOU): neither until it is back.
            d->reading = set_raw_modes();
            d->keys->setEnabled(d->reading);
            if (d->reading)
                emit resumed();
        });
    }
    // A background job (`tracker-probe &`) starts reading at its fg.
    d->reading = set_raw_modes();
    d->keys->setEnabled(d->reading);
}

key_reader::~key_reader()
{
    if (!d)
        return;
    d->keys.reset();
    d->continued.reset();
    restore_terminal_modes();
}

bool key_reader::active() const
{
    return d && d->reading;
}

// ---- stops

struct stop_signals::state
{
    std::unique_ptr<QSocketNotifier> notifier;
};

stop_signals::stop_signals(QObject* parent) : QObject(parent), d(std::make_unique<state>())
{
    if (signal_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0)
    {
        std::perror("tracker-probe: cannot watch for Ctrl-C");
        return;
    }
    d->notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char c = 0;
        if (::read(signal_pipe[0], &c, 1) == 1)
            emit stop_requested(int(c));
    });
    signal_pipe_in = signal_pipe[1];
}

stop_signals::~stop_signals()
{
    // A stop from here on ends the probe as the signal would, after the hooks.
    signal_pipe_in = -1;
    d->notifier.reset();
}

// ---- the rest

namespace {

// The private runtime folder, removed by its destructor or, at an abrupt
// end, by the hook, which may only call rmdir(): Qt leaves it empty for the
// platforms the probe uses.
std::unique_ptr<QTemporaryDir> runtime_folder;
char runtime_folder_path[4096] = {};

void remove_runtime_folder_abruptly()
{
    if (runtime_folder_path[0])
        ::rmdir(runtime_folder_path);
}

} // namespace

namespace platform {

QString missing_qt_platform_plugin(const qt_platform_choice&)
{
    // Qt says so itself, and the probe's message handler ends the run.
    return QString();
}

QString qt_platform_plugin_hint()
{
    return QStringLiteral("check that Qt's platform plugins are installed (Debian package libqt6gui6), "
                          "or name one with -platform.");
}

bool display_available()
{
    // Qt aborts when it cannot reach a display; say so plainly instead.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

void make_private_runtime_folder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tracker-probe-runtime-XXXXXX"));
    const QByteArray path = QFile::encodeName(dir->path());
    if (!dir->isValid() || std::size_t(path.size()) >= sizeof(runtime_folder_path))
        return;
    // QTemporaryDir makes it readable by its owner alone, as Qt wants.
    qputenv("XDG_RUNTIME_DIR", path);
    std::memcpy(runtime_folder_path, path.constData(), std::size_t(path.size()) + 1);
    runtime_folder = std::move(dir);
    at_abrupt_end(remove_runtime_folder_abruptly);
}

void remove_private_runtime_folder()
{
    runtime_folder.reset();
    runtime_folder_path[0] = '\0';
}

QString stuck_call_hint()
{
    return QStringLiteral("Ctrl-C twice, or SIGTERM, ends the probe at once.");
}

QString reinstall_hint()
{
    return QStringLiteral("Install the package that brought tracker-probe again, "
                          "or give a plugin's path as the first argument.");
}

} // namespace platform
