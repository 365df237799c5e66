/*
 * Turns the raw arguments into one command: either the options to run with, or an exit status
 * already decided, its text already handed to the console. command_line() runs first: it decodes
 * the arguments and keeps those it could only show escaped in a set, where read_options() later
 * looks up the plugin path. Qt's own options are set aside in qt_values, because the probe's
 * parser does not know them and would refuse them. The checks then run in order and the first
 * failure ends the reading, so a user sees one error at a time.
 */
#include "probe-options.h"

#include "terminal.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QSet>

#include <cmath>

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

// The longest run --duration takes: QTimer counts milliseconds in an int.
constexpr double max_seconds = 1e6;

#ifdef Q_OS_WIN
const char* const help_examples = R"(
Examples:
  tracker-probe
      the live line from the Oxel plugin beside tracker-probe.exe
  tracker-probe --gui
      the same in a window
  tracker-probe --recenter-after 2 --duration 5
      recentre once, stop after five seconds
  tracker-probe --format csv --rate 100 > poses.csv
  tracker-probe --format jsonl --quiet > poses.jsonl
      JSON lines, without the plugin's log
  tracker-probe C:\path\to\pelmora-tracker-Other.dll
      any tracker plugin
)";
const char* const other_stops = "Ctrl-Break or closing the console";
#else
const char* const help_examples = R"(
Examples:
  tracker-probe
      the live line from the Oxel plugin beside the probe
  tracker-probe --gui
      the same in a window
  tracker-probe --recenter-after 2 --duration 5
      recentre once, stop after five seconds
  tracker-probe --format csv --rate 100 > poses.csv
  tracker-probe --format jsonl --quiet | head
      JSON lines, without the plugin's log
  tracker-probe path/to/libpelmora-tracker-Other.so
      any tracker plugin
)";
const char* const other_stops = "SIGTERM, SIGHUP";
#endif

const char* const help_about = R"(
Streams the pose: on a terminal, one live line refreshed in place; otherwise
one line per sample (--format). Positions are in the host's unit (full scale
+-200), angles in degrees (+-180); updates/s counts how often the pose changed.
On a terminal, press c to recenter and q (or Ctrl-C) to stop. Status lines go
to stderr, pose lines to stdout; the plugin's debug lines go to stderr
prefixed with "[plugin] ".
)";

// help_text() fills %1 with other_stops and %2 with abrupt_end before it wraps the paragraph, so
// the inserted words count towards the line width too.
const char* const help_exit =
    "Exit status: 0 when stopped (--duration, q, Ctrl-C, %1, closing the window, the reader of the output "
    "going away, or the terminal going away), 1 when the tracker did not start, a factory of the plugin returned "
    "nothing, the window cannot be shown or Qt's platform plugin cannot be loaded, 2 for bad options, 3 when the "
    "plugin file does not exist or its name cannot be represented, 4 when it does not load, 5 when it lacks one "
    "of GetConstructor, GetDialog, GetMetadata, 6 when the output cannot be written (a full disk, a closed "
    "output, a file size limit), whatever else stopped the probe, %2.";
#ifdef Q_OS_WIN
const char* const abrupt_end = "130 when a second Ctrl-C or Ctrl-Break ended it at once";
const char* const crash_status = "";
const char* const help_signals =
    "Stops: Ctrl-C, Ctrl-Break and closing the console stop the probe, the tracker deleted. A second Ctrl-C or "
    "Ctrl-Break ends it at once, without deleting the tracker.";
#else
const char* const abrupt_end =
    "129 when a SIGHUP ended it at once (a second stop, or a plugin call that had not returned for two seconds), "
    "130 when a second Ctrl-C ended it at once, 143 when a SIGTERM ended it at once (a second stop, or a plugin "
    "call that had not returned for two seconds)";
const char* const crash_status = "After a crash, or Ctrl-\\ (SIGQUIT), the probe puts the terminal's modes back "
                                 "and ends with the signal itself, as the shell shows it: 139 for SIGSEGV, 131 for "
                                 "Ctrl-\\, so that a core can still be had.";
const char* const help_signals =
    "Signals: Ctrl-C, SIGTERM and SIGHUP stop the probe, the tracker deleted; a second one, or a SIGTERM or "
    "SIGHUP while a plugin call has not returned for two seconds, ends it at once without deleting the "
    "tracker. Ctrl-\\ (SIGQUIT) ends it at once as a crash does. Ctrl-Z stops it with the terminal's modes "
    "put back; after fg it reads keys again, after bg it runs on without reading keys. A terminal that goes "
    "away is a stop, like q. A signal the probe was started with ignored (nohup, a script's &) stays "
    "ignored. A file size limit (ulimit -f) is a failed write, not a signal.";
#endif

// The arguments whose bytes are not valid in the locale's encoding, as
// command_line() wrote them.
QSet<QString> unrepresentable;

// Lines of at most 79 columns, so that an 80-column console never wraps them.
QString wrapped(const QString& paragraph)
{
    QString text, line;
    for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
        // The 1 is the space before the word: a line of 70 columns still takes a word of 8 (79),
        // but a word of 9 starts the next line. A word longer than 79 is not cut; it gets a line
        // to itself, and the test for an empty line keeps a blank one from appearing before it.
        if (!line.isEmpty() && line.size() + 1 + word.size() > 79)
        {
            text += line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The last line is still in hand when the words run out. The result ends in a newline, and
    // callers add one more where they want a blank line.
    return text + line + QLatin1Char('\n');
}

// Qt's own options, which the application takes from the command line: the
// probe's options are read before there is one, and leave these to it.
struct qt_option
{
    const char* name;
    const char* value; // null: the option takes none
    const char* description;
};
// The table serves twice: find_qt_option() takes these names away from the probe's parser, and
// --help-all lists them. An option that is in neither this table nor the parser is refused as
// unknown.
const qt_option qt_options[] = {
    {"platform", "name[:options]", "Qt's platform plugin (without --gui: minimal)."},
    {"platformpluginpath", "path", "Where Qt looks for its platform plugins."},
    {"platformtheme", "theme", "Qt's platform theme."},
    {"plugin", "plugin", "One more Qt plugin to load; may be given again."},
    {"qwindowgeometry", "geometry", "The window's geometry, such as 460x300+50+50."},
    {"qwindowicon", "icon", "The window's icon."},
    {"qwindowtitle", "title", "The window's title."},
    {"reverse", nullptr, "Lay the window out from right to left."},
    {"session", "session", "Restore an earlier session."},
    {"style", "style", "The widgets' style, such as Fusion."},
    {"stylesheet", "file", "A Qt style sheet for the window."},
    {"widgetcount", nullptr, "At the end, say how many widgets were left."},
#ifndef Q_OS_WIN
    {"display", "display", "The X display to use instead of $DISPLAY."},
#endif
};

const qt_option* find_qt_option(const QString& arg)
{
    // A lone dash names no option, and the double dash ends the options, which read_options()
    // handles itself.
    if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-") || arg == QLatin1String("--"))
        return nullptr;
    // One dash or two, with or without a value: both -style and --style=Fusion come down to
    // "style". The name must then match in full, as abbreviations are not recognised.
    const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1).section(QLatin1Char('='), 0, 0);
    for (const qt_option& o : qt_options)
        if (name == QLatin1String(o.name))
            return &o;
    return nullptr;
}

int usage_error(const QString& message)
{
    // Writes the message and returns the status in one step, so that the caller can put it
    // straight into exit_now.
    console::instance().message(QStringLiteral("tracker-probe: %1\nTry 'tracker-probe --help'.").arg(message));
    return exit_usage;
}

QString help_text(const QCommandLineParser& p, bool with_qt_options)
{
    QString text = p.helpText();
    // Without an application Qt does not know the program's name.
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    // Only the usage line is replaced; the description and the option list below it stay as the
    // parser built them.
    text.replace(0, end, QStringLiteral("Usage: tracker-probe [options] [plugin]"));
    if (with_qt_options)
    {
        text += QStringLiteral("\nQt's options, handed to Qt:\n");
        for (const qt_option& o : qt_options)
        {
            const QString name = QStringLiteral("  -%1%2").arg(QLatin1String(o.name),
                                                             o.value ? QStringLiteral(" <%1>").arg(QLatin1String(o.value)) : QString());
            // In line with Qt's own column for the descriptions above.
            constexpr int column = 24;
            // The entry for style is 16 characters and is padded to 24, with its description on
            // the same line. The one for platformpluginpath is 28, so its description goes to the
            // next line, indented by 24. An entry of exactly 24 also breaks, since no space would
            // be left before the description.
            text += name.size() < column ? name.leftJustified(column) + QLatin1String(o.description) + QLatin1Char('\n')
                                         : name + QStringLiteral("\n%1%2\n").arg(QString(column, QLatin1Char(' ')), QLatin1String(o.description));
        }
    }
    // The about and examples texts are already broken into lines and carry their own newlines at
    // both ends; only the long paragraphs go through wrapped(). The single newlines added here
    // make the blank lines between the parts.
    text += QString::fromUtf8(help_about) + QLatin1Char('\n') + wrapped(QString::fromUtf8(help_signals)) +
            QString::fromUtf8(help_examples) + QLatin1Char('\n') +
            wrapped(QString::fromUtf8(help_exit).arg(QLatin1String(other_stops), QLatin1String(abrupt_end)));
    if (*crash_status)
        text += QLatin1Char('\n') + wrapped(QString::fromUtf8(crash_status));
    return text;
}

bool read_seconds(const QCommandLineParser& p, const QString& name, double min, bool min_allowed,
                  std::optional<double>& out, QString& error)
{
    // An option that was not given is no error: out stays empty, which is how the rest of the
    // program can tell it from a given 0.
    if (!p.isSet(name))
        return true;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    // A number that is merely too large gets a message naming the limit. Infinity and NaN are not
    // finite, so they fall through to the general message below.
    if (ok && std::isfinite(v) && v > max_seconds)
    {
        error = QStringLiteral("--%1 wants at most %2 seconds (about 11 days), not '%3'")
                    .arg(name, QString::number(max_seconds, 'f', 0), p.value(name));
        return false;
    }
    // With min 0, a value of 0 is refused for --duration, which passes min_allowed as false, and
    // accepted for --recenter-after, which then means at the start.
    if (!ok || !std::isfinite(v) || v < min || (!min_allowed && v == min))
    {
        // The 0 is part of the text. Both callers pass 0 as min; another bound would need this
        // message changed with it.
        error = QStringLiteral("--%1 wants a number of seconds %2 0, not '%3'")
                    .arg(name, min_allowed ? QStringLiteral("of at least") : QStringLiteral("above"), p.value(name));
        return false;
    }
    out = v;
    return true;
}

} // namespace

// The arguments as the user typed them: on Windows from the wide command
// line, since argv is in the ANSI code page and loses what it cannot show.
QStringList command_line(int argc, char** argv)
{
    QStringList args;
#ifdef Q_OS_WIN
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    int n = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n))
    {
        for (int i = 0; i < n; ++i)
            args << QString::fromWCharArray(wide[i]);
        // CommandLineToArgvW hands over one block that the caller must free with LocalFree. The
        // strings were copied into args before that.
        LocalFree(wide);
    }
#else
    for (int i = 0; i < argc; ++i)
    {
        const QByteArray bytes(argv[i]);
        const QString decoded = QFile::decodeName(bytes);
        // Decoding reports no error for bad bytes, so the test is the round trip: only a name that
        // encodes back to the same bytes still means the same file.
        if (QFile::encodeName(decoded) == bytes)
        {
            args << decoded;
            continue;
        }
        // Each byte of a sequence that does not decode shown as \xFF.
        QString shown;
        for (qsizetype at = 0; at < bytes.size();)
        {
            const uchar lead = uchar(bytes[at]);
            // The length a UTF-8 sequence would have, judged by its first byte: 0x41 gives 1, 0xC3
            // gives 2, 0xE2 gives 3. It may be wrong for a stray byte, as the piece is checked
            // before it is used.
            const qsizetype length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            const QByteArray piece = bytes.mid(at, length);
            // mid() returns fewer bytes at the end of the argument, so the size test catches a
            // sequence that is cut off there.
            if (piece.size() == length && QFile::encodeName(QFile::decodeName(piece)) == piece)
            {
                shown += QFile::decodeName(piece);
                at += length;
                continue;
            }
            // Moves on by one byte only, so that good characters after a bad one are kept: the
            // bytes 61 FF 62 become a\xFFb.
            shown += QStringLiteral("\\x") + QString::number(lead, 16).toUpper();
            ++at;
        }
        // Stored exactly as it is passed on, because read_options() finds it again by comparing
        // the text.
        unrepresentable.insert(shown);
        args << shown;
    }
#endif
    return args;
}

// Reads the options before any application exists, so that help, the
// version and usage errors need neither a display nor Qt's platform plugins.
command read_options(QStringList args)
{
    command c;
    QStringList for_parser;
    bool after_dashes = false;
    for (qsizetype i = 0; i < args.size(); ++i)
    {
        const QString& a = args[i];
        // The first argument is the program's name, which the parser expects in that place.
        if (i > 0 && !after_dashes)
        {
            // The dashes themselves are still passed on below. Without them the parser would read
            // a plugin path that begins with a dash as an option.
            if (a == QLatin1String("--"))
                after_dashes = true;
#ifdef Q_OS_WIN
            else if (a == QLatin1String("/?"))
            {
                // The parser knows no such spelling and would take it for a plugin path.
                for_parser << QStringLiteral("--help");
                continue;
            }
#endif
            else if (const qt_option* o = find_qt_option(a))
            {
                // Everything after the first equals sign, so a value may contain more of them:
                // -stylesheet=a=b.qss gives a=b.qss.
                QString value = a.section(QLatin1Char('='), 1);
                // The next argument is the value, whatever it looks like, and is stepped over;
                // otherwise Fusion in "-style Fusion" would be taken for the plugin path. When
                // nothing follows, the value stays empty.
                if (o->value && !a.contains(QLatin1Char('=')) && i + 1 < args.size())
                    value = args[++i];
                c.qt_values.insert(QLatin1String(o->name), value);
                continue;
            }
        }
        for_parser << a;
    }

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Loads a tracker plugin the way the host does, starts its tracker and\nshows the live pose."));
    p.addHelpOption();
    p.addVersionOption();
    p.addPositionalArgument(QStringLiteral("plugin"),
                            QStringLiteral("The plugin library (default: the Oxel plugin beside this program)."),
                            QStringLiteral("[plugin]"));
    p.addOptions({
        {QStringLiteral("gui"), QStringLiteral("Show the pose in a window, with Recenter and Settings buttons.")},
        {QStringLiteral("format"), QStringLiteral("One line per sample: text, csv or jsonl (default on a terminal: a live line; otherwise csv)."), QStringLiteral("format")},
        {QStringLiteral("rate"), QStringLiteral("Samples per second, from 1 to 1000 (default: 30)."), QStringLiteral("hz")},
        {QStringLiteral("duration"), QStringLiteral("Stop after this many seconds (at most 1000000)."), QStringLiteral("s")},
        {QStringLiteral("recenter-after"), QStringLiteral("Ask the plugin to recenter once, this many seconds after the start."), QStringLiteral("s")},
        {QStringLiteral("quiet"), QStringLiteral("Hide the plugin's debug lines.")},
    });
    // parse() only reports a failure, where process() would write its own message and end the
    // program before the console could be used.
    if (!p.parse(for_parser))
    {
        c.exit_now = usage_error(p.errorText());
        return c;
    }
    // Help and the version come out through the probe's own writer rather
    // than QCommandLineParser's, which on Windows uses the ANSI code page,
    // or a message box when there is no console.
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all")))
    {
        // This comes before the values are checked, so "--help --rate 0" still shows the help. An
        // unknown option beside it has already been refused.
        console::instance().text(help_text(p, p.isSet(QStringLiteral("help-all"))));
        // Success only for now: main() replaces it when the text could not be written, unless the
        // reader simply went away.
        c.exit_now = exit_ok;
        return c;
    }
    if (p.isSet(QStringLiteral("version")))
    {
        console::instance().text(QStringLiteral("tracker-probe " TRACKER_PROBE_VERSION "\n"));
        c.exit_now = exit_ok;
        return c;
    }

    options& opt = c.opt;
    // Sets exit_now before it copies c out, since main() starts the probe whenever exit_now is
    // empty.
    auto refuse = [&c](const QString& message) {
        c.exit_now = usage_error(message);
        return c;
    };
    opt.gui = p.isSet(QStringLiteral("gui"));
    opt.quiet = p.isSet(QStringLiteral("quiet"));
    const QStringList positional = p.positionalArguments();
    if (positional.size() > 1)
        return refuse(QStringLiteral("one plugin at a time, not %1 ('%2' and '%3')")
                          .arg(positional.size())
                          .arg(QDir::toNativeSeparators(positional[0]), QDir::toNativeSeparators(positional[1])));
    // An empty argument, such as a quoted shell variable that is not set, differs from no
    // argument. It is refused rather than silently replaced by the default plugin.
    if (!positional.isEmpty() && positional.first().isEmpty())
        return refuse(QStringLiteral("the plugin path is empty: give the path of a plugin library, "
                                     "or leave it out for the Oxel plugin beside the probe"));
    if (!positional.isEmpty() && unrepresentable.contains(positional.first()))
    {
        console::instance().message(
            QStringLiteral("tracker-probe: the plugin's file name %1 is not valid UTF-8 (the bytes shown as \\x..), "
                           "so it cannot be loaded by that name; rename the file, or give the path of a link to it "
                           "whose name is valid.")
                .arg(positional.first()));
        // Not a usage error: the command line was well formed, so the hint to try --help is left
        // out and the status is the one for a missing file.
        c.exit_now = exit_missing_file;
        return c;
    }
    if (!positional.isEmpty())
        opt.plugin = positional.first();
    if (p.isSet(QStringLiteral("format")))
    {
        const QString f = p.value(QStringLiteral("format"));
        if (f != QLatin1String("text") && f != QLatin1String("csv") && f != QLatin1String("jsonl"))
            return refuse(QStringLiteral("unknown format '%1': use text, csv or jsonl").arg(f));
        // Set only when the user gave a format, which the check against --gui at the end relies
        // on.
        opt.format = f;
    }
    if (p.isSet(QStringLiteral("rate")))
    {
        bool ok = false;
        opt.rate = p.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(opt.rate >= 1.0 && opt.rate <= 1000.0))
            return refuse(QStringLiteral("--rate wants samples per second from 1 to 1000, not '%1'")
                              .arg(p.value(QStringLiteral("rate"))));
    }
    QString error;
    // The second option is read only if the first was good, so error holds the message of the
    // first bad one.
    if (!read_seconds(p, QStringLiteral("duration"), 0.0, false, opt.duration, error) ||
        !read_seconds(p, QStringLiteral("recenter-after"), 0.0, true, opt.recenter_after, error))
        return refuse(error);
    // Checked last, so an unknown format given together with --gui is reported as unknown first.
    if (opt.gui && opt.format)
        return refuse(QStringLiteral("--format is for the command line; the window shows the pose itself"));
    return c;
}
