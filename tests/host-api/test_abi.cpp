// The virtual slots a host calls through, pinned to the order the host was
// built with. The plugin, the host stand-ins and every other test compile
// against the same header, so a reordered declaration there would pass them
// all and still send a real host's read_pose into recenter. The expected
// numbers below are written from the host's documented order, not read from
// the header.
//
// Itanium C++ ABI (gcc and clang on Linux, mingw on Windows): a pointer to a
// virtual member function holds 1 + the byte offset of its slot, and a
// virtual destructor fills two slots, the complete-object one first and then
// the deleting one. MSVC's pointers to members are thunks that say nothing
// about slots, so there the test skips.

#include "plugin-api.hpp"

#include <QTest>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>

#if defined(__GNUC__) && !defined(_MSC_VER)
#define OXEL_ITANIUM_ABI 1
#endif

namespace {

struct member_pointer_bits
{
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
};

// The slot number of a virtual member function, or -1 for a non-virtual one.
template <typename Pmf>
int slot_of(Pmf pmf)
{
    static_assert(sizeof(Pmf) == sizeof(member_pointer_bits), "not an Itanium pointer to member function");
    member_pointer_bits b;
    std::memcpy(&b, &pmf, sizeof b);
#if defined(__arm__)
    // 32-bit ARM keeps the virtual flag in the low bit of the adjustment.
    if (!(b.adj & 1))
        return -1;
    return int(b.ptr / std::ptrdiff_t(sizeof(void*)));
#else
    if (!(b.ptr & 1))
        return -1;
    return int((b.ptr - 1) / std::ptrdiff_t(sizeof(void*)));
#endif
}

// Objects whose destruction shows, for the destructor's slots.
struct probe_tracker final : ITracker
{
    explicit probe_tracker(bool& destroyed) : destroyed(destroyed) {}
    ~probe_tracker() override { destroyed = true; }
    module_status start_tracker() override { return status_ok(); }
    void read_pose(double*) override {}
    bool& destroyed;
};

struct probe_metadata final : Metadata_
{
    explicit probe_metadata(bool& destroyed) : destroyed(destroyed) {}
    ~probe_metadata() override { destroyed = true; }
    QString display_name() override { return {}; }
    QIcon icon() override { return {}; }
    bool& destroyed;
};

// A destructor has no member pointer, so its slot is found by running the
// vtable entry as the complete-object destructor (it takes only `this`) on
// an object built in place, and seeing whether the object was destroyed.
template <typename Base, typename Derived>
bool runs_destructor(int slot)
{
    alignas(Derived) unsigned char storage[sizeof(Derived)];
    bool destroyed = false;
    Base* object = new (storage) Derived(destroyed);
    void* const* vtable;
    std::memcpy(&vtable, static_cast<void*>(object), sizeof vtable);
    void (*entry)(Base*);
    std::memcpy(&entry, &vtable[slot], sizeof entry);
    entry(object);
    return destroyed;
}

} // namespace

class test_abi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void virtual_slots_data();
    void virtual_slots();
    void destructor_slots();
};

void test_abi::initTestCase()
{
#ifndef OXEL_ITANIUM_ABI
    QSKIP("virtual slots are read from Itanium C++ ABI member pointers; this compiler uses another ABI");
#endif
}

void test_abi::virtual_slots_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("expected");

#ifdef OXEL_ITANIUM_ABI
    // ITracker: the destructor's two entries, then the three operations.
    QTest::newRow("ITracker::start_tracker") << slot_of(&ITracker::start_tracker) << 2;
    QTest::newRow("ITracker::read_pose") << slot_of(&ITracker::read_pose) << 3;
    QTest::newRow("ITracker::recenter") << slot_of(&ITracker::recenter) << 4;

    // Metadata_: the two queries, then the destructor.
    QTest::newRow("Metadata_::display_name") << slot_of(&Metadata_::display_name) << 0;
    QTest::newRow("Metadata_::icon") << slot_of(&Metadata_::icon) << 1;

    // The dialog's own virtuals follow QDialog's, whose last is reject() for
    // as long as Qt 6 keeps its binary compatibility.
    using plugin_api::detail::BaseDialog;
    const int qdialog_last = slot_of(&QDialog::reject);
    QTest::newRow("QDialog::reject is virtual") << int(qdialog_last >= 0) << 1;
    QTest::newRow("BaseDialog::embeddable") << slot_of(&BaseDialog::embeddable) - qdialog_last << 1;
    QTest::newRow("BaseDialog::set_buttons_visible") << slot_of(&BaseDialog::set_buttons_visible) - qdialog_last << 2;
    QTest::newRow("BaseDialog::save") << slot_of(&BaseDialog::save) - qdialog_last << 3;
    QTest::newRow("BaseDialog::reload") << slot_of(&BaseDialog::reload) - qdialog_last << 4;
    QTest::newRow("ITrackerDialog::register_tracker") << slot_of(&ITrackerDialog::register_tracker) - qdialog_last << 5;
    QTest::newRow("ITrackerDialog::unregister_tracker") << slot_of(&ITrackerDialog::unregister_tracker) - qdialog_last << 6;
#endif
}

void test_abi::virtual_slots()
{
    QFETCH(int, slot);
    QFETCH(int, expected);
    QCOMPARE(slot, expected);
}

void test_abi::destructor_slots()
{
#if defined(_WIN32) && !defined(_WIN64)
    QSKIP("32-bit Windows passes `this` to member functions in a register of its own: a vtable entry cannot be called as a plain function");
#elif defined(OXEL_ITANIUM_ABI)
    // Only a slot that no named operation holds may be run blind.
    const int tracker_named[] = {slot_of(&ITracker::start_tracker), slot_of(&ITracker::read_pose),
                                 slot_of(&ITracker::recenter)};
    QVERIFY(std::none_of(std::begin(tracker_named), std::end(tracker_named), [](int s) { return s < 2; }));
    QVERIFY2((runs_destructor<ITracker, probe_tracker>(0)), "ITracker's slot 0 is not its destructor");

    const int metadata_named[] = {slot_of(&Metadata_::display_name), slot_of(&Metadata_::icon)};
    QVERIFY(std::none_of(std::begin(metadata_named), std::end(metadata_named), [](int s) { return s == 2; }));
    QVERIFY2((runs_destructor<Metadata_, probe_metadata>(2)), "Metadata_'s slot 2 is not its destructor");
#endif
}

QTEST_APPLESS_MAIN(test_abi)
#include "test_abi.moc"
