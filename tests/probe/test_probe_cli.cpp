// tracker-probe as a user runs it: its errors, its plain output formats,
// recentring, and how it ends. A scripted plugin stands in for the device so
// that every path here runs without hardware. On Windows the terminal is a
// console of the test's own, and Ctrl-C a console control event.

#include "process-end.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(QList<int>)

namespace {

const QString probe = QStringLiteral(PROBE_PATH);
const QString scripted = QStringLiteral(SCRIPTED_PLUGIN);
const QString scripted_no_dialog = QStringLiteral(SCRIPTED_PLUGIN_NO_DIALOG);
const QString line_reader = QStringLiteral(LINE_READER_PATH);
#ifdef Q_OS_WIN
// A plugin that needs a DLL kept out of every folder Windows searches.
const QString needs_missing_dll = QStringLiteral(NEEDS_MISSING_DLL_PLUGIN);
#endif

// Paths as the probe shows them: with backslashes on Windows.
QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The output must give these back bit for bit; the yaw needs all 17 digits.
const std::array<double, 6> script_pose = {1.5, -2.25, 0.125, 179.99999991618097, -90.0, 0.0078125};
const QString script_pose_env = QStringLiteral("1.5,-2.25,0.125,179.99999991618097,-90,0.0078125");

struct run_result
{
    bool exited = false; // else why says what happened instead
    int code = -1;
    QString why;
    QString out, err;
};

// The probes' temporary folder, the test's own: whatever a probe ended by
// the test leaves there goes with it.
QString probe_tmp;

QProcessEnvironment script_env(const QStringList& extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROBE_SCRIPT_POSE"), script_pose_env);
    if (!probe_tmp.isEmpty())
        env.insert(QStringLiteral("TMPDIR"), probe_tmp);
    for (const QString& kv : extra)
        env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    return env;
}

run_result run_probe(const QStringList& args, const QStringList& env = {})
{
    QProcess p;
    p.setProcessEnvironment(script_env(env));
    p.start(probe, args);
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    run_result r;
    r.exited = end.exited;
    r.code = end.exited ? end.code : -1;
    r.why = end.why;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
#ifdef Q_OS_WIN
    // Text mode: Windows ends each line with CR LF.
    r.out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    r.err.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    return r;
}

// A probe that a test drives while it runs: its stderr collected as it
// comes; its stdout too when asked for, else thrown away.
class running_probe
{
public:
    // prepare: what else the process needs before it starts (on Windows, a
    // console to get Ctrl-C on).
    // shell: sh commands run before the probe is exec'd in their place
    // (so that the process is still the probe's), such as trap '' HUP.
    running_probe(const QStringList& args, const QStringList& env, bool keep_stdout = false,
                  const std::function<void(QProcess&)>& prepare = {}, const QString& shell = {})
    {
        p.setProcessEnvironment(script_env(env));
        if (!keep_stdout)
            p.setStandardOutputFile(QProcess::nullDevice());
        p.setReadChannel(QProcess::StandardError);
        if (prepare)
            prepare(p);
        if (shell.isEmpty())
            p.start(probe, args);
        else
            p.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), shell + QStringLiteral("; exec \"$0\" \"$@\""), probe} + args);
    }
    ~running_probe()
    {
        if (p.state() != QProcess::NotRunning)
        {
            p.kill();
            p.waitForFinished();
        }
    }

    // True once stderr holds this text (or, with on_stdout, stdout a line
    // that matches it); false once the probe has ended without, or after
    // half a minute.
    bool says(const QString& text) { return wait([&] { return err.contains(text); }); }
    bool prints(const QRegularExpression& line)
    {
        return wait([&] {
            for (const QString& l : out.split(QLatin1Char('\n')))
                if (line.match(l).hasMatch())
                {
                    matched = l;
                    return true;
                }
            return false;
        });
    }

    // The exit status, -1 for a crash or a probe that did not end; ended
    // says which, in words.
    int finish()
    {
        if (p.state() != QProcess::NotRunning && !p.waitForFinished(30000))
        {
            ended = QStringLiteral("%1 did not end within 30000 ms (%2)").arg(probe, p.errorString());
            return -1;
        }
        // Ended by now: this only puts how into words.
        const oxel_test::process_end end = oxel_test::wait_for_end(p, 0);
        ended = end.what();
        collect();
        return end.exited ? end.code : -1;
    }

#ifdef Q_OS_WIN
    // Ctrl-C, aimed at the probe's process group.
    void send(int signal_number)
    {
        if (signal_number == SIGINT)
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, DWORD(p.processId()));
    }
#else
    // Only to a probe that runs: a pid of 0 would be the test's own group.
    void send(int signal_number)
    {
        if (const qint64 pid = p.processId(); pid > 0)
            ::kill(pid_t(pid), signal_number);
    }
#endif

    // True once stdout holds this many lines.
    bool wait_rows(int n) { return wait([&] { return out.count(QLatin1Char('\n')) >= n; }); }

    QProcess p;
    QString err, out, matched, ended;

private:
    void collect()
    {
        err += QString::fromUtf8(p.readAllStandardError());
        out += QString::fromUtf8(p.readAllStandardOutput());
#ifdef Q_OS_WIN
        // Text mode: Windows ends each line with CR LF.
        err.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    }
    template <typename F> bool wait(F&& seen)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;)
        {
            collect();
            if (seen())
                return true;
            if (p.state() == QProcess::NotRunning)
            {
                // The failure message shows err: with it, how the probe ended
                // (it has, so nothing is waited for).
                err += QStringLiteral("\n(the test: %1)\n").arg(oxel_test::wait_for_end(p, 0).what());
                return false;
            }
            if (clock.elapsed() > 30000)
                return false;
            QTest::qWait(20);
        }
    }
};

#ifdef Q_OS_WIN
// Wine's version as wine itself tells it, empty on Windows.
QString wine_version()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using version_fn = const char* (*)();
    const auto get = ntdll ? reinterpret_cast<version_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))) : nullptr;
    return get ? QString::fromLatin1(get()) : QString();
}

// A console of the test's own, hidden, so that keys and control events reach
// only the probes it starts, never the console ctest runs in. The test
// itself ignores Ctrl-C; its children inherit that, and the probe must undo it.
bool console_ready = false;

bool own_console()
{
    if (console_ready)
        return true;
    FreeConsole();
    if (!AllocConsole())
        return false;
    if (const HWND w = GetConsoleWindow())
        ShowWindow(w, SW_HIDE);
    // Wide enough for the whole live line.
    SetConsoleScreenBufferSize(GetStdHandle(STD_OUTPUT_HANDLE), COORD{200, 100});
    SetConsoleCtrlHandler(nullptr, TRUE);
    console_ready = true;
    return true;
}

// Sets the console's width; the window must not be wider than its buffer.
bool set_console_width(HANDLE output, SHORT columns)
{
    const SMALL_RECT window{0, 0, SHORT(std::min<int>(columns, 40) - 1), 24};
    SetConsoleWindowInfo(output, TRUE, &window);
    return SetConsoleScreenBufferSize(output, COORD{columns, 100}) != 0;
}

// An empty screen with a prompt on its first row, as a shell leaves it.
void clear_console(HANDLE output)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(output, &info);
    DWORD n = 0;
    FillConsoleOutputCharacterW(output, L' ', DWORD(info.dwSize.X) * DWORD(info.dwSize.Y), COORD{0, 0}, &n);
    SetConsoleCursorPosition(output, COORD{0, 0});
    WriteConsoleW(output, L"C:\\> \n", 6, &n, nullptr);
}

struct console_handles
{
    console_handles()
    {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                            OPEN_EXISTING, 0, nullptr);
        output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
    }
    ~console_handles()
    {
        if (input != INVALID_HANDLE_VALUE)
            CloseHandle(input);
        if (output != INVALID_HANDLE_VALUE)
            CloseHandle(output);
    }
    bool valid() const { return input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE; }
    HANDLE input, output;
};

// The probe on the test's console rather than hidden from it.
void attach_to_console(QProcess& p, HANDLE input = nullptr, HANDLE output = nullptr, DWORD extra_flags = 0)
{
    p.setCreateProcessArgumentsModifier([=](QProcess::CreateProcessArguments* a) {
        a->flags = (a->flags & ~DWORD(CREATE_NO_WINDOW)) | extra_flags;
        if (input)
            a->startupInfo->hStdInput = input;
        if (output)
            a->startupInfo->hStdOutput = output;
    });
}

// The console's screen, row by row, trailing blanks dropped.
QStringList console_rows(HANDLE output)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    QStringList rows;
    if (!GetConsoleScreenBufferInfo(output, &info))
        return rows;
    std::vector<wchar_t> row(std::size_t(info.dwSize.X));
    for (SHORT y = 0; y < info.dwSize.Y; ++y)
    {
        DWORD n = 0;
        if (!ReadConsoleOutputCharacterW(output, row.data(), DWORD(row.size()), COORD{0, y}, &n))
            break;
        rows << QString::fromWCharArray(row.data(), int(n)).trimmed();
    }
    return rows;
}

void press(HANDLE input, wchar_t key)
{
    INPUT_RECORD r[2]{};
    r[0].EventType = KEY_EVENT;
    r[0].Event.KeyEvent.bKeyDown = TRUE;
    r[0].Event.KeyEvent.wRepeatCount = 1;
    r[0].Event.KeyEvent.uChar.UnicodeChar = key;
    r[1] = r[0];
    r[1].Event.KeyEvent.bKeyDown = FALSE;
    DWORD written = 0;
    WriteConsoleInputW(input, r, 2, &written);
}
#endif

#ifndef Q_OS_WIN
// Starts the probe with the scripted plugin on a pseudo-terminal from
// script(1), after the shell commands in SETUP and before those in AFTER
// (none when empty), with ENV for the scripted plugin, the terminal's output
// on one channel. False when script(1) is not installed.
bool start_on_terminal(QProcess& p, const QString& setup = {}, const QString& after = {}, const QStringList& env = {})
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        return false;
    p.setProcessEnvironment(script_env(env));
    p.setProcessChannelMode(QProcess::MergedChannels);
    QString run = QStringLiteral("'%1' '%2'").arg(probe, scripted);
    if (!setup.isEmpty())
        run = setup + QStringLiteral("; ") + run;
    if (!after.isEmpty())
        run += QStringLiteral("; ") + after;
    p.start(script, {QStringLiteral("-qfec"), run, QStringLiteral("/dev/null")});
    return true;
}

const char* const no_terminal = "script(1) is not installed (Debian package bsdutils), so there is no terminal to test with";

// Whether the process has this signal pending, not yet taken by a handler
// (from the kernel's own account, /proc/PID/status).
bool signal_pending(qint64 pid, int signal_number)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:"))
        {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            if (ok && (mask >> (signal_number - 1)) & 1)
                return true;
        }
    return false;
}

// The files left in a folder.
QStringList left_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}
#endif

} // namespace

class test_probe_cli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void errors_data();
    void errors();
    void help_data();
    void help();
    void version_data();
    void version();
    void plain_formats_data();
    void plain_formats();
    void recenter_after_data();
    void recenter_after();
    void quiet();
    void no_runtime_folder();
    void runtime_folder_removed_data();
    void runtime_folder_removed();
    void output_closed_data();
    void output_closed();
    void output_failed_data();
    void output_failed();
    void stop_signal_data();
    void stop_signal();
    void stuck_call_data();
    void stuck_call();
    void crash_restores_the_terminal_data();
    void crash_restores_the_terminal();
    void second_stop_with_stderr_full();
    void ignored_at_start_data();
    void ignored_at_start();
    void slow_reader_of_a_nonblocking_output();
    void terminal_goes_away_data();
    void terminal_goes_away();
    void job_control_data();
    void job_control();
    void default_plugin_missing_data();
    void default_plugin_missing();
    void unrepresentable_file_name();
    void odd_values_data();
    void odd_values();
    void limits_at_their_bounds_data();
    void limits_at_their_bounds();
    void terminal_keys();
    void window_mode_data();
    void window_mode();
    void narrow_console();
    void own_console_waits_for_a_key_data();
    void own_console_waits_for_a_key();

private:
    QTemporaryDir dir;
    QTemporaryDir tmp; // the probes' TMPDIR
    QString not_a_library;
    QString loader_error; // what QLibrary says of it
};

void test_probe_cli::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(tmp.isValid());
    probe_tmp = tmp.path();
#ifdef Q_OS_WIN
    not_a_library = dir.filePath(QStringLiteral("not-a-plugin.dll"));
#else
    not_a_library = dir.filePath(QStringLiteral("libnot-a-plugin.so"));
#endif
    QFile f(not_a_library);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("This is a text file that happens to be named like a library.\n").repeated(4));
    f.close();
    QLibrary library;
    library.setFileNameAndVersion(not_a_library, QString());
    QVERIFY(!library.load());
    loader_error = library.errorString();
}

void test_probe_cli::errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("absent"); // texts that must not show

    const QStringList none;
    // A path the user named: what to build or where to put a plugin is not
    // the question.
    const QStringList no_advice{QStringLiteral("Build"), QStringLiteral("build.sh"), QStringLiteral("Give the plugin's path"),
                                QStringLiteral("give the plugin's path"), QStringLiteral("Install")};
#ifdef Q_OS_WIN
    // A Windows user has no bash, and no pipes to head.
    const QStringList not_for_windows{QStringLiteral("bash"), QStringLiteral("| head"), QStringLiteral("ldd")};
    QTest::newRow("plugin file missing") << QStringList{QStringLiteral("/nonexistent/libpelmora-tracker-X.so")} << none << 3
        << QStringList{QStringLiteral("tracker-probe: no plugin at \\nonexistent\\libpelmora-tracker-X.so: the file does not exist.\n")}
        << not_for_windows + no_advice;
#else
    const QStringList not_for_windows;
    QTest::newRow("plugin file missing") << QStringList{QStringLiteral("/nonexistent/libpelmora-tracker-X.so")} << none << 3
        << QStringList{QStringLiteral("tracker-probe: no plugin at /nonexistent/libpelmora-tracker-X.so: the file does not exist.\n")}
        << no_advice;
#endif
    // Placeholders are filled in errors(): @dir with a folder that exists,
    // @not-a-library with a text file named like a library, @loader-error
    // with what the system's loader says of that file.
    QTest::newRow("a folder, not a file") << QStringList{QStringLiteral("@dir")} << none << 3
        << QStringList{QStringLiteral("@dir is not a file")} << none;
    QTest::newRow("not a library, with the loader's text") << QStringList{QStringLiteral("@not-a-library")} << none << 4
        << QStringList{QStringLiteral("does not load as a library"), QStringLiteral("@loader-error"),
#ifdef Q_OS_WIN
                       QStringLiteral("Windows looks for the DLLs a plugin needs in the host's folder (for the probe: @probe-dir), "
                                      "then in its system folders and on PATH, not beside the plugin.")}
        << not_for_windows;
    // The loader says only that a module is missing; the probe names it,
    // and none of those Windows does find (Qt's, on PATH here).
    QTest::newRow("a DLL the plugin needs is nowhere Windows looks") << QStringList{needs_missing_dll} << none << 4
        << QStringList{QStringLiteral("does not load as a library"), QStringLiteral("in the host's folder (for the probe: @probe-dir)"),
                       QStringLiteral("Not found there: probe-missing-dependency.dll.")}
        << not_for_windows + QStringList{QStringLiteral("Qt6Core.dll"), QStringLiteral("KERNEL32")};
#else
                       QStringLiteral("invalid ELF header"), QStringLiteral("(ldd lists them)")}
        << none;
#endif
    QTest::newRow("empty plugin path") << QStringList{QString()} << none << 2
        << QStringList{QStringLiteral("tracker-probe: the plugin path is empty")} << none;
    QTest::newRow("library lacking GetDialog") << QStringList{scripted_no_dialog} << none << 5
        << QStringList{QStringLiteral("is not a tracker plugin: it has no GetDialog function"),
                       QStringLiteral("exports GetConstructor, GetDialog and GetMetadata")}
        << none;
    // A factory that returns nothing is a broken plugin, not a stop.
    QTest::newRow("GetMetadata returns null") << QStringList{scripted, QStringLiteral("--duration"), QStringLiteral("5")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_NULL=GetMetadata")} << 1
        << QStringList{QStringLiteral(": GetMetadata returned no object; the plugin is broken.")}
        << QStringList{QStringLiteral("start:"), QStringLiteral("[plugin] scripted tracker started")};
    QTest::newRow("GetConstructor returns null") << QStringList{scripted, QStringLiteral("--duration"), QStringLiteral("5")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_NULL=GetConstructor")} << 1
        << QStringList{QStringLiteral("name:   Scripted Tracker"), QStringLiteral(": GetConstructor returned no tracker; the plugin is broken.")}
        << QStringList{QStringLiteral("start:"), QStringLiteral("stopped after")};
    QTest::newRow("GetConstructor returns null, for the window")
        << QStringList{scripted, QStringLiteral("--gui"), QStringLiteral("--duration"), QStringLiteral("5")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_NULL=GetConstructor"), QStringLiteral("QT_QPA_PLATFORM=offscreen")} << 1
        << QStringList{QStringLiteral(": GetConstructor returned no tracker; the plugin is broken.")}
        << QStringList{QStringLiteral("start:")};
    QTest::newRow("start fails with the plugin's message") << QStringList{scripted, QStringLiteral("--duration"), QStringLiteral("5")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_START_ERROR=Scripted tracker unplugged.")} << 1
        << QStringList{QStringLiteral("start:  failed: Scripted tracker unplugged."), QStringLiteral("the tracker did not start"),
                       QStringLiteral("[plugin] scripted tracker deleted")}
        << not_for_windows;
    // Qt gives up without a platform plugin: the probe says so and ends,
    // rather than aborting or, on Windows, showing a box nobody may see.
    QTest::newRow("Qt's platform plugin missing") << QStringList{scripted, QStringLiteral("-platform"), QStringLiteral("nosuchplatform")}
        << none << 1
        << QStringList{QStringLiteral("tracker-probe: Qt could not load its platform plugin: ")}
        << QStringList{QStringLiteral("[plugin] scripted tracker started")};

    struct bad_option
    {
        const char* name;
        QStringList args;
        const char* message;
    };
    const bad_option bad[] = {
        {"rate zero", {QStringLiteral("--rate"), QStringLiteral("0")}, "--rate wants samples per second from 1 to 1000, not '0'"},
        {"rate not a number", {QStringLiteral("--rate"), QStringLiteral("fast")}, "--rate wants samples per second from 1 to 1000, not 'fast'"},
        {"rate too high", {QStringLiteral("--rate"), QStringLiteral("5000")}, "not '5000'"},
        {"rate one past its bound", {QStringLiteral("--rate"), QStringLiteral("1001")}, "--rate wants samples per second from 1 to 1000, not '1001'"},
        {"rate a fraction past its bound", {QStringLiteral("--rate"), QStringLiteral("1000.5")}, "not '1000.5'"},
        {"duration one past its bound", {QStringLiteral("--duration"), QStringLiteral("1000001")}, "--duration wants at most 1000000 seconds (about 11 days), not '1000001'"},
        {"recentre time one past its bound", {QStringLiteral("--recenter-after"), QStringLiteral("1000000.5")}, "--recenter-after wants at most 1000000 seconds"},
        {"unknown format", {QStringLiteral("--format"), QStringLiteral("xml")}, "unknown format 'xml': use text, csv or jsonl"},
        {"duration zero", {QStringLiteral("--duration"), QStringLiteral("0")}, "--duration wants a number of seconds above 0, not '0'"},
        {"duration negative", {QStringLiteral("--duration"), QStringLiteral("-1")}, "--duration wants a number of seconds above 0"},
        {"recenter time not a number", {QStringLiteral("--recenter-after"), QStringLiteral("soon")}, "--recenter-after wants a number of seconds of at least 0, not 'soon'"},
        {"option without its value", {QStringLiteral("--rate")}, "Missing value after '--rate'"},
        {"unknown option", {QStringLiteral("--colour")}, "Unknown option 'colour'"},
        {"two plugins", {scripted, scripted_no_dialog}, "one plugin at a time, not 2"},
        {"duration beyond its bound", {QStringLiteral("--duration"), QStringLiteral("2e6")}, "--duration wants at most 1000000 seconds (about 11 days), not '2e6'"},
        {"format with the window", {QStringLiteral("--gui"), QStringLiteral("--format"), QStringLiteral("csv")}, "--format is for the command line"},
    };
    const QStringList no_display{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("QT_QPA_PLATFORM=")};
    for (const bad_option& b : bad)
        QTest::newRow(b.name) << b.args << no_display << 2
                              << QStringList{QString::fromUtf8(b.message), QStringLiteral("Try 'tracker-probe --help'.")} << none;
    // Usage errors come out as every other line does, whatever the code page.
#ifdef Q_OS_WIN
    const QString japanese = QStringLiteral(u"C:\\日本\\a.dll"), german = QStringLiteral(u"C:\\Ü\\b.dll");
#else
    const QString japanese = QStringLiteral(u"/日本/a.so"), german = QStringLiteral(u"/Ü/b.so");
#endif
    QTest::newRow("two plugins, in Japanese and German") << QStringList{japanese, german} << no_display << 2
        << QStringList{QStringLiteral("one plugin at a time, not 2 ('%1' and '%2')").arg(japanese, german)} << none;
#ifndef Q_OS_WIN
    // Right options, wrong session: a failure of its own, not a usage error.
    // (On Windows the desktop is always there: window_mode shows it.)
    QTest::newRow("window without a display") << QStringList{QStringLiteral("--gui")} << no_display << 1
        << QStringList{QStringLiteral("tracker-probe: --gui needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"),
                       QStringLiteral("leave out --gui for the live line")}
        << none;
#endif
}

void test_probe_cli::errors()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, absent);
    const QStringList from{QStringLiteral("@not-a-library"), QStringLiteral("@loader-error"), QStringLiteral("@dir"),
                           QStringLiteral("@probe-dir")};
    // The loader's own text names the file with forward slashes; the probe
    // shows every path the Windows way.
    const QString shown_loader_error = QString(loader_error).replace(not_a_library, native(not_a_library));
    const QStringList to{native(not_a_library), shown_loader_error, native(dir.path()), native(QFileInfo(probe).absolutePath())};
    for (int i = 0; i < from.size(); ++i)
    {
        args.replaceInStrings(from[i], to[i]);
        messages.replaceInStrings(from[i], to[i]);
    }

    const run_result r = run_probe(args, env);
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, code);
    for (const QString& m : messages)
        QVERIFY2(r.err.contains(m), qPrintable(QStringLiteral("wanted '%1' in:\n%2").arg(m, r.err)));
    // Only a usage error points to --help.
    QCOMPARE(r.err.contains(QLatin1String("Try 'tracker-probe --help'.")), code == 2);
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
    for (const QString& a : absent)
        QVERIFY2(!r.err.contains(a), qPrintable(QStringLiteral("'%1' should not be in:\n%2").arg(a, r.err)));
}

void test_probe_cli::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("qt_options");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << false;
    // Asked for help, the probe starts nothing, not even the plugin named.
    QTest::newRow("--help-all, with a plugin") << QStringList{scripted, QStringLiteral("--help-all")} << true;
#ifdef Q_OS_WIN
    QTest::newRow("/?") << QStringList{QStringLiteral("/?")} << false;
    QTest::newRow("-?") << QStringList{QStringLiteral("-?")} << false;
#endif
    // No GUI platform is needed for help: this one does not exist.
    QTest::newRow("--help, with a platform that is not there")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("nosuchplatform"), QStringLiteral("--help")} << false;
}

void test_probe_cli::help()
{
    QFETCH(QStringList, args);
    QFETCH(bool, qt_options);
    const run_result r = run_probe(args);
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    QVERIFY2(r.out.startsWith(QLatin1String("Usage: tracker-probe [options] [plugin]\n")), qPrintable(r.out));
    for (const char* mode : {"--version", "--gui", "--recenter-after 2 --duration 5", "--format csv", "--format jsonl",
                             "--help-all", "Exit status:"})
        QVERIFY2(r.out.contains(QLatin1String(mode)), mode);
    QCOMPARE(r.out.contains(QLatin1String("Qt's options, handed to Qt:\n  -platform <name[:options]>")), qt_options);
    QCOMPARE(r.out.contains(QLatin1String("-qwindowgeometry <geometry>")), qt_options);
    // A console of 80 columns shows each line whole, without wrapping.
    for (const QString& line : r.out.split(QLatin1Char('\n')))
        QVERIFY2(line.size() < 80, qPrintable(QStringLiteral("%1 columns: %2").arg(line.size()).arg(line)));
#ifdef Q_OS_WIN
    QVERIFY2(!r.out.contains(QLatin1String("| ")) && !r.out.contains(QLatin1String("path/to")), qPrintable(r.out));
    QVERIFY(r.out.contains(QLatin1String("tracker-probe C:\\path\\to\\pelmora-tracker-Other.dll")));
#endif
}

void test_probe_cli::version_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")};
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")};
    // Asked for the version, the probe loads nothing, not even a plugin named.
    QTest::newRow("with a plugin that does not exist")
        << QStringList{QStringLiteral("/nonexistent/libpelmora-tracker-X.so"), QStringLiteral("--version")};
    // Nor does it need a GUI platform: this one does not exist.
    QTest::newRow("with a platform that is not there")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("nosuchplatform"), QStringLiteral("--version")};
}

// Packaging reads the version from here: exactly one line, the project's version.
void test_probe_cli::version()
{
    QFETCH(QStringList, args);
    const run_result r = run_probe(args);
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QStringLiteral("tracker-probe " EXPECTED_PROBE_VERSION "\n"));
    QVERIFY2(!r.err.contains(QLatin1String("plugin")), qPrintable(r.err));
}

void test_probe_cli::plain_formats_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("csv") << QStringLiteral("csv");
    QTest::newRow("jsonl") << QStringLiteral("jsonl");
    QTest::newRow("text") << QStringLiteral("text");
}

void test_probe_cli::plain_formats()
{
    QFETCH(QString, format);
    const run_result r = run_probe({scripted, QStringLiteral("--format"), format, QStringLiteral("--rate"),
                                    QStringLiteral("50"), QStringLiteral("--duration"), QStringLiteral("0.5")});
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.contains(QLatin1String("name:   Scripted Tracker\nicon:   32x32\n")), qPrintable(r.err));
    QVERIFY(r.err.contains(QLatin1String("[plugin] scripted tracker started")));
    QVERIFY(r.err.contains(QLatin1String("[plugin] scripted tracker deleted")));

    QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (format == QLatin1String("csv"))
    {
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.takeFirst(), QStringLiteral("t,x,y,z,yaw,pitch,roll"));
    }
    // Half a second at 50 Hz; a loaded machine may manage fewer.
    QVERIFY2(lines.size() >= 5 && lines.size() <= 30, qPrintable(QString::number(lines.size())));

    double last_t = -1;
    for (const QString& line : lines)
    {
        if (format == QLatin1String("text"))
        {
            const QString values = QStringLiteral("x   +1.50  y   -2.25  z   +0.13 units   yaw +180.00°  pitch  -90.00°  roll   +0.01°  ");
            QVERIFY2(line.startsWith(values) && line.endsWith(QLatin1String(" updates/s")), qPrintable(line));
            continue;
        }
        std::array<double, 7> row{};
        if (format == QLatin1String("csv"))
        {
            const QStringList fields = line.split(QLatin1Char(','));
            QCOMPARE(fields.size(), 7);
            for (int i = 0; i < 7; ++i)
                row[i] = fields[i].toDouble();
        }
        else
        {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            const char* keys[] = {"t", "x", "y", "z", "yaw", "pitch", "roll"};
            for (int i = 0; i < 7; ++i)
            {
                QVERIFY2(o.value(QLatin1String(keys[i])).isDouble(), qPrintable(line));
                row[i] = o.value(QLatin1String(keys[i])).toDouble();
            }
        }
        QVERIFY(row[0] > last_t);
        last_t = row[0];
        for (int i = 0; i < 6; ++i)
            QVERIFY2(row[i + 1] == script_pose[i], qPrintable(line));
    }
}

void test_probe_cli::recenter_after_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shown");
    QTest::newRow("accepted") << QString() << QStringLiteral("recenter: accepted by the plugin");
    QTest::newRow("refused") << QStringLiteral("refuse") << QStringLiteral("recenter: not accepted (the plugin's recenter() returned false)");
}

void test_probe_cli::recenter_after()
{
    QFETCH(QString, answer);
    QFETCH(QString, shown);
    const run_result r = run_probe({scripted, QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--recenter-after"),
                                    QStringLiteral("0.2"), QStringLiteral("--duration"), QStringLiteral("0.6")},
                                   {QStringLiteral("PROBE_SCRIPT_RECENTER=") + answer});
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err.count(QLatin1String("[plugin] recenter requested")), 1);
    const qsizetype requested = r.err.indexOf(QLatin1String("[plugin] recenter requested"));
    const qsizetype result = r.err.indexOf(shown);
    QVERIFY2(result > requested, qPrintable(r.err));
}

void test_probe_cli::quiet()
{
    const run_result r = run_probe({scripted, QStringLiteral("--quiet"), QStringLiteral("--format"), QStringLiteral("csv"),
                                    QStringLiteral("--recenter-after"), QStringLiteral("0"), QStringLiteral("--duration"), QStringLiteral("0.3")});
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, 0);
    QVERIFY2(!r.err.contains(QLatin1String("[plugin]")), qPrintable(r.err));
    QVERIFY(r.err.contains(QLatin1String("recenter: accepted by the plugin")));
    QVERIFY(r.out.startsWith(QLatin1String("t,x,y,z,yaw,pitch,roll\n")));
}

// Without a login session (root over su, a guest, CI) there is no runtime
// folder; Qt must not be left to warn about it.
void test_probe_cli::no_runtime_folder()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no XDG runtime folder");
#else
    for (const QStringList& args : {QStringList{scripted, QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--duration"), QStringLiteral("0.3")},
                                    QStringList{scripted, QStringLiteral("--gui"), QStringLiteral("--duration"), QStringLiteral("0.3")}})
    {
        const run_result r = run_probe(args, {QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("QT_QPA_PLATFORM=offscreen")});
        QVERIFY2(r.exited, qPrintable(r.why));
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains(QLatin1String("start:  ok")), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(r.err));
    }
#endif
}

void test_probe_cli::output_closed_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("with_stderr");
    QTest::addColumn<int>("lines");
    QTest::newRow("csv | head -n 3") << QStringLiteral("csv") << false << 3;
    QTest::newRow("jsonl | head -n 1") << QStringLiteral("jsonl") << false << 1;
    QTest::newRow("text | head -n 2") << QStringLiteral("text") << false << 2;
    // The status lines share the pipe; the reader's lines hold them too.
    QTest::newRow("csv 2>&1 | head -n 8") << QStringLiteral("csv") << true << 8;
}

// The reader of the probe's output goes away, as head(1) does after its
// lines: the probe stops as if asked to, deleting the tracker, and exits 0.
void test_probe_cli::output_closed()
{
    QFETCH(QString, format);
    QFETCH(bool, with_stderr);
    QFETCH(int, lines);
    QProcess reader, p;
    p.setProcessEnvironment(script_env({}));
    if (with_stderr)
        p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputProcess(&reader);
    reader.start(line_reader, {QString::number(lines)});
    p.start(probe, {scripted, QStringLiteral("--format"), format, QStringLiteral("--rate"), QStringLiteral("100")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    const oxel_test::process_end reader_end = oxel_test::wait_for_end(reader, 60000);
    QVERIFY2(reader_end.exited, qPrintable(reader_end.why));
    QCOMPARE(reader_end.code, 0);
    const QStringList read = QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(read.size(), lines);
    if (with_stderr)
        QVERIFY2(read.join(QLatin1Char('\n')).contains(QLatin1String("start:  ok")), qPrintable(read.join(QLatin1Char('\n'))));

    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    QVERIFY2(end.exited, qPrintable(end.why + QStringLiteral(" (still running would mean it went on writing into a pipe nobody reads)")));
    QCOMPARE(end.code, 0);
    if (!with_stderr)
    {
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QLatin1String("tracker-probe: the output was closed; stopping.")), qPrintable(err));
        QVERIFY(err.contains(QLatin1String("[plugin] scripted tracker deleted")));
        QVERIFY(err.contains(QLatin1String("the tracker was deleted")));
    }
}

void test_probe_cli::stop_signal_data()
{
    QTest::addColumn<int>("signal_number");
#ifdef Q_OS_WIN
    QTest::newRow("Ctrl-C") << int(CTRL_C_EVENT);
    QTest::newRow("Ctrl-Break") << int(CTRL_BREAK_EVENT);
#else
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl-C)") << int(SIGINT);
    // The terminal closed: a stop like SIGTERM.
    QTest::newRow("SIGHUP") << int(SIGHUP);
#endif
}

#ifdef Q_OS_WIN
// What a Ctrl-Break aimed at a process group does here, asked of a helper
// with a control handler and a second thread, as the probe has; empty when
// it is delivered to the handler, as Windows does, else in words.
struct ctrl_break_answer
{
    bool refused = false; // GenerateConsoleCtrlEvent failed (wine 8)
    bool ends_main_thread = false; // the main thread ended, the handler not called (wine 10)
    QString words;
};

ctrl_break_answer ask_about_ctrl_break()
{
    ctrl_break_answer a;
    QProcess helper;
    attach_to_console(helper, nullptr, nullptr, CREATE_NEW_PROCESS_GROUP);
    helper.start(QStringLiteral(CTRL_BREAK_CHECK));
    if (!helper.waitForStarted() || !helper.waitForReadyRead(30000))
    {
        a.words = QStringLiteral("the Ctrl-Break check did not start: %1").arg(helper.errorString());
        return a;
    }
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(helper.processId())))
    {
        a.refused = true;
        a.words = QStringLiteral("GenerateConsoleCtrlEvent failed with error %1").arg(GetLastError());
        helper.kill();
        helper.waitForFinished();
        return a;
    }
    const oxel_test::process_end end = oxel_test::wait_for_end(helper, 30000);
    a.ends_main_thread = end.exited && end.code == 3;
    if (!end.exited || (end.code != 0 && end.code != 3))
        a.words = QStringLiteral("the Ctrl-Break check ended with %1").arg(end.what());
    else if (a.ends_main_thread)
        a.words = QStringLiteral("a Ctrl-Break ends the main thread without calling the control handler");
    return a;
}
#endif

void test_probe_cli::stop_signal()
{
    QFETCH(int, signal_number);
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    bool main_thread_ended = false;
#ifdef Q_OS_WIN
    if (!own_console())
        QSKIP("no console of the test's own (AllocConsole failed), so no control event can be sent");
    if (signal_number == CTRL_BREAK_EVENT)
    {
        // Asked, not assumed: wine 8 refuses to send it, wine 10 sends it
        // so that it ends the receiving process's main thread.
        const ctrl_break_answer answer = ask_about_ctrl_break();
        if (answer.refused && !wine_version().isEmpty())
            QSKIP(qPrintable(QStringLiteral("this wine (%1) cannot send Ctrl-Break to a process group: %2")
                                 .arg(wine_version(), answer.words)));
        QVERIFY2(!answer.refused && (answer.words.isEmpty() || answer.ends_main_thread), qPrintable(answer.words));
        main_thread_ended = answer.ends_main_thread;
        if (main_thread_ended)
            qInfo("this wine (%s): %s; the probe must still end", qPrintable(wine_version()), qPrintable(answer.words));
    }
    // A process group of its own, so that Ctrl-Break can be aimed at it.
    attach_to_console(p, nullptr, nullptr, CREATE_NEW_PROCESS_GROUP);
#endif
    p.start(probe, {scripted, QStringLiteral("--format"), QStringLiteral("jsonl")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    // Streaming has begun once a pose line is out; only then is a stop meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine() || p.state() == QProcess::NotRunning, 30000);
    QCOMPARE(p.state(), QProcess::Running);
#ifdef Q_OS_WIN
    // Aimed at the probe's group: wine delivers Ctrl-C no other way, and on
    // Windows, where Ctrl-C goes to the whole console, the test ignores it.
    QVERIFY2(GenerateConsoleCtrlEvent(DWORD(signal_number), DWORD(p.processId())),
             qPrintable(QStringLiteral("GenerateConsoleCtrlEvent failed with error %1").arg(GetLastError())));
#else
    QVERIFY(p.processId() > 0);
    ::kill(pid_t(p.processId()), signal_number);
#endif
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    // Text mode on Windows: CR LF.
    const QString err = QString::fromUtf8(p.readAllStandardError()).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QVERIFY2(end.exited, qPrintable(end.why + QLatin1Char('\n') + err));
    if (main_thread_ended)
    {
        // Nothing of the probe's ran on the main thread: it ends at once,
        // rather than live on in the plugin's threads with the device open.
        QCOMPARE(end.code, 130);
        QVERIFY2(err.contains(QLatin1String("tracker-probe: ending at once: the main thread was ended from outside the "
                                            "probe (as wine does for a Ctrl-Break); the tracker was not deleted.\n")),
                 qPrintable(err));
        return;
    }
    QCOMPARE(end.code, 0);
    QVERIFY2(err.contains(QLatin1String("[plugin] scripted tracker deleted")), qPrintable(err));
    QVERIFY(err.contains(QLatin1String("the tracker was deleted")));
}

// Every way a probe ends removes the private runtime folder it made where
// XDG_RUNTIME_DIR is unset: a stop, Qt giving up, a display that is not
// there, a hang-up, an end at once, a crash. Each row's probe gets an empty
// TMPDIR of its own, where the folder is made.
void test_probe_cli::runtime_folder_removed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QList<int>>("signals_sent"); // each after the probe said `cue`, the next after its answer
    QTest::addColumn<QString>("cue");
    QTest::addColumn<int>("code"); // -1: a crash
    QTest::addColumn<QString>("message");
    const QStringList csv{scripted, QStringLiteral("--format"), QStringLiteral("csv")};
    const QStringList offscreen{QStringLiteral("QT_QPA_PLATFORM=offscreen")};
    QTest::newRow("stopped by --duration") << csv + QStringList{QStringLiteral("--duration"), QStringLiteral("0.3")}
        << QStringList{} << QList<int>{} << QString() << 0 << QStringLiteral("the tracker was deleted");
    QTest::newRow("the window, closed by --duration")
        << QStringList{scripted, QStringLiteral("--gui"), QStringLiteral("--duration"), QStringLiteral("0.3")} << offscreen
        << QList<int>{} << QString() << 0 << QStringLiteral("[plugin] scripted tracker deleted");
    QTest::newRow("Qt's platform plugin missing")
        << QStringList{scripted, QStringLiteral("-platform"), QStringLiteral("nosuchplatform")} << QStringList{}
        << QList<int>{} << QString() << 1 << QStringLiteral("tracker-probe: Qt could not load its platform plugin: ");
#ifndef Q_OS_WIN
    // Qt's X plugin is there, the display is not: named, and no word about
    // installing Qt's plugins.
    if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqxcb.so")))
        QTest::newRow("a display that cannot be reached")
            << QStringList{scripted, QStringLiteral("--gui")}
            << QStringList{QStringLiteral("DISPLAY=:99"), QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("QT_QPA_PLATFORM=")}
            << QList<int>{} << QString() << 1
            << QStringLiteral("tracker-probe: the X display :99 (DISPLAY) could not be reached: run the probe on that "
                              "desktop, name another display, or leave out --gui for the live line.\n");
    QTest::newRow("SIGHUP") << csv << QStringList{} << QList<int>{SIGHUP} << QStringLiteral("start:  ok") << 0
        << QStringLiteral("the tracker was deleted");
    QTest::newRow("ended at once: a second Ctrl-C while read_pose hangs") << csv
        << QStringList{QStringLiteral("PROBE_SCRIPT_HANG=read_pose"), QStringLiteral("PROBE_SCRIPT_RELEASE=/nonexistent/never")}
        << QList<int>{SIGINT, SIGINT} << QStringLiteral("[plugin] read_pose holds") << 130
        << QStringLiteral("ending at once");
    QTest::newRow("a crash in read_pose") << csv << QStringList{QStringLiteral("PROBE_SCRIPT_CRASH=read_pose")}
        << QList<int>{} << QString() << -1 << QStringLiteral("[plugin] read_pose crashes");
    // Before the stop handlers of the session: Qt connecting to an X
    // display that takes the connection and never answers. The probe ends
    // as SIGTERM ends a program, with the folder gone.
    if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqxcb.so")))
        QTest::newRow("SIGTERM while Qt waits for a display that never answers")
            << QStringList{scripted, QStringLiteral("--gui")}
            << QStringList{QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("QT_QPA_PLATFORM=")} << QList<int>{SIGTERM}
            << QStringLiteral("@a display that never answers") << -1 << QString();
    // After them: a routine the plugin left to run when Qt's application
    // is destroyed, which holds.
    QTest::newRow("Ctrl-C after the session, in a routine the plugin left to Qt's end")
        << csv + QStringList{QStringLiteral("--duration"), QStringLiteral("0.3")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_HANG=post-routine"), QStringLiteral("PROBE_SCRIPT_RELEASE=/nonexistent/never")}
        << QList<int>{SIGINT} << QStringLiteral("[plugin] post-routine holds") << -1 << QStringLiteral("the tracker was deleted");
#endif
}

#ifndef Q_OS_WIN
// An X display on a TCP port of this machine that takes connections and
// never answers them: Qt's X platform waits for its reply for ever.
class silent_display
{
public:
    silent_display()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int n = 40; fd >= 0 && n < 100; ++n)
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(6000 + n));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 4) == 0)
            {
                display = n;
                return;
            }
        }
    }
    ~silent_display()
    {
        if (client >= 0)
            ::close(client);
        if (fd >= 0)
            ::close(fd);
    }
    bool valid() const { return display >= 0; }
    QString name() const { return QStringLiteral("127.0.0.1:%1").arg(display); }
    // True once a client has connected and sent its first bytes (the X
    // connection's setup request), which it then waits to have answered.
    bool asked()
    {
        if (client < 0)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1)
                return false;
            client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        int waiting = 0;
        return client >= 0 && ::ioctl(client, FIONREAD, &waiting) == 0 && waiting > 0;
    }

private:
    int fd = -1, client = -1, display = -1;
};
#endif

void test_probe_cli::runtime_folder_removed()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no XDG runtime folder");
#else
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QList<int>, signals_sent);
    QFETCH(QString, cue);
    QFETCH(int, code);
    QFETCH(QString, message);
    QTemporaryDir own_tmp;
    QVERIFY(own_tmp.isValid());
    silent_display display;
    const bool to_display = cue == QLatin1String("@a display that never answers");
    if (to_display)
    {
        QVERIFY2(display.valid(), "no free TCP port for a display from 6040 to 6099");
        env << QStringLiteral("DISPLAY=") + display.name();
    }
    running_probe r(args, env + QStringList{QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("TMPDIR=") + own_tmp.path()});
    if (to_display)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(display.asked() || r.p.state() == QProcess::NotRunning, qPrintable(r.err), 30000);
        QVERIFY2(r.p.state() == QProcess::Running, qPrintable(r.err));
    }
    else if (!cue.isEmpty())
        QVERIFY2(r.says(cue), qPrintable(r.err));
    for (int i = 0; i < signals_sent.size(); ++i)
    {
        r.send(signals_sent[i]);
        // The second signal only once the first has been taken.
        if (i + 1 < signals_sent.size())
            QVERIFY2(r.says(QStringLiteral("tracker-probe: stopping once")), qPrintable(r.err));
    }
    const int status = r.finish();
    QVERIFY2(status == code, qPrintable(QStringLiteral("%1; wanted %2")
                                            .arg(r.ended, code == -1 ? QStringLiteral("a crash") : QStringLiteral("exit status %1").arg(code))));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY2(!r.err.contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(r.err));
    // Qt's plugins are there; the display is not.
    if (message.contains(QLatin1String("could not be reached")))
        QVERIFY2(!r.err.contains(QLatin1String("platform plugins are installed")), qPrintable(r.err));
    const QStringList left = QDir(own_tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
#endif
}

void test_probe_cli::output_failed_data()
{
    QTest::addColumn<QString>("shell");  // how sh starts the probe: "$0" is the probe, "$OUT" the file it writes
    QTest::addColumn<QString>("file");   // "", "tmp" (a file of the test's) or "tmpfs" (on a full 4 KiB file system)
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("last_line");
    const QStringList stream{scripted, QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--rate"), QStringLiteral("1000")};
    const QString full = QStringLiteral("tracker-probe: the poses could not be written to the output: No space left on device.");
    const QString to_full = QStringLiteral("exec \"$0\" \"$@\" > /dev/full");
    QTest::newRow("/dev/full") << to_full << QString() << stream << full;
    // The first row is due at the moment --duration ends the run: the
    // stop must not hide the failure, in whichever order the two come.
    QTest::newRow("/dev/full, one row a second for a second") << to_full << QString()
        << QStringList{scripted, QStringLiteral("--quiet"), QStringLiteral("--rate"), QStringLiteral("1"), QStringLiteral("--duration"), QStringLiteral("1")}
        << full;
    // Stopped before any row: only the header was written, and lost.
    QTest::newRow("/dev/full, the header alone") << to_full << QString()
        << QStringList{scripted, QStringLiteral("--quiet"), QStringLiteral("--rate"), QStringLiteral("1"), QStringLiteral("--duration"), QStringLiteral("0.5")}
        << full;
    QTest::newRow("closed (>&-)") << QStringLiteral("exec \"$0\" \"$@\" >&-") << QString() << stream
        << QStringLiteral("tracker-probe: the poses could not be written to the output: Bad file descriptor.");
    QTest::newRow("closed (>&-), the header alone") << QStringLiteral("exec \"$0\" \"$@\" >&-") << QString()
        << QStringList{scripted, QStringLiteral("--quiet"), QStringLiteral("--rate"), QStringLiteral("2"), QStringLiteral("--duration"), QStringLiteral("0.3")}
        << QStringLiteral("tracker-probe: the poses could not be written to the output: Bad file descriptor.");
    QTest::newRow("a full file system of 4 KiB") << QStringLiteral("exec \"$0\" \"$@\" > \"$OUT\"") << QStringLiteral("tmpfs") << stream << full;
    // The shell's file size limit: a write past it fails (EFBIG) instead of
    // SIGXFSZ killing the probe in the middle of a row.
    QTest::newRow("a file size limit (ulimit -f)") << QStringLiteral("ulimit -f 8 && exec \"$0\" \"$@\" > \"$OUT\"")
        << QStringLiteral("tmp") << stream << QStringLiteral("tracker-probe: the poses could not be written to the output: File too large.");
    QTest::newRow("help into /dev/full") << to_full << QString() << QStringList{QStringLiteral("--help")}
        << QStringLiteral("tracker-probe: cannot write to the output: No space left on device.");
}

// Output that cannot be written is a failure of its own; only the reader
// going away (output_closed) is a clean stop. Exit status 6, the system's
// words on the last line, the private runtime folder removed, and in a
// file whole rows only.
void test_probe_cli::output_failed()
{
#ifdef Q_OS_WIN
    QSKIP("no /dev/full, closed descriptor, tmpfs or file size limit on Windows");
#else
    QFETCH(QString, shell);
    QFETCH(QString, file);
    QFETCH(QStringList, args);
    QFETCH(QString, last_line);
    QTemporaryDir own_tmp, mount_point;
    QVERIFY(own_tmp.isValid() && mount_point.isValid());
    QString out = own_tmp.filePath(QStringLiteral("poses.csv"));
    auto unmount = qScopeGuard([&] {
        if (file == QLatin1String("tmpfs"))
            QProcess::execute(QStringLiteral("umount"), {mount_point.path()});
    });
    if (file == QLatin1String("tmpfs"))
    {
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                        QStringLiteral("size=4k"), QStringLiteral("tmpfs"), mount_point.path()}) != 0)
        {
            unmount.dismiss();
            QSKIP("cannot mount a tmpfs here (it needs root and a kernel that allows it)");
        }
        out = mount_point.filePath(QStringLiteral("poses.csv"));
    }
    // The probe's folder for this run: the private runtime folder is made in it.
    QTemporaryDir probe_own;
    QVERIFY(probe_own.isValid());
    QProcess p;
    p.setProcessEnvironment(script_env({QStringLiteral("OUT=") + out, QStringLiteral("XDG_RUNTIME_DIR="),
                                        QStringLiteral("TMPDIR=") + probe_own.path()}));
    p.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), shell, probe} + args);
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    QVERIFY2(end.exited, qPrintable(end.why));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(end.code == 6, qPrintable(QStringLiteral("exit status %1:\n%2").arg(end.code).arg(err)));
    QVERIFY2(err.endsWith(last_line + QLatin1Char('\n')), qPrintable(err));
    QVERIFY2(!err.contains(QLatin1String("the output was closed")), qPrintable(err));
    if (args.first() == scripted)
        QVERIFY2(err.contains(QLatin1String("the tracker was deleted")), qPrintable(err));
    const QStringList left = QDir(probe_own.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    if (!file.isEmpty())
    {
        // What did fit is whole rows: a row cut short is taken back out.
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        QVERIFY(data.size() > 100);
        QVERIFY2(data.endsWith('\n'), data.right(60).constData());
        const QList<QByteArray> rows = data.trimmed().split('\n');
        QCOMPARE(rows.first(), QByteArray("t,x,y,z,yaw,pitch,roll"));
        for (const QByteArray& row : rows)
            QVERIFY2(row.count(',') == 6, row.constData());
    }
#endif
}

void test_probe_cli::stuck_call_data()
{
    QTest::addColumn<QString>("call");      // the scripted plugin's call that holds
    QTest::addColumn<QStringList>("args");  // besides the plugin and --format csv
    QTest::addColumn<bool>("wait_stuck");   // signal only once the probe says the call is stuck
    QTest::addColumn<QList<int>>("signals_sent");
    QTest::addColumn<bool>("release");      // let the call return after the signals
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
#ifndef Q_OS_WIN
    QTest::newRow("read_pose, a second Ctrl-C") << QStringLiteral("read_pose") << QStringList{} << false
        << QList<int>{SIGINT, SIGINT} << false << 130
        << QStringLiteral("tracker-probe: ending at once at a second stop (Ctrl-C): the plugin's read_pose did not "
                          "return; the tracker was not deleted.\n");
    QTest::newRow("start_tracker, a second Ctrl-C") << QStringLiteral("start_tracker") << QStringList{} << false
        << QList<int>{SIGINT, SIGINT} << false << 130
        << QStringLiteral("the plugin's start_tracker did not return");
    QTest::newRow("recenter, SIGTERM once it is stuck") << QStringLiteral("recenter")
        << QStringList{QStringLiteral("--recenter-after"), QStringLiteral("0")} << true << QList<int>{SIGTERM} << false << 143
        << QStringLiteral("tracker-probe: ending at once at SIGTERM: the plugin's recenter did not return; the tracker "
                          "was not deleted.\n");
    QTest::newRow("the destructor, SIGHUP once it is stuck") << QStringLiteral("destructor")
        << QStringList{QStringLiteral("--duration"), QStringLiteral("0.1")} << true << QList<int>{SIGHUP} << false << 129
        << QStringLiteral("ending at once at SIGHUP: the plugin's tracker destructor did not return");
    QTest::newRow("read_pose, one Ctrl-C, then it returns: a clean stop") << QStringLiteral("read_pose") << QStringList{}
        << false << QList<int>{SIGINT} << true << 0 << QStringLiteral("[plugin] scripted tracker deleted");
    QTest::newRow("read_pose, SIGTERM once it is stuck, in the window") << QStringLiteral("read_pose")
        << QStringList{QStringLiteral("--gui")} << true << QList<int>{SIGTERM} << false << 143
        << QStringLiteral("ending at once at SIGTERM: the plugin's read_pose did not return");
    // The library's initialiser runs while it is loaded: the plugin's code
    // as much as any call is.
    QTest::newRow("the library's loading, SIGTERM once it is stuck") << QStringLiteral("load") << QStringList{} << true
        << QList<int>{SIGTERM} << false << 143
        << QStringLiteral("tracker-probe: ending at once at SIGTERM: the plugin's library loading did not return; the "
                          "tracker was not deleted.\n");
#else
    // Ctrl-C is a console control event, handled on a thread Windows starts.
    QTest::newRow("read_pose, a second Ctrl-C") << QStringLiteral("read_pose") << QStringList{} << false
        << QList<int>{SIGINT, SIGINT} << false << 130
        << QStringLiteral("tracker-probe: ending at once at a second stop (Ctrl-C): the plugin's read_pose did not "
                          "return; the tracker was not deleted.\n");
    QTest::newRow("read_pose, one Ctrl-C, then it returns: a clean stop") << QStringLiteral("read_pose") << QStringList{}
        << false << QList<int>{SIGINT} << true << 0 << QStringLiteral("[plugin] scripted tracker deleted");
#endif
}

// A plugin call that does not return on the main thread: the stop that the
// event loop would carry out never comes, so the signal's handler ends the
// probe itself, naming the call, when asked twice or, for SIGTERM and
// SIGHUP, once the call has not returned for a while. The call holds until
// the test releases it, or for ever.
void test_probe_cli::stuck_call()
{
    QFETCH(QString, call);
    QFETCH(QStringList, args);
    QFETCH(bool, wait_stuck);
    QFETCH(QList<int>, signals_sent);
    QFETCH(bool, release);
    QFETCH(int, code);
    QFETCH(QString, message);
    QTemporaryDir held;
    QVERIFY(held.isValid());
    const QString release_file = held.filePath(QStringLiteral("release"));
    QStringList full_args{scripted};
    if (!args.contains(QLatin1String("--gui")))
        full_args << QStringLiteral("--format") << QStringLiteral("csv");
    std::function<void(QProcess&)> prepare;
#ifdef Q_OS_WIN
    if (!own_console())
        QSKIP("no console of the test's own (AllocConsole failed), so no control event can be sent");
    // A process group of its own, so that Ctrl-C can be aimed at it.
    prepare = [](QProcess& p) { attach_to_console(p, nullptr, nullptr, CREATE_NEW_PROCESS_GROUP); };
#endif
    running_probe r(full_args + args,
                    {QStringLiteral("PROBE_SCRIPT_HANG=") + call, QStringLiteral("PROBE_SCRIPT_RELEASE=") + release_file,
                     QStringLiteral("QT_QPA_PLATFORM=offscreen")},
                    false, prepare);
    QVERIFY2(r.says(QStringLiteral("[plugin] %1 holds").arg(call)), qPrintable(r.err));
    if (wait_stuck)
        QVERIFY2(r.says(QLatin1String("has not returned after 2 s.")), qPrintable(r.err));
    if (call == QLatin1String("load"))
        QVERIFY2(r.err.contains(QLatin1String("tracker-probe: the plugin's library loading has not returned after 2 s.")),
                 qPrintable(r.err));
    for (int i = 0; i < signals_sent.size(); ++i)
    {
        r.send(signals_sent[i]);
        if (i + 1 == signals_sent.size() && !release)
            break;
        // Taken, and the probe still runs.
        QVERIFY2(r.says(QStringLiteral("tracker-probe: stopping once the plugin's")), qPrintable(r.err));
        r.err.replace(QLatin1String("tracker-probe: stopping once"), QLatin1String("(seen) stopping once"));
    }
    if (release)
    {
        QFile f(release_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const int status = r.finish();
    QVERIFY2(status == code, qPrintable(QStringLiteral("%1; wanted %2")
                                            .arg(r.ended, code == -1 ? QStringLiteral("a crash") : QStringLiteral("exit status %1").arg(code))));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QCOMPARE(r.err.contains(QLatin1String("the tracker was deleted")), code == 0);
}

void test_probe_cli::crash_restores_the_terminal_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QByteArray>("keys"); // typed on the terminal once the probe reads keys
    QTest::addColumn<int>("status");      // as the shell reports it
    QTest::addColumn<QString>("message");
#ifndef Q_OS_WIN
    const struct
    {
        const char* name;
        int number;
    } crashes[] = {{"SEGV", 11}, {"BUS", 7}, {"FPE", 8}, {"ILL", 4}, {"ABRT", 6}};
    for (const auto& c : crashes)
        QTest::newRow(qPrintable(QStringLiteral("SIG%1").arg(QLatin1String(c.name))))
            << QStringList{QStringLiteral("PROBE_SCRIPT_CRASH=read_pose"), QStringLiteral("PROBE_SCRIPT_SIGNAL=") + QLatin1String(c.name)}
            << QByteArray() << 128 + c.number
            << QStringLiteral("tracker-probe: SIG%1 in the plugin's read_pose.\n").arg(QLatin1String(c.name));
    // The handler needs a stack of its own: the overflow leaves none.
    QTest::newRow("a stack overflow") << QStringList{QStringLiteral("PROBE_SCRIPT_CRASH=read_pose"), QStringLiteral("PROBE_SCRIPT_SIGNAL=STACK")}
        << QByteArray() << 128 + 11 << QStringLiteral("tracker-probe: SIGSEGV in the plugin's read_pose.\n");
    // Not the main thread's call: a thread of the plugin's own crashed
    // while the main thread waited in read_pose.
    QTest::newRow("SIGSEGV on a thread of the plugin's own")
        << QStringList{QStringLiteral("PROBE_SCRIPT_CRASH=read_pose"), QStringLiteral("PROBE_SCRIPT_CRASH_THREAD=own")}
        << QByteArray() << 128 + 11
        << QStringLiteral("tracker-probe: SIGSEGV on another thread of the process (scripted-crash), while the main "
                          "thread was in the plugin's read_pose.\n");
    // Ctrl-\ asks for a core, as a crash gives one: modes and folder back
    // first, then SIGQUIT (3) again.
    QTest::newRow("Ctrl-\\ (SIGQUIT)") << QStringList{} << QByteArray("\x1c") << 128 + 3
        << QStringLiteral("tracker-probe: ending at once at Ctrl-\\ (SIGQUIT)");
#endif
}

// A plugin that crashes, or Ctrl-\, while the probe has the terminal
// without echo and line editing: the modes come back, the private runtime
// folder goes, and the caller still sees the signal. The shell is sh, which
// repairs nothing; it traps SIGQUIT, which reaches it too, to report.
void test_probe_cli::crash_restores_the_terminal()
{
#ifdef Q_OS_WIN
    QSKIP("a Windows console's modes end with the process that set them");
#else
    QFETCH(QStringList, env);
    QFETCH(QByteArray, keys);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir own_tmp;
    QVERIFY(own_tmp.isValid());
    QProcess p;
    if (!start_on_terminal(p, QStringLiteral("ulimit -c 0; trap 'echo sh: quit' QUIT; before=$(stty -g)"),
                           QStringLiteral("status=$?; if [ \"$(stty -g)\" = \"$before\" ]; then echo 'modes: as before'; "
                                          "else echo 'modes: changed'; fi; echo \"status: $status\""),
                           env + QStringList{QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("TMPDIR=") + own_tmp.path()}))
        QSKIP(no_terminal);
    QString out;
    if (!keys.isEmpty())
    {
        QTRY_VERIFY2_WITH_TIMEOUT((out += QString::fromUtf8(p.readAll()), out.contains(QLatin1String("Press c to recenter"))),
                                  qPrintable(out), 30000);
        p.write(keys);
    }
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    QVERIFY2(end.exited, qPrintable(end.why));
    out += QString::fromUtf8(p.readAll());
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QVERIFY2(out.contains(message), qPrintable(out));
    QVERIFY2(out.contains(QLatin1String("modes: as before")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("status: %1").arg(status)), qPrintable(out));
    QVERIFY2(left_in(own_tmp.path()).isEmpty(), qPrintable(left_in(own_tmp.path()).join(QLatin1Char(' '))));
#endif
}

// With stderr a pipe that nobody drains (`2>&1 | sleep 60`), the probe
// blocks on its next message; a second SIGTERM must still end it at once,
// its handler giving up on a message that cannot be written.
void test_probe_cli::second_stop_with_stderr_full()
{
#ifdef Q_OS_WIN
    QSKIP("no signals on Windows");
#else
    QTemporaryDir fifo_dir, own_tmp;
    QVERIFY(fifo_dir.isValid() && own_tmp.isValid());
    const QByteArray fifo = QFile::encodeName(fifo_dir.filePath(QStringLiteral("full")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    // Held open for reading, never read; filled to the last byte first.
    const int held = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(held >= 0);
    auto close_held = qScopeGuard([&] { ::close(held); });
    while (::write(held, "x", 1) == 1)
    {
    }
    QCOMPARE(errno, EAGAIN);
    QProcess p;
    p.setProcessEnvironment(script_env({QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("TMPDIR=") + own_tmp.path()}));
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QString::fromLocal8Bit(fifo));
    p.start(probe, {scripted, QStringLiteral("--format"), QStringLiteral("csv")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    // The plugin is loaded (so the session has begun) and the main thread
    // waits in write(2, ...): the kernel's account of both.
    auto blocked_on_stderr = [&] {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(p.processId()));
        QFile call(QStringLiteral("/proc/%1/syscall").arg(p.processId()));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libprobe-scripted-plugin") &&
               call.open(QIODevice::ReadOnly) && call.readAll().startsWith("1 0x2 ");
    };
    QTRY_VERIFY_WITH_TIMEOUT(blocked_on_stderr() || p.state() == QProcess::NotRunning, 30000);
    QCOMPARE(p.state(), QProcess::Running);
    // The second only once the first has been taken (and never to pid 0,
    // the test's own group, should the probe have ended meanwhile).
    const pid_t pid = pid_t(p.processId());
    QVERIFY(pid > 0);
    ::kill(pid, SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!signal_pending(pid, SIGTERM), 30000);
    ::kill(pid, SIGTERM);
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    QCOMPARE(end.code, 143);
    QVERIFY2(left_in(own_tmp.path()).isEmpty(), qPrintable(left_in(own_tmp.path()).join(QLatin1Char(' '))));
#endif
}

void test_probe_cli::ignored_at_start_data()
{
    QTest::addColumn<QString>("shell");           // what the caller did before starting the probe
    QTest::addColumn<QList<int>>("signals_sent"); // while read_pose has not returned for 2 s
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
#ifndef Q_OS_WIN
    // As nohup starts it: SIGHUP passes it by; SIGTERM still ends it.
    QTest::newRow("SIGHUP ignored (nohup)") << QStringLiteral("trap '' HUP") << QList<int>{SIGHUP, SIGTERM} << 143
        << QStringLiteral("tracker-probe: ending at once at SIGTERM: the plugin's read_pose did not return");
    // As a script's `tracker-probe &` starts it: Ctrl-C and Ctrl-\ are for
    // the script's foreground.
    QTest::newRow("SIGINT ignored (a script's &)") << QStringLiteral("trap '' INT") << QList<int>{SIGINT, SIGTERM} << 143
        << QStringLiteral("tracker-probe: ending at once at SIGTERM: the plugin's read_pose did not return");
    QTest::newRow("SIGQUIT ignored (a script's &)") << QStringLiteral("trap '' QUIT") << QList<int>{SIGQUIT, SIGTERM} << 143
        << QStringLiteral("tracker-probe: ending at once at SIGTERM: the plugin's read_pose did not return");
    QTest::newRow("SIGTERM ignored") << QStringLiteral("trap '' TERM") << QList<int>{SIGTERM, SIGHUP} << 129
        << QStringLiteral("tracker-probe: ending at once at SIGHUP: the plugin's read_pose did not return");
#endif
}

// A signal that was ignored when the probe started stays ignored, as the
// caller meant: the probe, stuck in a call where a stop signal would end
// it at once, passes it by and is ended by the next.
void test_probe_cli::ignored_at_start()
{
#ifdef Q_OS_WIN
    QSKIP("no signals on Windows");
#else
    QFETCH(QString, shell);
    QFETCH(QList<int>, signals_sent);
    QFETCH(int, code);
    QFETCH(QString, message);
    running_probe r({scripted, QStringLiteral("--format"), QStringLiteral("csv")},
                    {QStringLiteral("PROBE_SCRIPT_HANG=read_pose"), QStringLiteral("PROBE_SCRIPT_RELEASE=/nonexistent/never")},
                    false, {}, shell);
    QVERIFY2(r.says(QStringLiteral("has not returned after 2 s.")), qPrintable(r.err));
    // Sent together: the lower number is taken first.
    for (const int s : signals_sent)
        r.send(s);
    const int status = r.finish();
    QVERIFY2(status == code, qPrintable(QStringLiteral("%1; wanted exit status %2\n%3").arg(r.ended).arg(code).arg(r.err)));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY2(!r.err.contains(QLatin1String("stopping once")), qPrintable(r.err));
#endif
}

// stdout a pipe left non-blocking by whoever made it, read slowly: the
// probe waits until it takes more, losing nothing, rather than take EAGAIN
// for a failure.
void test_probe_cli::slow_reader_of_a_nonblocking_output()
{
#ifdef Q_OS_WIN
    QSKIP("no O_NONBLOCK on Windows");
#else
    int fds[2] = {-1, -1};
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    auto close_fds = qScopeGuard([&] {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    });
    // One page: full at once.
    QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 4096);
    // (Rows are some 60 bytes; the test's threshold for full is 128 short.)
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    QVERIFY(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK) == 0);
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    const int out = fds[1];
    p.setChildProcessModifier([out] { ::dup2(out, STDOUT_FILENO); });
    p.start(probe, {scripted, QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--rate"), QStringLiteral("1000")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    ::close(fds[1]);
    fds[1] = -1;
    // Only when the pipe is full (less room than a row): every write the
    // probe tries in between finds no room. Then all of it, so that the
    // page is free again. Three times, then the probe is stopped and the
    // rest read to the end.
    QVERIFY(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);
    QByteArray data;
    char buf[4096];
    auto drain = [&] {
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
            data.append(buf, n);
    };
    for (int fills = 0; fills < 3; ++fills)
    {
        int queued = 0;
        QTRY_VERIFY2_WITH_TIMEOUT((::ioctl(fds[0], FIONREAD, &queued), queued >= size - 128) || p.state() == QProcess::NotRunning,
                                  qPrintable(QStringLiteral("%1 bytes queued, %2 read:\n%3").arg(queued).arg(data.size()).arg(QString::fromUtf8(p.readAllStandardError()))),
                                  30000);
        QVERIFY2(p.state() == QProcess::Running, qPrintable(QString::fromUtf8(p.readAllStandardError())));
        drain();
    }
    const pid_t pid = pid_t(p.processId());
    QVERIFY(pid > 0);
    ::kill(pid, SIGTERM);
    // The rest, to the end of file: the probe may be waiting to write it.
    QTRY_VERIFY_WITH_TIMEOUT((drain(), p.state() == QProcess::NotRunning), 30000);
    drain();
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(end.code == 0, qPrintable(QStringLiteral("exit status %1\n%2").arg(end.code).arg(err)));
    QVERIFY2(data.endsWith('\n'), data.right(60).constData());
    const QList<QByteArray> rows = data.trimmed().split('\n');
    QCOMPARE(rows.first(), QByteArray("t,x,y,z,yaw,pitch,roll"));
    double last_t = -1;
    for (const QByteArray& row : rows.mid(1))
    {
        const QList<QByteArray> fields = row.split(',');
        QVERIFY2(fields.size() == 7 && fields[1] == "1.5", row.constData());
        QVERIFY2(fields[0].toDouble() >= last_t, row.constData());
        last_t = fields[0].toDouble();
    }
#endif
}

void test_probe_cli::terminal_goes_away_data()
{
    QTest::addColumn<bool>("live"); // the pose on the terminal too, else to a file
    QTest::newRow("the pose to a file, keys from the terminal") << false;
    QTest::newRow("the live line") << true;
}

// The terminal goes away and its session leader, a shell that traps
// SIGHUP and waits for its command, passes no SIGHUP on: the key reader's
// end of file (or EIO) is the stop, and the tracker is deleted.
void test_probe_cli::terminal_goes_away()
{
#ifdef Q_OS_WIN
    QSKIP("a Windows console that closes sends its control event");
#else
    QFETCH(bool, live);
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP(no_terminal);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString poses = live ? QString() : QStringLiteral(" > \"$1/poses.csv\"");
    QFile run(work.filePath(QStringLiteral("run.sh")));
    QVERIFY(run.open(QIODevice::WriteOnly));
    run.write(QStringLiteral("trap 'echo sh: hang-up' HUP\n"
                             "sh -c 'echo $$ > \"$1/pid\"; exec \"$2\" \"$3\"%1 2> \"$1/err\"' sh \"$1\" \"$2\" \"$3\"\n"
                             "echo \"status: $?\" > \"$1/status\"\n")
                  .arg(poses)
                  .toUtf8());
    run.close();
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    // exec: the shell that traps SIGHUP must be the session leader itself.
    // script(1) runs the command through $SHELL -c, and a shell that forks
    // for it (dash, where SHELL is unset) dies of the hang-up, and the
    // kernel then sends the whole job a SIGHUP: the passed-on hang-up this
    // case is without.
    p.start(script, {QStringLiteral("-qfec"),
                     QStringLiteral("exec sh '%1' '%2' '%3' '%4'").arg(run.fileName(), work.path(), probe, scripted),
                     QStringLiteral("/dev/null")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    auto read_file = [&](const char* name) {
        QFile f(work.filePath(QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    qint64 pid = 0;
    auto kill_probe = qScopeGuard([&] {
        if (pid > 0 && read_file("status").isEmpty())
            ::kill(pid_t(pid), SIGKILL);
    });
    QTRY_VERIFY2_WITH_TIMEOUT(read_file("err").contains(QLatin1String("start:  ok")), qPrintable(read_file("err")), 30000);
    pid = read_file("pid").trimmed().toLongLong();
    QVERIFY(pid > 0);
    // script(1) gone: the terminal's master side closes, a hang-up.
    p.kill();
    p.waitForFinished();
    QTRY_VERIFY2_WITH_TIMEOUT(!read_file("status").isEmpty(), qPrintable(read_file("err")), 30000);
    const QString err = read_file("err");
    QCOMPARE(read_file("status"), QStringLiteral("status: 0\n"));
    QVERIFY2(err.contains(QLatin1String("[plugin] scripted tracker deleted")), qPrintable(err));
    QVERIFY2(err.contains(live ? QLatin1String("tracker-probe: the output was closed; stopping.")
                               : QLatin1String("tracker-probe: the terminal went away; stopping.")) ||
                 err.contains(QLatin1String("tracker-probe: the terminal went away; stopping.")),
             qPrintable(err));
#endif
}

void test_probe_cli::job_control_data()
{
    QTest::addColumn<QString>("resume"); // fg or bg, after Ctrl-Z
    QTest::newRow("Ctrl-Z, then fg: keys work again at once") << QStringLiteral("fg");
    QTest::newRow("Ctrl-Z, then bg: it runs on and ends") << QStringLiteral("bg");
}

// Job control in an interactive bash on a pseudo-terminal, as a user has
// it: Ctrl-Z gives the shell its modes back; after fg the probe takes
// single keys again without Enter and redraws its line; after bg it reads
// no keys, sets no modes (which would stop it with SIGTTOU) and still ends
// cleanly when told to.
void test_probe_cli::job_control()
{
#ifdef Q_OS_WIN
    QSKIP("no job control on Windows");
#else
    QFETCH(QString, resume);
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (script.isEmpty() || bash.isEmpty())
        QSKIP("script(1) or bash is not installed, so there is no interactive shell on a terminal to test with");
    QProcess p;
    QProcessEnvironment env = script_env({});
    env.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    env.insert(QStringLiteral("PROBE"), probe);
    env.insert(QStringLiteral("PLUGIN"), scripted);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // script(1) runs its command through a shell that drops PS1: set here.
    p.start(script, {QStringLiteral("-qfec"), QStringLiteral("PS1='prompt$ ' exec '%1' --norc --noprofile -i").arg(bash),
                     QStringLiteral("/dev/null")});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    auto kill_all = qScopeGuard([&] {
        p.kill();
        p.waitForFinished();
    });
    QString out;
    qsizetype from = 0; // where the next wait starts looking
    auto seen = [&](const QString& text) {
        out += QString::fromUtf8(p.readAll());
        const qsizetype at = out.indexOf(text, from);
        if (at < 0)
            return false;
        from = at + text.size();
        return true;
    };
    auto wait_for = [&](const QString& text) {
        QElapsedTimer clock;
        clock.start();
        while (!seen(text))
        {
            if (clock.elapsed() > 30000 || p.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        return true;
    };
    QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
    p.write("stty cols 120; before=$(stty -g)\n");
    QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
    p.write("\"$PROBE\" \"$PLUGIN\"\n");
    QVERIFY2(wait_for(QStringLiteral("Press c to recenter, q or Ctrl-C to stop.")), qPrintable(out));
    QVERIFY2(wait_for(QStringLiteral("x   +1.50")), qPrintable(out));
    p.write("\x1a"); // Ctrl-Z
    QVERIFY2(wait_for(QStringLiteral("Stopped")), qPrintable(out));
    QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
    // The shell's own modes while the probe is stopped.
    p.write("[ \"$(stty -g)\" = \"$before\" ] && echo 'modes while stopped: the shell''s'\n");
    QVERIFY2(wait_for(QStringLiteral("modes while stopped: the shells")), qPrintable(out));
    QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
    if (resume == QLatin1String("fg"))
    {
        p.write("fg\n");
        // Drawn again below the shell's lines.
        QVERIFY2(wait_for(QStringLiteral("\rx   +1.50")), qPrintable(out));
        // One key, no Enter: read at once only in the probe's raw modes.
        p.write("c");
        QVERIFY2(wait_for(QStringLiteral("recenter: accepted by the plugin")), qPrintable(out));
        p.write("q");
        QVERIFY2(wait_for(QStringLiteral("the tracker was deleted.")), qPrintable(out));
        QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
        p.write("echo \"fg status: $?\"\n");
        QVERIFY2(wait_for(QStringLiteral("fg status: 0")), qPrintable(out));
    }
    else
    {
        p.write("bg\n");
        QVERIFY2(wait_for(QStringLiteral("prompt$ ")), qPrintable(out));
        // A line typed to the shell meanwhile: the probe must not take it
        // (reading would stop it with SIGTTIN), and at its end it must not
        // set the modes (SIGTTOU).
        p.write("kill -TERM %1; wait %1; echo \"bg status: $?\"\n");
        QVERIFY2(wait_for(QStringLiteral("bg status: 0")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("[plugin] scripted tracker deleted")), qPrintable(out));
        QVERIFY2(out.indexOf(QLatin1String("Stopped"), from) < 0, qPrintable(out));
    }
    p.write("[ \"$(stty -g)\" = \"$before\" ] && echo 'modes at the end: the shell''s'\n");
    QVERIFY2(wait_for(QStringLiteral("modes at the end: the shells")), qPrintable(out));
    p.write("exit\n");
    QVERIFY(p.waitForFinished(30000));
    kill_all.dismiss();
#endif
}

void test_probe_cli::default_plugin_missing_data()
{
    QTest::addColumn<bool>("build_folder");
    QTest::newRow("an installed probe") << false;
    QTest::newRow("a probe in a build folder") << true;
}

// The probe, copied where no plugin is, says every place it looked, and
// gives build advice only in a build folder.
void test_probe_cli::default_plugin_missing()
{
#ifdef Q_OS_WIN
    QSKIP("a copy of the probe would need the DLLs beside it");
#else
    QFETCH(bool, build_folder);
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    QVERIFY(QDir().mkpath(prefix.filePath(QStringLiteral(INSTALL_BIN_DIR))));
    const QString copy = prefix.filePath(QStringLiteral(INSTALL_BIN_DIR "/tracker-probe"));
    QVERIFY(QFile::copy(probe, copy));
    if (build_folder)
    {
        QFile cache(prefix.filePath(QStringLiteral("CMakeCache.txt")));
        QVERIFY(cache.open(QIODevice::WriteOnly));
    }
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    p.start(copy, {QStringLiteral("--duration"), QStringLiteral("1")});
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    QVERIFY2(end.exited, qPrintable(end.why));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(end.code, 3);
    const QString beside = prefix.filePath(QStringLiteral(INSTALL_BIN_DIR "/" PLUGIN_FILE_NAME));
    const QString installed = prefix.filePath(QStringLiteral(PLUGIN_INSTALL_DIR "/" PLUGIN_FILE_NAME));
    QVERIFY2(err.contains(QStringLiteral("tracker-probe: no Oxel plugin: it is in none of the places the probe looks in (%1, %2).")
                              .arg(beside, installed)),
             qPrintable(err));
    const QString build_advice = QStringLiteral("This probe runs from the build folder %1: build the plugin there (cmake --build %1)")
                                     .arg(prefix.path());
    QCOMPARE(err.contains(build_advice), build_folder);
    QCOMPARE(err.contains(QLatin1String("Install the package that brought tracker-probe again")), !build_folder);
    QVERIFY2(!err.contains(QLatin1String("build.sh")), qPrintable(err));
#endif
}

// A plugin path that is not valid UTF-8 cannot be a QString, so it cannot be
// loaded by name: said plainly, not as a file that does not exist.
void test_probe_cli::unrepresentable_file_name()
{
#ifdef Q_OS_WIN
    QSKIP("Windows passes arguments as UTF-16, which holds every file name");
#else
    const QByteArray bad = QFile::encodeName(dir.path()) + "/bad\xff\xfe.so";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    auto remove = qScopeGuard([&] { ::unlink(bad.constData()); });
    QProcess p;
    p.setProcessEnvironment(script_env({QStringLiteral("LC_ALL=C.UTF-8")}));
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$1/$(printf 'bad\\377\\376.so')\""),
                                        probe, dir.path()});
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 60000);
    QVERIFY2(end.exited, qPrintable(end.why));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(end.code, 3);
    QVERIFY2(err.contains(QStringLiteral("tracker-probe: the plugin's file name %1/bad\\xFF\\xFE.so is not valid UTF-8")
                              .arg(dir.path())),
             qPrintable(err));
    QVERIFY2(!err.contains(QLatin1String("does not exist")), qPrintable(err));
#endif
}

void test_probe_cli::odd_values_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("jsonl") << QStringLiteral("jsonl");
    QTest::newRow("text") << QStringLiteral("text");
}

// A foreign plugin's NaN, infinities and huge values: JSON lines stay JSON,
// the text line keeps its width, and a NaN that stays NaN is no update.
void test_probe_cli::odd_values()
{
    QFETCH(QString, format);
    running_probe r({scripted, QStringLiteral("--format"), format, QStringLiteral("--rate"), QStringLiteral("20")},
                    {QStringLiteral("PROBE_SCRIPT_POSE=nan,inf,-inf,1e308,-1e308,0")}, true);
    if (format == QLatin1String("jsonl"))
    {
        QVERIFY2(r.prints(QRegularExpression(QStringLiteral("^\\{\"t\":"))), qPrintable(r.err));
        QVERIFY2(r.matched.endsWith(QLatin1String(",\"x\":null,\"y\":null,\"z\":null,\"yaw\":1e+308,\"pitch\":-1e+308,\"roll\":0}")),
                 qPrintable(r.matched));
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(r.matched.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(o.value(QLatin1String("x")).isNull() && o.value(QLatin1String("y")).isNull() && o.value(QLatin1String("z")).isNull());
        QCOMPARE(o.value(QLatin1String("yaw")).toDouble(), 1e308);
        return;
    }
    // Once the rate is known (after a second of polling), it is 0.
    QVERIFY2(r.prints(QRegularExpression(QStringLiteral("[0-9]+ updates/s$"))), qPrintable(r.out.right(400) + r.err));
    QCOMPARE(r.matched, QStringLiteral(u"x     nan  y    +inf  z    -inf units   yaw +1e+308°  pitch -1e+308°  roll   +0.00°     0 updates/s"));
}

void test_probe_cli::limits_at_their_bounds_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--rate 1000") << QStringList{QStringLiteral("--rate"), QStringLiteral("1000")};
    QTest::newRow("--duration 1000000") << QStringList{QStringLiteral("--duration"), QStringLiteral("1000000")};
    QTest::newRow("--recenter-after 1000000") << QStringList{QStringLiteral("--recenter-after"), QStringLiteral("1000000")};
}

// The documented bounds are accepted (errors() refuses one step past them):
// the probe streams, with t in milliseconds even at 1000 samples a second.
void test_probe_cli::limits_at_their_bounds()
{
    QFETCH(QStringList, args);
    running_probe r(QStringList{scripted, QStringLiteral("--format"), QStringLiteral("csv")} + args, {}, true);
    const QRegularExpression row(QStringLiteral("^[0-9]+\\.[0-9]{3},1\\.5,-2\\.25,"));
    QVERIFY2(r.prints(QRegularExpression(QStringLiteral("^0\\.[0-9]{3},1\\.5,"))), qPrintable(r.err));
    // Twenty rows more, every one with three decimals.
    QVERIFY2(r.wait_rows(22), qPrintable(r.err));
    const QStringList rows = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1, 20);
    for (const QString& line : rows)
        QVERIFY2(row.match(line).hasMatch(), qPrintable(line));
    QVERIFY2(!r.err.contains(QLatin1String("Try 'tracker-probe --help'")), qPrintable(r.err));
}

#ifdef Q_OS_WIN
// On a console: the live line redrawn in place, c recentres, q stops. The
// console is the test's own; the probe's stdin and stdout are its input and
// screen, its stderr a pipe.
void test_probe_cli::terminal_keys()
{
    if (!own_console())
        QSKIP("no console of the test's own (AllocConsole failed) to be the probe's terminal");
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr);
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherited, OPEN_EXISTING, 0, nullptr);
    QVERIFY(input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE);
    auto close_handles = qScopeGuard([&] {
        CloseHandle(input);
        CloseHandle(output);
    });
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    attach_to_console(p, input, output);
    p.start(probe, {scripted});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    QString err;
    auto seen = [&](const char* text) {
        err += QString::fromUtf8(p.readAllStandardError());
        return err.contains(QLatin1String(text));
    };
    auto live_rows = [&] {
        QStringList rows = console_rows(output);
        rows.removeIf([](const QString& row) { return !row.startsWith(QLatin1String("x   +1.50  y   -2.25")); });
        return rows;
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen("Press c to recenter, q or Ctrl-C to stop."), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!live_rows().isEmpty(), 30000);
    press(input, L'c');
    QTRY_VERIFY_WITH_TIMEOUT(seen("recenter: accepted by the plugin"), 30000);
    // The rate is known after a second: the line has been redrawn by then.
    QTRY_VERIFY_WITH_TIMEOUT(live_rows().join(QString()).contains(QLatin1String(" updates/s")), 30000);
    press(input, L'q');
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    err += QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(end.code, 0);
    // Redrawn in place: one row of the screen, however often it was drawn.
    QCOMPARE(live_rows().size(), 1);
    QVERIFY2(err.contains(QLatin1String("[plugin] scripted tracker deleted")), qPrintable(err));
}
#else
// On a terminal: the live line redrawn in place, c recentres, q stops. The
// terminal is a pseudo-terminal from script(1).
void test_probe_cli::terminal_keys()
{
    QProcess p;
    if (!start_on_terminal(p))
        QSKIP(no_terminal);
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    QString out;
    auto seen = [&](const char* text) {
        out += QString::fromUtf8(p.readAll());
        return out.contains(QLatin1String(text));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(seen("Press c to recenter, q or Ctrl-C to stop."), qPrintable(out), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(seen("updates/s\x1b[K"), 30000);
    p.write("c");
    QTRY_VERIFY_WITH_TIMEOUT(seen("recenter: accepted by the plugin"), 30000);
    p.write("q");
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    out += QString::fromUtf8(p.readAll());
    QCOMPARE(end.code, 0);
    // Redrawn in place: a carriage return, no line feed, before the next draw.
    QVERIFY2(out.contains(QLatin1String("\rx   +1.50  y   -2.25")), qPrintable(out));
    QVERIFY(out.contains(QLatin1String("[plugin] scripted tracker deleted")));
}
#endif

void test_probe_cli::window_mode_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("recenters");
    const QString offscreen = QStringLiteral("QT_QPA_PLATFORM=offscreen");
    QTest::newRow("started, recentred, closed by --duration") << QStringList{offscreen} << 0 << QStringLiteral("start:  ok") << 1;
    QTest::newRow("start failed: the window shows it, the exit status too")
        << QStringList{offscreen, QStringLiteral("PROBE_SCRIPT_START_ERROR=Scripted tracker unplugged.")} << 1
        << QStringLiteral("start:  failed: Scripted tracker unplugged.") << 0;
#ifdef Q_OS_WIN
    // The desktop's own platform: nothing like DISPLAY is asked for.
    QTest::newRow("Windows desktop, no DISPLAY")
        << QStringList{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("QT_QPA_PLATFORM=")} << 0
        << QStringLiteral("start:  ok") << 1;
#endif
}

void test_probe_cli::window_mode()
{
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, recenters);
    const run_result r = run_probe({scripted, QStringLiteral("--gui"), QStringLiteral("--recenter-after"), QStringLiteral("0.1"),
                                    QStringLiteral("--duration"), QStringLiteral("0.8")},
                                   env);
    QVERIFY2(r.exited, qPrintable(r.why));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QCOMPARE(int(r.err.count(QLatin1String("[plugin] recenter requested"))), recenters);
    QVERIFY(r.err.contains(QLatin1String("[plugin] scripted tracker deleted")));
}

#ifdef Q_OS_WIN
// The live line on a console narrower than it, then wider, then narrow
// again: whole fields only, the rate kept, and one row however the width
// changed.
void test_probe_cli::narrow_console()
{
    if (!own_console())
        QSKIP("no console of the test's own (AllocConsole failed) to be the probe's terminal");
    console_handles console;
    QVERIFY(console.valid());
    auto wide_again = qScopeGuard([&] { set_console_width(console.output, 200); });
    if (!set_console_width(console.output, 60))
        QSKIP("the console's width cannot be set here");
    clear_console(console.output);
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    attach_to_console(p, console.input, console.output);
    p.start(probe, {scripted});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    auto kill_probe = qScopeGuard([&] {
        p.kill();
        p.waitForFinished();
    });
    auto live_rows = [&] {
        QStringList rows = console_rows(console.output);
        rows.removeIf([](const QString& row) { return !row.contains(QLatin1String("+1.50")); });
        return rows;
    };
    // 60 columns hold x, y, z and yaw with the rate; pitch and roll go whole.
    const QString narrow = QStringLiteral(u"x   +1.50 y   -2.25 z   +0.13 yaw +180.00°");
    // One snapshot of the screen a try, so that a row caught between two
    // draws is looked at whole; up to half a minute of tries.
    QString last_screen;
    auto settles_to = [&](auto&& wanted) {
        for (int tries = 0; tries < 600; ++tries)
        {
            const QStringList rows = live_rows();
            last_screen = console_rows(console.output).join(QLatin1Char('\n')).trimmed();
            if (rows.size() == 1 && wanted(rows.first()))
                return true;
            QTest::qWait(50);
        }
        return false;
    };
    auto is_narrow = [&](const QString& row) {
        return row.startsWith(narrow) && row.endsWith(QLatin1String("/s")) && !row.contains(QLatin1String("pitch"));
    };
    QVERIFY2(settles_to(is_narrow), qPrintable(last_screen));

    QVERIFY(set_console_width(console.output, 200));
    QVERIFY2(settles_to([](const QString& row) {
                 return row.contains(QLatin1String("roll")) && row.endsWith(QLatin1String(" updates/s"));
             }),
             qPrintable(last_screen));
    QVERIFY(set_console_width(console.output, 60));
    QVERIFY2(settles_to(is_narrow), qPrintable(last_screen));
    // Nothing of the wide line is left on the rows below.
    const QStringList rows = console_rows(console.output);
    QVERIFY2(!rows.join(QLatin1Char('\n')).contains(QLatin1String("updates/s")), qPrintable(rows.join(QLatin1Char('\n'))));
    press(console.input, L'q');
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    QCOMPARE(end.code, 0);
    kill_probe.dismiss();
}

void test_probe_cli::own_console_waits_for_a_key_data()
{
    QTest::addColumn<bool>("console_of_its_own");
    QTest::addColumn<bool>("output_to_files"); // stdout and stderr redirected, as a script or a scheduled task has them
    // The console is the probe's alone and has a window, but the failure's
    // message went to a file: nobody at the console reads it, and a wait
    // would hold the script for a key nobody presses.
    QTest::newRow("a console of its own, stdout and stderr to files") << true << true;
    // The same with stderr a pipe, as a program that reads the probe has it.
    QTest::newRow("a console of its own, stderr a pipe") << true << false;
    QTest::newRow("a console shared with the test") << false << false;
}

// A failure in a console the probe has alone would close with the probe
// before anyone read it: it waits for a key first, but only when the
// message is on that console (a double-click in Explorer). Here it is not,
// or the console is shared: the probe ends at once with its status.
// (The wait itself is not watched here: reading the console of another
// process means joining it, and then the probe no longer has it alone.)
void test_probe_cli::own_console_waits_for_a_key()
{
    QFETCH(bool, console_of_its_own);
    QFETCH(bool, output_to_files);
    if (!own_console())
        QSKIP("no console of the test's own (AllocConsole failed)");
    QTemporaryDir files;
    QVERIFY(files.isValid());
    QProcess p;
    p.setProcessEnvironment(script_env({QStringLiteral("PROBE_SCRIPT_START_ERROR=Scripted tracker unplugged.")}));
    if (output_to_files)
    {
        p.setStandardOutputFile(files.filePath(QStringLiteral("out.txt")));
        p.setStandardErrorFile(files.filePath(QStringLiteral("err.txt")));
    }
    if (console_of_its_own)
        p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
            a->flags = (a->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_CONSOLE;
            a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
            a->startupInfo->wShowWindow = SW_HIDE;
        });
    else
    {
        console_handles console;
        QVERIFY(console.valid());
        clear_console(console.output);
        attach_to_console(p);
    }
    p.start(probe, {scripted});
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QString said;
    if (!output_to_files)
        said = QString::fromUtf8(p.readAllStandardError());
    else
    {
        QFile f(files.filePath(QStringLiteral("err.txt")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        said = QString::fromUtf8(f.readAll());
    }
    QVERIFY2(end.exited, qPrintable(end.why + QLatin1Char('\n') + said));
    QCOMPARE(end.code, 1);
    QVERIFY2(said.contains(QLatin1String("start:  failed: Scripted tracker unplugged.")), qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("Press a key")), qPrintable(said));
}
#else
// On a terminal of 60 columns: whole fields only, and the rate kept.
void test_probe_cli::narrow_console()
{
    QProcess p;
    if (!start_on_terminal(p, QStringLiteral("stty cols 60 rows 24")))
        QSKIP(no_terminal);
    QVERIFY2(p.waitForStarted(), qPrintable(p.errorString()));
    auto kill_probe = qScopeGuard([&] {
        p.kill();
        p.waitForFinished();
    });
    QString out;
    // x, y, z and yaw, then the rate (not known yet, or a number), erased to the end.
    const QRegularExpression narrow(QStringLiteral(u"\rx   \\+1\\.50 y   -2\\.25 z   \\+0\\.13 yaw \\+180\\.00° +(--|[0-9]+)/s\x1b\\[K"));
    QTRY_VERIFY2_WITH_TIMEOUT((out += QString::fromUtf8(p.readAll()), out.contains(narrow)), qPrintable(out), 30000);
    QVERIFY2(!out.contains(QLatin1String("pitch")) && !out.contains(QLatin1String("updates/s")), qPrintable(out));
    p.write("q");
    const oxel_test::process_end end = oxel_test::wait_for_end(p, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    QCOMPARE(end.code, 0);
    kill_probe.dismiss();
}

void test_probe_cli::own_console_waits_for_a_key_data()
{
}

void test_probe_cli::own_console_waits_for_a_key()
{
    QSKIP("a terminal outlives the programs started in it: only a Windows console closes with its program");
}
#endif

QTEST_GUILESS_MAIN(test_probe_cli)

#include "test_probe_cli.moc"
