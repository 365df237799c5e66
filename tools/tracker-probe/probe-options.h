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

// The arguments as typed: on Windows from the wide command line.
QStringList command_line(int argc, char** argv);

// Help, the version and usage errors are written here, and come back as
// exit_now.
command read_options(QStringList args);
