// The probe's window with the shipped plugin's name, icon and dialog and a
// scripted tracker: its widgets, that they follow the pose, the Recenter and
// Settings buttons, the status line, and a layout that holds at its default
// size, wide and small. Screenshots of each go to the build's artifacts
// folder for a reviewer to look at.

#include "plugin-loader.h"
#include "probe-window.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>


// QTest moves column values through QVariant, so pose_values has to be a known metatype before
// follows_the_pose_data() can add a pose column and QFETCH can read it back.
Q_DECLARE_METATYPE(pose_values)

namespace {

// Starting this tracker always succeeds; a failed start is scripted in the probe_target instead,
// through start.started. The tests write pose and accept, and read recenters back.
class scripted_tracker : public ITracker
{
public:
    module_status start_tracker() override { return ITracker::status_ok(); }
    // Copies the whole pose on each call, so data must have room for all its values. A pose
    // changed by a test is picked up at the next read.
    void read_pose(double* data) override { std::copy(pose.begin(), pose.end(), data); }
    bool recenter() override
    {
        // Counted before the answer is given, so refused calls count as well.
        ++recenters;
        return accept;
    }

    pose_values pose{};
    int recenters = 0;
    bool accept = true;
};

// The order is that of the values in pose_values: follows_the_pose() uses one index for both. The
// names are also the endings of widget object names, such as bar-x and value-yaw.
const char* const axis_names[] = {"x", "y", "z", "yaw", "pitch", "roll"};

// Finds dialogs among all top-level widgets of the application, because child() searches the probe
// window only. A dialog that is closed but not yet deleted is hidden, so it is not counted.
QList<QWidget*> plugin_dialogs()
{
    QList<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<ITrackerDialog*>(w) && w->isVisible())
            found << w;
    return found;
}

} // namespace

// initTestCase() loads the real plugin once, and its name, icon and dialog serve all the tests.
// Each test builds its own window from target(), after init() has put the shared tracker back to
// its defaults, and finds the widgets by object name through child(). cleanup() then drops the
// window, so no state of one row reaches the next.
class test_probe_window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widgets();
    void follows_the_pose_data();
    void follows_the_pose();
    void recenter_button_data();
    void recenter_button();
    void settings_opens_the_plugins_dialog();
    void settings_without_a_dialog();
    void start_failure();
    void start_again_data();
    void start_again();
    void layout_and_screenshot_data();
    void layout_and_screenshot();

private:
    probe_target target(bool started = true);
    template <typename T> T* child(const QString& name);

    // Members are destroyed in reverse order: the window first, then the tracker it points to,
    // then the metadata, and the plugin that made the metadata last. Keep the plugin on top.
    std::unique_ptr<tracker_plugin> plugin;
    std::unique_ptr<Metadata_> metadata;
    scripted_tracker tracker;
    std::unique_ptr<probe_window> window;
};

// When a check fails here, QTest runs none of the test functions, which is why target() and the
// tests use plugin and metadata without checking them.
void test_probe_window::initTestCase()
{
    load_result r = load_tracker_plugin(QStringLiteral(OXEL_PLUGIN_PATH));
    QVERIFY2(r.plugin, qPrintable(r.message));
    plugin = std::move(r.plugin);
    metadata.reset(plugin->make_metadata());
    QVERIFY(metadata);
    QVERIFY(QDir().mkpath(QStringLiteral(PROBE_ARTIFACT_DIR)));
}

// Runs before every data row too, not just once for each function.
void test_probe_window::init()
{
    tracker.pose = {};
    tracker.recenters = 0;
    tracker.accept = true;
}

void test_probe_window::cleanup()
{
    // Runs even when a failed check made the test return early, so an old window never goes on
    // reading the tracker while the next row sets it up.
    window.reset();
}

// Describes the plugin as loaded but hands over the scripted tracker. start_again stays unset;
// start_failure() relies on that, and start_again() sets it for itself.
probe_target test_probe_window::target(bool started)
{
    probe_target t;
    t.name = metadata->display_name();
    t.icon = metadata->icon();
    t.path = plugin->path;
    // Points at the fixture's own member, so the window must be gone before the fixture is. It is
    // set for a failed start as well, which lets start_failure() show that the window leaves such
    // a tracker unread.
    t.start.tracker = &tracker;
    t.start.started = started;
    if (!started)
    {
        // The window joins the two texts with a space after "Not started: ", as start_failure()
        // checks word for word.
        t.start.message = QStringLiteral("Oxel HID device not found.");
        t.start.advice = QStringLiteral("No Oxel tracker is attached. Plug the tracker in, then press Start again.");
    }
    t.make_dialog = plugin->make_dialog;
    return t;
}

template <typename T> T* test_probe_window::child(const QString& name)
{
    // Null means there is no window, no child of that name, or one of another type than T. A test
    // that dereferences the result without a QVERIFY crashes instead of failing when a widget is
    // renamed.
    return window ? window->findChild<T*>(name) : nullptr;
}

void test_probe_window::widgets()
{
    window = std::make_unique<probe_window>(target());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QCOMPARE(window->windowTitle(), QStringLiteral("Oxel Headtracker - tracker-probe"));
    QVERIFY(child<QLabel>(QStringLiteral("name")));
    QCOMPARE(child<QLabel>(QStringLiteral("name"))->text(), QStringLiteral("Oxel Headtracker"));
    QVERIFY(child<QLabel>(QStringLiteral("icon")));
    QCOMPARE(child<QLabel>(QStringLiteral("icon"))->pixmap().size(), QSize(64, 64));
    QCOMPARE(child<QLabel>(QStringLiteral("path"))->toolTip(), QDir::toNativeSeparators(plugin->path));
    for (const char* axis : axis_names)
    {
        QVERIFY2(child<axis_bar>(QStringLiteral("bar-") + QLatin1String(axis)), axis);
        QVERIFY2(child<QLabel>(QStringLiteral("value-") + QLatin1String(axis)), axis);
    }
    QVERIFY(child<QPushButton>(QStringLiteral("recenter"))->isEnabled());
    QCOMPARE(child<QPushButton>(QStringLiteral("settings"))->text(), QStringLiteral("Settings"));
    QVERIFY(child<QLabel>(QStringLiteral("status"))->text().startsWith(QLatin1String("Started")));
    // A still tracker sends nothing new: after a second the rate is known, and zero.
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(QStringLiteral("status"))->text().contains(QLatin1String("0 updates/s")), 5000);
}

void test_probe_window::follows_the_pose_data()
{
    // A fraction is the value over its full scale, 200 for x, y and z and 180 for the angles, held
    // within -1 and 1. So -50 gives -0.25 and -90 gives -0.5.
    QTest::addColumn<pose_values>("pose");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<double>>("fractions");

    QTest::newRow("centred") << pose_values{0, 0, 0, 0, 0, 0}
        << QStringList{"  +0.00", "  +0.00", "  +0.00", "  +0.00°", "  +0.00°", "  +0.00°"}
        << QList<double>{0, 0, 0, 0, 0, 0};
    QTest::newRow("half and full scale, both signs") << pose_values{100, -50, 200, -90, 45, 180}
        << QStringList{"+100.00", " -50.00", "+200.00", " -90.00°", " +45.00°", "+180.00°"}
        << QList<double>{0.5, -0.25, 1.0, -0.5, 0.25, 1.0};
    // Only the bar is limited: 400 / 200 = 2 becomes 1.0, while the text still says +400.00.
    // Numbers keep to seven characters, so -1000 gives up its second decimal and reads -1000.0.
    QTest::newRow("beyond full scale, the bar stops at its end") << pose_values{400, -1000, 0, 360, -720, 0}
        << QStringList{"+400.00", "-1000.0", "  +0.00", "+360.00°", "-720.00°", "  +0.00°"}
        << QList<double>{1.0, -1.0, 0, 1.0, -1.0, 0};
    // The sign is that of the rounded number: -0.0049 rounds to zero and must read +0.00, not
    // -0.00, while -0.006 rounds to -0.01. The fractions are not rounded, so the bar still gets
    // -0.0049 / 180.
    QTest::newRow("just below zero shows as zero") << pose_values{-0.001, 0.004, -0.004, -0.0049, 0.006, -0.006}
        << QStringList{"  +0.00", "  +0.00", "  +0.00", "  +0.00°", "  +0.01°", "  -0.01°"}
        << QList<double>{-0.001 / 200, 0.004 / 200, -0.004 / 200, -0.0049 / 180, 0.006 / 180, -0.006 / 180};
}

void test_probe_window::follows_the_pose()
{
    QFETCH(pose_values, pose);
    QFETCH(QStringList, texts);
    QFETCH(QList<double>, fractions);
    window = std::make_unique<probe_window>(target());
    window->show();
    // Set after the window is up, so the numbers can only appear if the window keeps reading the
    // tracker by itself.
    tracker.pose = pose;
    for (int i = 0; i < pose_size; ++i)
    {
        const QString axis = QLatin1String(axis_names[i]);
        // The window refreshes from the event loop, which QTRY_COMPARE keeps running while it
        // retries; a plain QCOMPARE would look before the next refresh.
        QTRY_COMPARE(child<QLabel>(QStringLiteral("value-") + axis)->text(), texts[i]);
        QTRY_COMPARE(child<axis_bar>(QStringLiteral("bar-") + axis)->fraction(), fractions[i]);
    }
}

void test_probe_window::recenter_button_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("shown");
    QTest::newRow("accepted") << true << QStringLiteral("recenter accepted");
    QTest::newRow("refused") << false << QStringLiteral("recenter not accepted (the plugin's recenter() returned false)");
}

void test_probe_window::recenter_button()
{
    QFETCH(bool, accept);
    QFETCH(QString, shown);
    // The answer must be in place before the click, since the window calls recenter() during it.
    tracker.accept = accept;
    window = std::make_unique<probe_window>(target());
    window->show();
    QTest::mouseClick(child<QPushButton>(QStringLiteral("recenter")), Qt::LeftButton);
    // Checked without waiting: mouseClick() returns after the click is handled, so both the call
    // and the status text must be there by now.
    QCOMPARE(tracker.recenters, 1);
    QVERIFY2(child<QLabel>(QStringLiteral("status"))->text().contains(shown), qPrintable(child<QLabel>(QStringLiteral("status"))->text()));
}

// A GetDialog that returns nothing is the plugin's fault, said in the
// status line; the window goes on, and asks again at the next click.
void test_probe_window::settings_without_a_dialog()
{
    // Static, so that the lambda can count without a capture and still convert to a plain function
    // pointer. A static keeps its value between runs, hence the reset below.
    static int asked = 0;
    asked = 0;
    probe_target t = target();
    t.make_dialog = []() -> ITrackerDialog* {
        ++asked;
        return nullptr;
    };
    window = std::make_unique<probe_window>(t);
    window->show();
    auto* settings = child<QPushButton>(QStringLiteral("settings"));
    auto* status = child<QLabel>(QStringLiteral("status"));
    QVERIFY(settings && status);
    QTest::mouseClick(settings, Qt::LeftButton);
    QCOMPARE(asked, 1);
    QVERIFY(plugin_dialogs().isEmpty());
    QVERIFY2(status->text().contains(QLatin1String("the plugin's GetDialog returned no dialog")), qPrintable(status->text()));
    QTest::mouseClick(settings, Qt::LeftButton);
    // The count going from 1 to 2 shows that the empty answer was not remembered as an open
    // dialog.
    QCOMPARE(asked, 2);
    // The tracker is still the window's: Recenter reaches it.
    QTest::mouseClick(child<QPushButton>(QStringLiteral("recenter")), Qt::LeftButton);
    QCOMPARE(tracker.recenters, 1);
}

void test_probe_window::settings_opens_the_plugins_dialog()
{
    window = std::make_unique<probe_window>(target());
    window->show();
    auto* settings = child<QPushButton>(QStringLiteral("settings"));
    QTest::mouseClick(settings, Qt::LeftButton);
    QCOMPARE(plugin_dialogs().size(), 1);
    QWidget* dialog = plugin_dialogs().first();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Oxel Headtracker"));
    // A second press brings the open dialog forward instead of making another.
    QTest::mouseClick(settings, Qt::LeftButton);
    QCOMPARE(plugin_dialogs().size(), 1);

    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QPixmap shot = dialog->grab();
    QVERIFY(shot.save(QStringLiteral(PROBE_ARTIFACT_DIR "/probe-window-settings.png")));

    // Turns null when the dialog is destroyed, whereas the raw pointer would dangle. Do not use
    // dialog after the click below.
    QPointer<QWidget> alive(dialog);
    // No name is given, so this takes the first push button found in the dialog, and the test
    // expects that button to close it.
    auto* close = dialog->findChild<QPushButton*>();
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    // Deleted by the probe, as a host deletes the dialogs it asked for.
    QTRY_VERIFY(alive.isNull());
    // Opening, using and closing the settings must not recenter the tracker by the way.
    QCOMPARE(tracker.recenters, 0);
}

void test_probe_window::start_failure()
{
    window = std::make_unique<probe_window>(target(false));
    window->show();
    // Recenter needs a running tracker; the settings do not, and must stay within reach after a
    // failed start.
    QVERIFY(!child<QPushButton>(QStringLiteral("recenter"))->isEnabled());
    QVERIFY(child<QPushButton>(QStringLiteral("settings"))->isEnabled());
    const QString status = child<QLabel>(QStringLiteral("status"))->text();
    QCOMPARE(status, QStringLiteral("Not started: Oxel HID device not found. No Oxel tracker is attached. "
                                    "Plug the tracker in, then press Start again."));
    // Without a way to make a new tracker there is nothing to start again.
    QVERIFY(child<QPushButton>(QStringLiteral("start-again"))->isHidden());
    QCOMPARE(child<QLabel>(QStringLiteral("value-yaw"))->text(), QStringLiteral("--"));
    // Values that differ from zero, so that a stray read would show: yaw would turn from -- into
    // +4.00°.
    tracker.pose = {1, 2, 3, 4, 5, 6};
    QTest::qWait(200); // several refresh periods: nothing may start reading
    QCOMPARE(child<QLabel>(QStringLiteral("value-yaw"))->text(), QStringLiteral("--"));
}

void test_probe_window::start_again_data()
{
    QTest::addColumn<bool>("second_start_works");
    QTest::newRow("fixed: the new tracker starts") << true;
    QTest::newRow("not yet: the new tracker fails too") << false;
}

// As a host does: the window asks for the old tracker to be deleted and a new
// one made and started; it streams from the new one when that one starts.
void test_probe_window::start_again()
{
    QFETCH(bool, second_start_works);
    scripted_tracker second;
    // The fixture's tracker stays at zero, so +10.00 for x and -60.00° for roll can only come from
    // this one.
    second.pose = {10, -20, 30, -40, 50, -60};
    int calls = 0;
    probe_target t = target(false);
    // Captures by reference, so second and calls must live as long as the window can still call
    // it.
    t.start_again = [&] {
        ++calls;
        if (second_start_works)
            return probe_start{&second, true, QString(), QString()};
        // In this row second is never handed to the window, so the early return below can leave
        // the window to cleanup().
        return probe_start{nullptr, false, QStringLiteral("Oxel HID interface could not be opened."),
                           QStringLiteral("The tracker is /dev/hidraw7, and this user may not read and write it.")};
    };
    window = std::make_unique<probe_window>(t);
    window->show();
    auto* again = child<QPushButton>(QStringLiteral("start-again"));
    QVERIFY(again && !again->isHidden());
    QCOMPARE(again->text(), QStringLiteral("Start again"));
    QTest::mouseClick(again, Qt::LeftButton);
    QCOMPARE(calls, 1);
    const QString status = child<QLabel>(QStringLiteral("status"))->text();
    if (!second_start_works)
    {
        QCOMPARE(status, QStringLiteral("Not started: Oxel HID interface could not be opened. "
                                        "The tracker is /dev/hidraw7, and this user may not read and write it."));
        // The button must stay, or the user could not try a third time.
        QVERIFY(!again->isHidden());
        QVERIFY(!child<QPushButton>(QStringLiteral("recenter"))->isEnabled());
        QCOMPARE(child<QLabel>(QStringLiteral("value-x"))->text(), QStringLiteral("--"));
        return;
    }
    QVERIFY2(status.startsWith(QLatin1String("Started")), qPrintable(status));
    QVERIFY(again->isHidden());
    QTRY_COMPARE(child<QLabel>(QStringLiteral("value-x"))->text(), QStringLiteral(" +10.00"));
    QTRY_COMPARE(child<QLabel>(QStringLiteral("value-roll"))->text(), QStringLiteral(" -60.00°"));
    QTest::mouseClick(child<QPushButton>(QStringLiteral("recenter")), Qt::LeftButton);
    // Both counts matter: the click must reach the new tracker and no longer the old one.
    QCOMPARE(second.recenters, 1);
    QCOMPARE(tracker.recenters, 0);
    window.reset(); // before the second tracker goes
}

void test_probe_window::layout_and_screenshot_data()
{
    QTest::addColumn<QSize>("size"); // empty: the window's own default size
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("file");
    // QSize() is -1 by -1 and so not valid, which makes the test skip the resize. QSize(1, 1) is
    // valid and asks for less than the window allows, so the row shows the minimum size.
    QTest::newRow("default size") << QSize() << true << QStringLiteral("probe-window.png");
    QTest::newRow("wide") << QSize(1000, 560) << true << QStringLiteral("probe-window-wide.png");
    QTest::newRow("smallest") << QSize(1, 1) << true << QStringLiteral("probe-window-small.png");
    QTest::newRow("start failed") << QSize() << false << QStringLiteral("probe-window-not-started.png");
}

void test_probe_window::layout_and_screenshot()
{
    QFETCH(QSize, size);
    QFETCH(bool, started);
    QFETCH(QString, file);
    window = std::make_unique<probe_window>(target(started));
    if (size.isValid())
        window->resize(size); // clamped to the minimum size by Qt
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Numbers with two decimals and both signs, so that the labels are measured with real text in
    // them. After a failed start they keep showing -- and there is nothing to wait for.
    tracker.pose = {42.5, -17.25, 3.0, 35.0, -12.5, 4.75};
    if (started)
        QTRY_COMPARE(child<QLabel>(QStringLiteral("value-x"))->text(), QStringLiteral(" +42.50"));
    QTest::qWait(50);

    // Starts at (0, 0), and mapTo() below gives positions relative to the same corner, so the
    // rectangles can be compared however deeply a widget is nested.
    const QRect inside = window->rect();
    QList<QWidget*> parts;
    for (const char* axis : axis_names)
    {
        auto* bar = child<axis_bar>(QStringLiteral("bar-") + QLatin1String(axis));
        auto* value = child<QLabel>(QStringLiteral("value-") + QLatin1String(axis));
        QVERIFY2(bar->width() >= bar->minimumSizeHint().width(), axis);
        // The number must be whole, not cut at the edge of its label.
        QVERIFY2(value->width() >= value->sizeHint().width(), axis);
        parts << bar << value;
    }
    parts << child<QPushButton>(QStringLiteral("recenter")) << child<QPushButton>(QStringLiteral("settings"))
          << child<QLabel>(QStringLiteral("status")) << child<QLabel>(QStringLiteral("icon"))
          << child<QLabel>(QStringLiteral("name"));
    // Takes each pair once: 12 axis widgets and 5 others make 17 parts and 136 pairs. Starting j
    // at i + 1 keeps a part from being compared with itself.
    for (int i = 0; i < parts.size(); ++i)
    {
        const QRect a(parts[i]->mapTo(window.get(), QPoint(0, 0)), parts[i]->size());
        QVERIFY2(inside.contains(a), qPrintable(parts[i]->objectName() + QStringLiteral(" sticks out of the window")));
        for (int j = i + 1; j < parts.size(); ++j)
        {
            const QRect b(parts[j]->mapTo(window.get(), QPoint(0, 0)), parts[j]->size());
            // Parts may touch: one 10 pixels wide at x = 0 covers 0 to 9, and a neighbour starting
            // at 10 does not intersect it.
            QVERIFY2(!a.intersects(b), qPrintable(parts[i]->objectName() + QStringLiteral(" overlaps ") + parts[j]->objectName()));
        }
    }
    auto* status = child<QLabel>(QStringLiteral("status"));
    // The narrower the label, the more lines its text wraps into, so the height needed is asked
    // for at the width it really got. The long text of a failed start puts this to the test.
    QVERIFY2(status->height() >= status->heightForWidth(status->width()), "the status line is cut off");

    const QString path = QStringLiteral(PROBE_ARTIFACT_DIR "/") + file;
    // Saving needs the folder that initTestCase() made. grab() paints the widgets into a pixmap,
    // so this works without a real screen.
    QVERIFY2(window->grab().save(path), qPrintable(path));
    qInfo("screenshot %dx%d: %s", window->width(), window->height(), qPrintable(path));
}

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks the platform plugin as it is constructed. A value
    // already set is kept, so the test can also be run on a visible desktop.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Declared after app and so destroyed before it, along with any window it still holds; widgets
    // must not outlive the QApplication.
    test_probe_window t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_probe_window.moc"
