#pragma once

// The probe's command line: its own options, Qt's (left to Qt), help and the
// version. Read before any Qt application exists, so that help, the version
// and usage errors need neither a display nor Qt's platform plugins.

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Exit statuses, as --help lists them.
enum exit_code : int {
    exit_ok = 0,
    exit_not_started = 1, // also: any other failure that is not the options' fault
    exit_usage = 2,
    exit_missing_file = 3,
    exit_not_loadable = 4,
    exit_missing_export = 5,
    exit_output_failed = 6, // stdout could not be written, for a reason other than its reader going away
    // Ended at once by a stop signal (a plugin call did not return): 128 +
    // the signal's number, as a shell reports it: SIGHUP 129, Ctrl-C 130,
    // SIGTERM 143. A crash ends with the crash's own signal.
    exit_by_signal_base = 128,
};

struct options
{
    QString plugin; // empty: the Oxel plugin beside the probe
    bool gui = false;
    bool quiet = false;
    std::optional<QString> format; // text, csv or jsonl
    double rate = 30.0;
    std::optional<double> duration;
    std::optional<double> recenter_after;
};

// What the command line asks for: a session with these options, or an exit
// status at once (help, version, a usage error).
struct command
{
    options opt;
    std::optional<int> exit_now;
    // Qt's options as given (the last of each), for the checks made before
    // Qt sees them.
    QHash<QString, QString> qt_values;
};

// The arguments as typed: on Windows from the wide command line. Elsewhere a
// byte string that is not valid in the locale's encoding (UTF-8) cannot be
// a QString: it comes back with its bad bytes written as \xFF, and marked,
// so that read_options refuses it as a plugin's path rather than look for a
// file of another name.
QStringList command_line(int argc, char** argv);

// Help, the version and usage errors are written here, and come back as
// exit_now.
command read_options(QStringList args);
