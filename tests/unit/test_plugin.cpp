// The built plugin as a host sees it: loaded by path, three names resolved,
// every object owned and deleted through the host's interfaces. It runs
// against the real hidapi with no tracker attached.

#include "loaded-plugin.h"
#include "log-capture.h"
#include "plugin-api.hpp"

#include <QApplication>
#include <QFile>
#include <QtEndian>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

quint64 bits(double v)
{
    quint64 b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

class test_plugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void exports_data();
    void exports();
    void every_call_a_new_object_data();
    void every_call_a_new_object();
    void metadata();
    void icon_image();
    void start_without_device();
    void dialog();

private:
    oxel_test::loaded_plugin plugin;
};

void test_plugin::initTestCase()
{
    const QString error = plugin.load(QStringLiteral(OXEL_PLUGIN_PATH));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void test_plugin::cleanupTestCase()
{
    const QString error = plugin.unload();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QImage(QStringLiteral(":/oxel.png")).isNull());
}

void test_plugin::exports_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("GetConstructor") << QByteArray("GetConstructor") << true;
    QTest::newRow("GetDialog") << QByteArray("GetDialog") << true;
    QTest::newRow("GetMetadata") << QByteArray("GetMetadata") << true;
    // The Itanium C++ mangling of dump_oxel_hid_candidates(unsigned short, unsigned short); a C++
    // function has to be looked up by its mangled name.
    QTest::newRow("candidate listing stays inside") << QByteArray("_Z24dump_oxel_hid_candidatestt") << false;
    // The entry point Qt's own plugin macro exports; this library is resolved by plain names
    // instead.
    QTest::newRow("no Qt plugin instance") << QByteArray("qt_plugin_instance") << false;
}

void test_plugin::exports()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, found);
    QCOMPARE(plugin.library.resolve(name.constData()) != nullptr, found);
}

void test_plugin::every_call_a_new_object_data()
{
    QTest::addColumn<QByteArray>("factory");
    QTest::newRow("GetConstructor") << QByteArray("GetConstructor");
    QTest::newRow("GetDialog") << QByteArray("GetDialog");
    QTest::newRow("GetMetadata") << QByteArray("GetMetadata");
}

namespace {

// Two calls of one factory, each object held as the host holds it, through
// the interface it came as: a check that fails still deletes both.
template <typename Interface, typename Check>
void two_new_objects(Interface* (*factory)(), const QByteArray& name, Check check_usable)
{
    std::unique_ptr<Interface> first(factory());
    QVERIFY(first);
    Interface* const made = factory();
    // The same object twice must not be owned twice.
    std::unique_ptr<Interface> second(made == first.get() ? nullptr : made);
    QVERIFY2(made != first.get(), name + " returned the same object twice");
    QVERIFY(second);
    first.reset();

    // The one left is whole and usable.
    check_usable(*second);
}

} // namespace

// The host owns and deletes what every call returns: a factory that handed
// out one object twice would have it deleted twice.
void test_plugin::every_call_a_new_object()
{
    QFETCH(QByteArray, factory);
    if (factory == "GetConstructor")
        two_new_objects(plugin.make_tracker, factory, [](ITracker& tracker) {
            double pose[6] = {1, 1, 1, 1, 1, 1};
            tracker.read_pose(pose);
            QCOMPARE(std::count_if(std::begin(pose), std::end(pose), [](double v) { return bits(v) == 0; }),
                     std::ptrdiff_t(6));
            QVERIFY(!tracker.recenter());
        });
    else if (factory == "GetDialog")
        two_new_objects(plugin.make_dialog, factory, [](ITrackerDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Oxel Headtracker"));
            QCOMPARE(dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
        });
    else
        two_new_objects(plugin.make_metadata, factory, [](Metadata_& metadata) {
            QCOMPARE(metadata.display_name(), QStringLiteral("Oxel Headtracker"));
        });
}

void test_plugin::metadata()
{
    std::unique_ptr<Metadata_> first(plugin.make_metadata());
    std::unique_ptr<Metadata_> second(plugin.make_metadata());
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

void test_plugin::icon_image()
{
    // 64x64, 8 bits a channel, RGBA: the PNG header says so itself.
    QFile file(QStringLiteral(":/oxel.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // The 8-byte signature is followed by a 4-byte chunk length and the 4-byte type at 12, so
    // width starts at byte 16 and height at 20, both big-endian.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 64u);
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 64u);
    QCOMPARE(int(png[24]), 8); // bit depth
    QCOMPARE(int(png[25]), 6); // colour type: RGB with alpha

    // The whole figure lies inside the canvas, within a clear margin of two
    // pixels, so no shape of it is cut at the edge; and there is a figure.
    const int margin = 2;
    const QImage image = QImage(QStringLiteral(":/oxel.png")).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(64, 64));
    QStringList on_edge;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
        {
            const int alpha = qAlpha(image.pixel(x, y));
            // The distance to the nearest side, counted from 0: columns 0, 1, 62 and 63 are in the
            // margin, while x = 61 has distance 2 and is not. Rows work the same way.
            const bool edge = std::min({x, y, image.width() - 1 - x, image.height() - 1 - y}) < margin;
            if (edge && alpha != 0)
                on_edge << QStringLiteral("(%1,%2)").arg(x).arg(y);
            opaque += alpha == 255;
        }
    QVERIFY2(on_edge.isEmpty(), qPrintable(QStringLiteral("%1 pixels not transparent in the margin, first %2")
                                               .arg(on_edge.size())
                                               .arg(on_edge.mid(0, 8).join(QLatin1Char(' ')))));
    // More than 512 of the 4096 pixels must be fully opaque, so an empty image cannot pass.
    QVERIFY2(opaque > 64 * 64 / 8, qPrintable(QStringLiteral("only %1 opaque pixels").arg(opaque)));
}

void test_plugin::start_without_device()
{
    log_capture log;
    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    const module_status st = tracker->start_tracker();
    QVERIFY(!st.is_ok());
    // Under wine too (8 and 10): the Windows build's hidapi starts there and
    // lists devices through SetupDi where cfgmgr32 cannot.
    QCOMPARE(st.message(), QStringLiteral("Oxel HID device not found."));
    QVERIFY(!tracker->recenter());
    double pose[6] = {1, 1, 1, 1, 1, 1};
    tracker->read_pose(pose);
    // Positive zero, bit for bit: a pose never written, not one computed.
    for (double v : pose)
        QCOMPARE(bits(v), quint64(0));
    tracker.reset();
    QCOMPARE(log.lines(), QStringList());
}

void test_plugin::dialog()
{
    std::unique_ptr<ITrackerDialog> dialog(plugin.make_dialog());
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
    // The platform plugin is chosen while QApplication is constructed, so the variable must be set
    // before that. Offscreen needs no display; a value already in the environment is kept, and an
    // empty one counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test_plugin t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_plugin.moc"
