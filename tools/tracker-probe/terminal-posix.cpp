// The probe's console on a POSIX system: a terminal's modes and width, its
// keys, the signals that stop the probe, and those that crash it.

#include "terminal.h"

#include "plugin-call.h"
#include "terminal-platform.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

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
        using terminal_platform::raw_write_stderr;
        raw_write_stderr("tracker-probe: ");
        raw_write_stderr(signal_name(signal_number));
        raw_write_stderr(" in the plugin's ");
        raw_write_stderr(call);
        raw_write_stderr(".\n");
    }
    run_abrupt_end_hooks();
    ::raise(signal_number);
}

} // namespace

namespace terminal_platform {

bool prepare_process()
{
    // A reader that goes away (`tracker-probe | head`) must end the probe
    // through a failed write, which stops it cleanly, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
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
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int s : fatal_signals)
        sigaction(s, &sa, nullptr);
    return no_stdout;
}

// UTF-8, straight to the descriptor: no stdio buffer is left holding a part
// that a later flush (at exit) would try to write again. A row cut short by
// a full disk is taken back out of a file, so that the file ends with a
// whole row.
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
    return why.error == EPIPE;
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

void raw_write_stderr(const char* text)
{
    for (std::size_t left = std::strlen(text); left > 0;)
    {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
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

// The terminal's modes before the probe changed them, for the abrupt end.
termios modes_before{};
std::atomic<bool> modes_changed{false};

void restore_terminal_modes()
{
    if (modes_changed.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_before);
}

} // namespace

struct key_reader::state
{
    termios settings{};
    std::unique_ptr<QSocketNotifier> notifier;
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
    // Set before the change, so that a crash in between restores too.
    modes_before = before;
    modes_changed = true;
    at_abrupt_end(restore_terminal_modes);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
    {
        modes_changed = false;
        return;
    }
    d = std::make_unique<state>();
    d->settings = before;
    d->notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buf[16];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0)
        {
            // The terminal went away: stop listening rather than spin on EOF.
            d->notifier->setEnabled(false);
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            emit key(buf[i]);
    });
}

key_reader::~key_reader()
{
    if (!d)
        return;
    d->notifier.reset();
    modes_changed = false;
    tcsetattr(STDIN_FILENO, TCSANOW, &d->settings);
}

bool key_reader::active() const
{
    return d != nullptr;
}

// ---- stops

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
        abrupt_end::say_ending(signal_name(signal_number), seen > 1, call);
        run_abrupt_end_hooks();
        ::_exit(128 + signal_number);
    }
    if (call)
        abrupt_end::say_stopping(call, "a second Ctrl-C or SIGTERM ends the probe at once.");
    const unsigned char c = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &c, 1);
    errno = saved_errno;
}

} // namespace

struct stop_signals::state
{
    std::unique_ptr<QSocketNotifier> notifier;
};

stop_signals::stop_signals(QObject* parent) : QObject(parent), d(std::make_unique<state>())
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0)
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
    d->notifier.reset();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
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
