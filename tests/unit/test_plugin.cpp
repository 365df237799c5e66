// The built plugin as a host sees it: loaded by path, three names resolved,
// every object owned and deleted through the host's interfaces. It runs
// against the real hidapi with no tracker attached.

#include "log-capture.h"
#include "plugin-api.hpp"

#include <QApplication>
#include <QLabel>
#include <QLibrary>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

class test_plugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void exports_data();
    void exports();
    void metadata();
    void start_without_device();
    void dialog();

private:
    QLibrary library{QStringLiteral(OXEL_PLUGIN_PATH)};
    tracker_constructor_fn make_tracker = nullptr;
    tracker_dialog_fn make_dialog = nullptr;
    tracker_metadata_fn make_metadata = nullptr;
};

void test_plugin::initTestCase()
{
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    make_tracker = reinterpret_cast<tracker_constructor_fn>(library.resolve("GetConstructor"));
    make_dialog = reinterpret_cast<tracker_dialog_fn>(library.resolve("GetDialog"));
    make_metadata = reinterpret_cast<tracker_metadata_fn>(library.resolve("GetMetadata"));
    QVERIFY(make_tracker && make_dialog && make_metadata);
}

void test_plugin::cleanupTestCase()
{
    QVERIFY2(library.unload(), qPrintable(library.errorString()));
    QVERIFY(QImage(QStringLiteral(":/oxel.png")).isNull());
}

void test_plugin::exports_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("GetConstructor") << QByteArray("GetConstructor") << true;
    QTest::newRow("GetDialog") << QByteArray("GetDialog") << true;
    QTest::newRow("GetMetadata") << QByteArray("GetMetadata") << true;
    QTest::newRow("candidate listing stays inside") << QByteArray("_Z24dump_oxel_hid_candidatestt") << false;
    QTest::newRow("no Qt plugin instance") << QByteArray("qt_plugin_instance") << false;
}

void test_plugin::exports()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, found);
    QCOMPARE(library.resolve(name.constData()) != nullptr, found);
}

void test_plugin::metadata()
{
    std::unique_ptr<Metadata_> first(make_metadata());
    std::unique_ptr<Metadata_> second(make_metadata());
    QVERIFY(first && second);
    QVERIFY(first.get() != second.get());

    first.reset();
    QCOMPARE(second->display_name(), QStringLiteral("Oxel Headtracker"));
    const QIcon icon = second->icon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.pixmap(64, 64).size(), QSize(64, 64));

    const QImage image(QStringLiteral(":/oxel.png"));
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(image.depth(), 32);

    // It is a QObject through Metadata's own meta-object.
    auto* object = dynamic_cast<QObject*>(second.get());
    QVERIFY(object);
    QCOMPARE(object->metaObject(), &Metadata::staticMetaObject);
}

void test_plugin::start_without_device()
{
    log_capture log;
    std::unique_ptr<ITracker> tracker(make_tracker());
    const module_status st = tracker->start_tracker();
    QVERIFY(!st.is_ok());
    QCOMPARE(st.message(), QStringLiteral("Oxel HID device not found."));
    QVERIFY(!tracker->recenter());
    double pose[6] = {1, 1, 1, 1, 1, 1};
    tracker->read_pose(pose);
    for (double v : pose)
        QCOMPARE(v, 0.0 + 0.0);
    tracker.reset();
    QCOMPARE(log.lines(), QStringList());
}

void test_plugin::dialog()
{
    std::unique_ptr<ITrackerDialog> dialog(make_dialog());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Oxel Headtracker"));
    QCOMPARE(dialog->metaObject()->className(), "tracker_oxel_dialog");
    QCOMPARE(dialog->metaObject()->superClass(), &plugin_api::detail::BaseDialog::staticMetaObject);
    QCOMPARE(dialog->qt_metacast("tracker_oxel_dialog"), static_cast<void*>(dialog.get()));

    const auto widgets = dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(widgets.size(), 2);
    auto* layout = qobject_cast<QVBoxLayout*>(dialog->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 2);
    auto* label = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    auto* button = qobject_cast<QPushButton*>(layout->itemAt(1)->widget());
    QVERIFY(label && button);
    QCOMPARE(label->text(), QStringLiteral("Oxel uses USB HID for tracking.\nNo COM port configuration is required."));
    QCOMPARE(button->text(), QStringLiteral("Close"));

    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QVERIFY(label->y() < button->y());

    QSignalSpy closing(dialog.get(), &plugin_api::detail::BaseDialog::closing);
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(closing.count(), 1);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!dialog->isVisible());
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test_plugin t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_plugin.moc"
