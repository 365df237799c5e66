// The console's part that is the same on every platform: one lock for the
// live line and the messages, and what a failed write means. Each
// platform's half is in terminal-posix.cpp or terminal-windows.cpp.

#include "terminal.h"

#include "terminal-platform.h"

#include <cerrno>
#include <cstring>

namespace {

// Console output runs under one mutex, held by the public calls while private helpers write; the
// platform layer does the actual output. The first failed stdout write sets a flag that is not
// cleared here, and later stdout writes are skipped while stderr messages go on. The abrupt-end
// functions stand apart: they may run in a signal or control handler, so they use atomic slots and
// raw stderr writes and never take that mutex.
std::atomic<void (*)()> abrupt_end_hooks[4] = {};

} // namespace

void at_abrupt_end(void (*hook)())
{
    for (auto& slot : abrupt_end_hooks)
    {
        // A failed exchange stores the slot's hook here, so it must be null again for each slot.
        // With all four taken, a further hook is dropped silently.
        void (*empty)() = nullptr;
        if (slot.compare_exchange_strong(empty, hook))
            return;
    }
}

void run_abrupt_end_hooks()
{
    // Each hook is taken out before it is called, so a second ending that overlaps this one cannot
    // run it twice.
    for (auto& slot : abrupt_end_hooks)
        if (void (*hook)() = slot.exchange(nullptr))
            hook();
}

namespace abrupt_end {

void say_ending(const char* how, bool second, const char* call)
{
    using terminal_platform::raw_write_stderr;
    raw_write_stderr("tracker-probe: ending at once at ");
    raw_write_stderr(second ? "a second stop (" : "");
    raw_write_stderr(how);
    raw_write_stderr(second ? ")" : "");
    if (call)
    {
        raw_write_stderr(": the plugin's ");
        raw_write_stderr(call);
        raw_write_stderr(" did not return");
    }
    raw_write_stderr("; the tracker was not deleted.\n");
}

void say_stopping(const char* call, const char* hint)
{
    using terminal_platform::raw_write_stderr;
    raw_write_stderr("tracker-probe: stopping once the plugin's ");
    raw_write_stderr(call);
    raw_write_stderr(" returns; ");
    raw_write_stderr(hint);
    raw_write_stderr("\n");
}

} // namespace abrupt_end

console::console()
{
    no_stdout = terminal_platform::prepare_process();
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
    // No write is tried in this case, so the reason is set by hand for output_error() to report.
    if (no_stdout)
        failure = {EBADF, 0};
    if (no_stdout || !terminal_platform::write(stdout, text, failure))
        lost = true;
    return !lost;
}

void console::draw_live(const QString& line)
{
    if (!lost && !terminal_platform::draw_live(line, failure))
        lost = true;
    // Kept so that show_live() redraws unchanged text after a resize, say from 120 to 80 columns.
    drawn_columns = terminal_platform::live_row_columns();
}

bool console::reader_gone() const
{
    return lost && terminal_platform::reader_gone(failure);
}

QString console::output_error() const
{
    if (!lost)
        return QString();
    // A failure may leave only the system's own code, with errno still 0.
    if (failure.error == 0)
        return QStringLiteral("the write failed");
    return QString::fromLocal8Bit(std::strerror(failure.error));
}

int console::columns() const
{
    return terminal_platform::columns();
}

void console::show_live(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (line == current && terminal_platform::live_row_columns() == drawn_columns)
        return;
    current = line;
    draw_live(line);
}

void console::message(const QString& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    const bool redraw = live && !current.isEmpty();
    // Blanks the row first, so the message does not start on top of the old line.
    if (redraw)
        draw_live(QString());
    // A closed stderr loses the message, nothing more.
    output_failure ignored;
    terminal_platform::write(stderr, line + QLatin1Char('\n'), ignored);
    if (redraw)
        draw_live(current);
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

bool console::hold_before_close()
{
    // The mutex is not taken here: the Windows half calls message(), which locks it, and it is not
    // recursive.
    return terminal_platform::hold_before_close(*this);
}

void console::redraw_live()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (live && !current.isEmpty())
        draw_live(current);
}

void console::end_live()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (live && !current.isEmpty())
        write_stdout(QStringLiteral("\n"));
    // Once forgotten, the finished line is not drawn again by a later message().
    current.clear();
}
