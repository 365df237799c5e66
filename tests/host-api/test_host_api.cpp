// The host side of the interface: what a host relies on when it reads a
// start status or closes a tracker's settings dialog.

#include "plugin-api.hpp"

#include <QSignalSpy>
#include <QTest>

namespace {

// A tracker that overrides only what it must.
struct minimal_tracker : ITracker
{
    module_status start_tracker() override { return ITracker::status_ok(); }
    void read_pose(double*) override {}
};

struct recording_dialog : ITrackerDialog
{
    int saves = 0, reloads = 0;
    void save() override { ++saves; }
    void reload() override { ++reloads; }
};

} // namespace

class test_host_api : public QObject
{
    Q_OBJECT

private slots:
    void module_status_data();
    void module_status();
    void dialog_endings_data();
    void dialog_endings();
    void dialog_defaults();
    void recenter_default();
};

void test_host_api::module_status_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::newRow("success") << true << QString();
    QTest::newRow("error with a message") << false << "Oxel HID device not found.";
    QTest::newRow("error with an empty message") << false << "";
    // A null QString, not "": an error made from one is still an error.
    QTest::newRow("error with a null message") << false << QString();
}

void test_host_api::module_status()
{
    QFETCH(bool, ok);
    QFETCH(QString, message);
    // The row's premise: the null string survives the data table.
    if (QByteArray(QTest::currentDataTag()) == "error with a null message")
        QVERIFY(message.isNull());
    const ::module_status st = ok ? ITracker::status_ok() : ITracker::error(message);
    const ::module_status copy = st;
    QCOMPARE(copy.is_ok(), ok);
    QCOMPARE(copy.message(), ok ? QString() : message);
}

// The ways a dialog can end.
enum class dialog_ending { close, accept, reject };
Q_DECLARE_METATYPE(dialog_ending)

void test_host_api::dialog_endings_data()
{
    QTest::addColumn<dialog_ending>("how");
    QTest::addColumn<int>("closing");
    QTest::addColumn<int>("saves");
    QTest::addColumn<int>("reloads");
    QTest::newRow("close()") << dialog_ending::close << 1 << 0 << 1;
    QTest::newRow("accept()") << dialog_ending::accept << 0 << 1 << 0;
    QTest::newRow("reject()") << dialog_ending::reject << 0 << 0 << 1;
}

void test_host_api::dialog_endings()
{
    QFETCH(dialog_ending, how);
    QFETCH(int, closing);
    QFETCH(int, saves);
    QFETCH(int, reloads);

    recording_dialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closing_spy(&dialog, &plugin_api::detail::BaseDialog::closing);
    QSignalSpy finished_spy(&dialog, &QDialog::finished);

    switch (how)
    {
    case dialog_ending::close: QVERIFY(dialog.close()); break;
    case dialog_ending::accept: dialog.accept(); break;
    case dialog_ending::reject: dialog.reject(); break;
    }

    QVERIFY(!dialog.isVisible());
    QCOMPARE(closing_spy.count(), closing);
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(dialog.saves, saves);
    QCOMPARE(dialog.reloads, reloads);

    // A dialog that is not shown has nothing to keep or throw away.
    dialog.reject();
    QCOMPARE(dialog.saves + dialog.reloads, saves + reloads);
}

void test_host_api::dialog_defaults()
{
    ITrackerDialog dialog;
    QVERIFY(!dialog.embeddable());
    QCOMPARE(dialog.metaObject(), &plugin_api::detail::BaseDialog::staticMetaObject);
    QCOMPARE(dialog.metaObject()->superClass(), &QDialog::staticMetaObject);
}

// A plugin that cannot recentre must not read as having done it.
void test_host_api::recenter_default()
{
    minimal_tracker tracker;
    ITracker& host_view = tracker;
    QCOMPARE(host_view.recenter(), false);
}

QTEST_MAIN(test_host_api)
#include "test_host_api.moc"
