#pragma once

// main() for a Qt Test that needs a real kernel HID device made through
// /dev/uhid: where there is none (this machine's kernel, or no permission)
// it reports a skip for CTest instead of failing or passing.

#include <QCoreApplication>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace oxel_test {

// Exit status CTest reads as a skip (SKIP_RETURN_CODE).
constexpr int skip_exit_code = 77;

inline bool uhid_usable(const char* where_it_runs)
{
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        std::fprintf(stderr, "SKIP: cannot open /dev/uhid (%s); %s\n", std::strerror(errno), where_it_runs);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace oxel_test

#define OXEL_UHID_TEST_MAIN(test_class, where_it_runs)              \
    int main(int argc, char** argv)                                 \
    {                                                               \
        if (!oxel_test::uhid_usable(where_it_runs))                 \
            return oxel_test::skip_exit_code;                       \
        QCoreApplication app(argc, argv);                           \
        test_class t;                                               \
        return QTest::qExec(&t, argc, argv);                        \
    }
