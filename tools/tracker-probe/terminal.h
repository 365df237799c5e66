#pragma once

// The probe's console: a live line on a terminal that other messages do not
// tear, single keys from a terminal, and Ctrl-C / SIGTERM / SIGHUP (on
// Windows the console's control events) turned into an event so that the
// tracker is deleted on the main thread before exit, and the ways the probe
// may end without that: a plugin call that does not return, a crash; then
// the few other things the probe does differently by platform.
//
// This is the whole interface. terminal.cpp holds what is the same
// everywhere; each platform has its file: terminal-posix.cpp (a POSIX
// terminal, signals) and terminal-windows.cpp (the Windows console, its
// control events), behind terminal-platform.h.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

// Whether stdout is a terminal (on Windows: a console), where the pose is
// shown as one live line rather than as lines for a program to read.
bool stdout_is_terminal();

// Why stdout could not be written: errno, and on Windows GetLastError().
struct output_failure
{
    int error = 0;
    long os_error = 0;
};

class console
{
public:
    static console& instance();

    bool live_mode() const { return live; }
    // On: the live line is drawn on stdout, which must be a terminal.
    void set_live_mode(bool on);

    // The terminal's width in columns; 0 when stdout is not one or does not say.
    int columns() const;
    // Replaces the live line (terminal only); it must fit in columns().
    void show_live(const QString& line);
    // A message line on stderr; the live line is redrawn below it.
    void message(const QString& line);
    // A data line on stdout, flushed so a reader sees it at once.
    void data(const QString& line);
    // Text on stdout as it stands (help), through the same writer: UTF-8 to
    // a pipe or file, UTF-16 to a Windows console. On Windows, text mode
    // ends each line written to a pipe or file with CR LF.
    void text(const QString& text);
    // On Windows, when the console is the probe's alone (started from
    // Explorer), waits for a key so that a failure's message can be read
    // before the console closes; true if it waited. Elsewhere it returns false.
    bool hold_before_close();
    // Leaves the live line in place and moves to a fresh line.
    void end_live();
    // Draws the live line again, as after the probe came back to the
    // foreground (the shell has written its own lines since).
    void redraw_live();

    // True once writing to stdout failed: its reader went away (the end of
    // `| head`), the disk is full, or there was no stdout at all. Nothing
    // more is written there.
    bool output_lost() const { return lost; }
    // Whether it failed only because its reader went away: a clean stop.
    bool reader_gone() const;
    // The system's words for why it failed, such as "No space left on device".
    QString output_error() const;

private:
    console();
    bool write_stdout(const QString& text);
    void draw_live(const QString& line);

    std::mutex mutex; // messages come from the plugin's threads too
    bool live = false;
    std::atomic<bool> lost{false};
    output_failure failure;
    bool no_stdout = false; // started with stdout closed
    QString current;
    int drawn_columns = 0; // the width the live row was drawn for, where that matters
};

// Single key presses from a terminal on stdin, without echo or Enter. On
// POSIX it follows job control as terminal programs do: on Ctrl-Z
// (SIGTSTP) the terminal's modes are put back before the probe stops; when
// it is continued in the foreground they are set again, in the background
// it reads no keys and never touches the modes (which would stop it with
// SIGTTOU).
class key_reader : public QObject
{
    Q_OBJECT

public:
    explicit key_reader(QObject* parent = nullptr);
    ~key_reader() override;
    // Whether keys are read now.
    bool active() const;

signals:
    void key(char c);
    // The terminal went away (end of file, or an error such as EIO after a
    // hang-up that no SIGHUP announced): a stop, as q is.
    void terminal_gone();
    // Continued in the foreground after a stop (fg): the live line is to be
    // drawn again.
    void resumed();

private:
    struct state; // the terminal's settings before, and what watches it (per platform)
    std::unique_ptr<state> d;
};

// SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C, Ctrl-Break and closing the
// console), delivered as a signal on the main thread. One at a time. On
// POSIX a signal that was ignored when the probe started (nohup, a
// script's `&`) stays ignored; one that comes before this object exists or
// after it is gone ends the probe as the signal would, after the terminal's
// modes and the private folder are put back. A
// console program on Windows gets no logoff or shutdown events (only
// services and programs without a console do); the session ending simply
// ends it.
//
// The main thread may be stuck in a plugin call that never returns, where
// that signal is never delivered. So a second stop (a second Ctrl-C), or a
// SIGTERM or SIGHUP while a plugin call has not returned for stuck_call_ms,
// ends the process at once, from the handler: it says which call did not
// return, runs the abrupt-end hooks and exits with 128 + the signal's number
// as a shell reports a signal (130 for Ctrl-C, also on Windows).
class stop_signals : public QObject
{
    Q_OBJECT

public:
    explicit stop_signals(QObject* parent = nullptr);
    ~stop_signals() override;

signals:
    // The POSIX signal's number, or the Windows console event's code.
    void stop_requested(int signal_number);

private:
    struct state; // per platform
    std::unique_ptr<state> d;
};

// Functions that undo what the probe changed outside itself (the terminal's
// modes, a private folder), for the ways it ends without returning from
// main: ended at once by a stop signal, a crash (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, a stack overflow among them) or Ctrl-\ (SIGQUIT), after
// which the signal is raised again so that the caller sees it and a core
// can still be had, or Qt giving up. They run in a signal handler: async-signal-safe
// calls only. At most a few.
void at_abrupt_end(void (*hook)());
void run_abrupt_end_hooks();

// The rest that differs by platform.
namespace platform {

// Qt's platform plugin for this run: -platform's, QT_QPA_PLATFORM's, or the
// probe's own choice; and the folders -platformpluginpath names.
struct qt_platform_choice
{
    QString name;
    QString named_folder;
    bool gui = false;
};

// Empty when Qt can load that platform plugin; else why not, said before
// Qt would give up in its own way (on Windows with a message box that,
// without a console window to own it, waits unseen).
QString missing_qt_platform_plugin(const qt_platform_choice& choice);
// Said after Qt gave up on its platform plugin: where to look.
QString qt_platform_plugin_hint();
// Whether a window can be shown: a display to reach, or a desktop.
bool display_available();
// Where the session has no runtime folder (root over su, a guest, CI), Qt
// warns before using one of its own: a private one for this run keeps the
// output clean. Removed by the second call, or by an abrupt end.
void make_private_runtime_folder();
void remove_private_runtime_folder();
// After "has not returned after N s.": how to end the probe at once.
QString stuck_call_hint();
// After "no Oxel plugin ...", for a probe that is not in a build folder.
QString reinstall_hint();

} // namespace platform
