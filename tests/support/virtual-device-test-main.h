#pragma once

// main() for a Qt Test that needs a real kernel HID device made by the
// virtual device: where its transport cannot run (this machine's kernel, no
// permission, no USB device controller) it reports a skip for CTest
// instead of failing or passing.
//
// The transport is the run's, not the test's: OXEL_TEST_TRANSPORT=usb runs
// the same cases on a USB HID gadget, unset or uhid on uhid. CMake adds one
// run of each guest test per transport.

#include "virtual-device.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace oxel_test {

// Exit status CTest reads as a skip (SKIP_RETURN_CODE).
constexpr int skip_exit_code = 77;

// The transport of this run; a name that is neither ends the run as a usage
// error rather than testing the wrong thing.
inline oxel_virtual::transport test_transport()
{
    const char* name = std::getenv("OXEL_TEST_TRANSPORT");
    oxel_virtual::transport kind = oxel_virtual::transport::uhid;
    if (name && *name && !oxel_virtual::parse_transport(name, kind))
    {
        std::fprintf(stderr, "OXEL_TEST_TRANSPORT=%s: use uhid or usb\n", name);
        std::exit(2);
    }
    return kind;
}

// An identity on this run's transport.
inline oxel_virtual::identity test_identity(const std::string& tag)
{
    oxel_virtual::identity id;
    id.tag = tag;
    id.kind = test_transport();
    return id;
}

inline bool transport_usable(const char* where_it_runs)
{
    const oxel_virtual::transport kind = test_transport();
    const std::string why = oxel_virtual::transport_unavailable(kind);
    if (!why.empty())
    {
        std::fprintf(stderr, "SKIP: no virtual device on %s (%s); %s\n", oxel_virtual::transport_name(kind),
                     why.c_str(), where_it_runs);
        return false;
    }
    return true;
}

} // namespace oxel_test

#define OXEL_VIRTUAL_DEVICE_TEST_MAIN(test_class, where_it_runs)    \
    int main(int argc, char** argv)                                 \
    {                                                               \
        if (!oxel_test::transport_usable(where_it_runs))            \
            return oxel_test::skip_exit_code;                       \
        QCoreApplication app(argc, argv);                           \
        test_class t;                                               \
        return QTest::qExec(&t, argc, argv);                        \
    }
