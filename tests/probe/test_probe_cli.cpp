// tracker-probe as a user runs it: its errors, its plain output formats,
// recentring, and how it ends. A scripted plugin stands in for the device so
// that every path here runs without hardware.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <csignal>

namespace {

const QString probe = QStringLiteral(PROBE_PATH);
const QString scripted = QStringLiteral(SCRIPTED_PLUGIN);
const QString scripted_no_dialog = QStringLiteral(SCRIPTED_PLUGIN_NO_DIALOG);

// The output must give these back bit for bit; the yaw needs all 17 digits.
const std::array<double, 6> script_pose = {1.5, -2.25, 0.125, 179.99999991618097, -90.0, 0.0078125};
const QString script_pose_env = QStringLiteral("1.5,-2.25,0.125,179.99999991618097,-90,0.0078125");

struct run_result
{
    int code = -1;
    QString out, err;
};

QProcessEnvironment script_env(const QStringList& extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROBE_SCRIPT_POSE"), script_pose_env);
    for (const QString& kv : extra)
        env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    return env;
}

run_result run_probe(const QStringList& args, const QStringList& env = {})
{
    QProcess p;
    p.setProcessEnvironment(script_env(env));
    p.start(probe, args);
    run_result r;
    if (!p.waitForFinished(60000))
    {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("the probe did not finish");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

class test_probe_cli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void errors_data();
    void errors();
    void help();
    void version_data();
    void version();
    void plain_formats_data();
    void plain_formats();
    void recenter_after_data();
    void recenter_after();
    void quiet();
    void stop_signal_data();
    void stop_signal();
    void terminal_keys();
    void window_mode_data();
    void window_mode();

private:
    QTemporaryDir dir;
    QString not_a_library;
};

void test_probe_cli::initTestCase()
{
    QVERIFY(dir.isValid());
    not_a_library = dir.filePath(QStringLiteral("libnot-a-plugin.so"));
    QFile f(not_a_library);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("This is a text file that happens to be named like a library.\n").repeated(4));
}

void test_probe_cli::errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("messages");

    const QStringList none;
    QTest::newRow("plugin file missing") << QStringList{QStringLiteral("/nonexistent/libpelmora-tracker-X.so")} << none << 3
        << QStringList{QStringLiteral("no plugin at /nonexistent/libpelmora-tracker-X.so: the file does not exist"),
                       QStringLiteral("give the plugin's path")};
    QTest::newRow("a folder, not a file") << QStringList{QStringLiteral("/tmp")} << none << 3
        << QStringList{QStringLiteral("/tmp is not a file")};
    // The placeholder is filled in errors() with the temporary file's path.
    QTest::newRow("not a library, with the loader's text") << QStringList{QStringLiteral("@not-a-library")} << none << 4
        << QStringList{QStringLiteral("does not load as a library"), QStringLiteral("invalid ELF header"),
                       QStringLiteral("(ldd lists them)")};
    QTest::newRow("library lacking GetDialog") << QStringList{scripted_no_dialog} << none << 5
        << QStringList{QStringLiteral("is not a tracker plugin: it has no GetDialog function"),
                       QStringLiteral("exports GetConstructor, GetDialog and GetMetadata")};
    QTest::newRow("start fails with the plugin's message") << QStringList{scripted, QStringLiteral("--duration"), QStringLiteral("5")}
        << QStringList{QStringLiteral("PROBE_SCRIPT_START_ERROR=Scripted tracker unplugged.")} << 1
        << QStringList{QStringLiteral("start:  failed: Scripted tracker unplugged."), QStringLiteral("the tracker did not start"),
                       QStringLiteral("[plugin] scripted tracker deleted")};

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
        {"unknown format", {QStringLiteral("--format"), QStringLiteral("xml")}, "unknown format 'xml': use text, csv or jsonl"},
        {"duration zero", {QStringLiteral("--duration"), QStringLiteral("0")}, "--duration wants a number of seconds above 0, not '0'"},
        {"duration negative", {QStringLiteral("--duration"), QStringLiteral("-1")}, "--duration wants a number of seconds above 0"},
        {"recenter time not a number", {QStringLiteral("--recenter-after"), QStringLiteral("soon")}, "--recenter-after wants a number of seconds of at least 0, not 'soon'"},
        {"option without its value", {QStringLiteral("--rate")}, "Missing value after '--rate'"},
        {"unknown option", {QStringLiteral("--colour")}, "Unknown option 'colour'"},
        {"two plugins", {scripted, scripted_no_dialog}, "one plugin at a time, not 2"},
        {"window without a display", {QStringLiteral("--gui")}, "--gui needs a display"},
        {"format with the window", {QStringLiteral("--gui"), QStringLiteral("--format"), QStringLiteral("csv")}, "--format is for the command line"},
    };
    const QStringList no_display{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("QT_QPA_PLATFORM=")};
    for (const bad_option& b : bad)
        QTest::newRow(b.name) << b.args << no_display << 2
                              << QStringList{QString::fromUtf8(b.message), QStringLiteral("Try 'tracker-probe --help'.")};
}

void test_probe_cli::errors()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QStringList, messages);
    args.replaceInStrings(QStringLiteral("@not-a-library"), not_a_library);

    const run_result r = run_probe(args, env);
    QCOMPARE(r.code, code);
    for (const QString& m : messages)
        QVERIFY2(r.err.contains(m), qPrintable(QStringLiteral("wanted '%1' in:\n%2").arg(m, r.err)));
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

void test_probe_cli::help()
{
    const run_result r = run_probe({QStringLiteral("--help")});
    QCOMPARE(r.code, 0);
    for (const char* mode : {"--version", "--gui", "--recenter-after 2 --duration 5", "--format csv", "--format jsonl", "Exit status:"})
        QVERIFY2(r.out.contains(QLatin1String(mode)), mode);
}

void test_probe_cli::version_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")};
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")};
    // Asked for the version, the probe loads nothing, not even a plugin named.
    QTest::newRow("with a plugin that does not exist")
        << QStringList{QStringLiteral("/nonexistent/libpelmora-tracker-X.so"), QStringLiteral("--version")};
}

// Packaging reads the version from here: exactly one line, the project's version.
void test_probe_cli::version()
{
    QFETCH(QStringList, args);
    const run_result r = run_probe(args);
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
    QCOMPARE(r.code, 0);
    QVERIFY2(!r.err.contains(QLatin1String("[plugin]")), qPrintable(r.err));
    QVERIFY(r.err.contains(QLatin1String("recenter: accepted by the plugin")));
    QVERIFY(r.out.startsWith(QLatin1String("t,x,y,z,yaw,pitch,roll\n")));
}

void test_probe_cli::stop_signal_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl-C)") << int(SIGINT);
}

void test_probe_cli::stop_signal()
{
    QFETCH(int, signal_number);
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    p.start(probe, {scripted, QStringLiteral("--format"), QStringLiteral("jsonl")});
    QVERIFY(p.waitForStarted());
    // Streaming has begun once a pose line is out; only then is a stop meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine() || p.state() == QProcess::NotRunning, 30000);
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(pid_t(p.processId()), signal_number);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QLatin1String("[plugin] scripted tracker deleted")), qPrintable(err));
    QVERIFY(err.contains(QLatin1String("the tracker was deleted")));
}

// On a terminal: the live line redrawn in place, c recentres, q stops. The
// terminal is a pseudo-terminal from script(1).
void test_probe_cli::terminal_keys()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed (Debian package bsdutils), so there is no terminal to test with");
    QProcess p;
    p.setProcessEnvironment(script_env({}));
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString command = QStringLiteral("'%1' '%2'").arg(probe, scripted);
    p.start(script, {QStringLiteral("-qfec"), command, QStringLiteral("/dev/null")});
    QVERIFY(p.waitForStarted());
    QString out;
    auto seen = [&](const char* text) {
        out += QString::fromUtf8(p.readAll());
        return out.contains(QLatin1String(text));
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen("Press c to recenter, q or Ctrl-C to stop."), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(seen("updates/s\x1b[K"), 30000);
    p.write("c");
    QTRY_VERIFY_WITH_TIMEOUT(seen("recenter: accepted by the plugin"), 30000);
    p.write("q");
    QVERIFY(p.waitForFinished(30000));
    out += QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitCode(), 0);
    // Redrawn in place: a carriage return, no line feed, before the next draw.
    QVERIFY2(out.contains(QLatin1String("\rx   +1.50  y   -2.25")), qPrintable(out));
    QVERIFY(out.contains(QLatin1String("[plugin] scripted tracker deleted")));
}

void test_probe_cli::window_mode_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("recenters");
    QTest::newRow("started, recentred, closed by --duration") << QStringList() << 0 << QStringLiteral("start:  ok") << 1;
    QTest::newRow("start failed: the window shows it, the exit status too")
        << QStringList{QStringLiteral("PROBE_SCRIPT_START_ERROR=Scripted tracker unplugged.")} << 1
        << QStringLiteral("start:  failed: Scripted tracker unplugged.") << 0;
}

void test_probe_cli::window_mode()
{
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, recenters);
    const run_result r = run_probe({scripted, QStringLiteral("--gui"), QStringLiteral("--recenter-after"), QStringLiteral("0.1"),
                                    QStringLiteral("--duration"), QStringLiteral("0.8")},
                                   env << QStringLiteral("QT_QPA_PLATFORM=offscreen"));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QCOMPARE(int(r.err.count(QLatin1String("[plugin] recenter requested"))), recenters);
    QVERIFY(r.err.contains(QLatin1String("[plugin] scripted tracker deleted")));
}

QTEST_GUILESS_MAIN(test_probe_cli)

#include "test_probe_cli.moc"
