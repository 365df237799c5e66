#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

console& console::instance()
{
    static console c;
    return c;
}

void console::show_live(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (line == current)
        return;
    current = line;
    std::fprintf(stdout, "\r%s\033[K", line.toUtf8().constData());
    std::fflush(stdout);
}

void console::message(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (live && !current.isEmpty())
    {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
    }
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
    if (live && !current.isEmpty())
    {
        std::fprintf(stdout, "%s\033[K", current.toUtf8().constData());
        std::fflush(stdout);
    }
}

void console::data(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void console::end_live()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (live && !current.isEmpty())
    {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    current.clear();
}

key_reader::key_reader(QObject* parent) : QObject(parent)
{
    // A background job changing the terminal would be stopped by SIGTTOU.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios raw = saved;
    // No line editing or echo, but Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &key_reader::readable);
}

key_reader::~key_reader()
{
    if (notifier)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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
