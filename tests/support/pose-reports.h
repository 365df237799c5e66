#pragma once

// Pose reports as the device sends them and hidapi hands them over, written
// out byte by byte, each with what it must come to: the pose the host reads
// (x, y, z, yaw, pitch, roll), the seq and status words, and the report
// dump line the tracker writes for it. Nothing here is computed: the values
// were worked out by hand and with Python's doubles (raw / 2147483647.0 *
// scale, in that order), so that a test checks the plugin against the wire
// format rather than against the plugin's own idea of it.

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <iterator>
#include <vector>

namespace oxel_test {

struct pose_report_case
{
    const char* name;
    const char* hex; // 33 bytes: report ID 1, then yaw pitch roll x y z seq status, little-endian
    std::array<double, 6> pose;
    quint32 seq, status;
    const char* dump;
};

inline const pose_report_case pose_reports[] = {
    {"all zero",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
     {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 0, 0,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 0 pitch= 0 roll= 0 x= 0 y= 0 z= 0 seq= 0 status= 0"},
    // A value of its own in every field: two fields read from each other's
    // place show at once.
    {"each field its own value",
     "01 40 42 0f 00 80 7b e1 ff c0 c6 2d 00 00 f7 c2 "
     "ff 40 4b 4c 00 80 72 a4 ff 07 00 00 00 08 00 00 00",
     {-0.37252903001966375, 0.4656612875245797, -0.5587935450294956, 0.08381903175442434, -0.1676380635088487,
      0.25145709526327303},
     7, 8,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 1000000 pitch= -2000000 roll= 3000000"
     " x= -4000000 y= 5000000 z= -6000000 seq= 7 status= 8"},
    // 0x80000000 is one count past full scale, and is not clamped.
    {"full scale both ways",
     "01 ff ff ff 7f 01 00 00 80 00 00 00 80 00 00 00 "
     "80 ff ff ff 7f 01 00 00 80 ff ff ff ff 00 00 00 80",
     {-200.00000009313226, 200.0, -200.0, 180.0, -180.0, -180.00000008381903}, 4294967295u, 2147483648u,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 2147483647 pitch= -2147483647 roll= -2147483648"
     " x= -2147483648 y= 2147483647 z= -2147483647 seq= 4294967295 status= 2147483648"},
    {"a few counts each way",
     "01 01 00 00 00 ff ff ff ff 02 00 00 00 fe ff ff "
     "ff 03 00 00 00 fd ff ff ff 04 03 02 01 d0 c0 b0 a0",
     {-1.8626451500983188e-07, 2.793967725147478e-07, -2.793967725147478e-07, 8.381903175442434e-08,
      -8.381903175442434e-08, 1.676380635088487e-07},
     16909060, 2695938256u,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 1 pitch= -1 roll= 2 x= -2 y= 3 z= -3"
     " seq= 16909060 status= 2695938256"},
    // Raw values where multiplying by a precomputed 1 / 2147483647.0 rounds
    // to another double than dividing does, on every axis.
    {"where a reciprocal would round otherwise",
     "01 80 ca 9a 3b 00 6b ca 88 a0 c2 eb 0b 80 33 65 "
     "c4 80 46 c3 23 40 a3 e1 11 00 28 6b ee 11 00 00 00",
     {-93.13231710956074, 55.87936642387853, 27.939683211939265, 83.81904248326042, -167.63808496652084,
      16.763819761929952},
     4000000000u, 17,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 1000000128 pitch= -2000000256 roll= 200000160"
     " x= -1000000640 y= 600000128 z= 300000064 seq= 4000000000 status= 17"},
    {"half scale and byte patterns",
     "01 00 00 00 40 00 00 00 c0 01 ff 80 7f ff 00 ff "
     "00 00 00 00 ff 78 56 34 12 01 00 00 00 fe ff ff ff",
     {1.5564202338254174, -1.5625000007275958, 28.444444401396645, 90.00000004190952, -90.00000004190952,
      179.30234687370358},
     1, 4294967294u,
     "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 1073741824 pitch= -1073741824 roll= 2139160321"
     " x= 16711935 y= -16777216 z= 305419896 seq= 1 status= 4294967294"},
};
constexpr std::size_t pose_report_count = std::size(pose_reports);

inline std::vector<unsigned char> bytes_of(const char* hex)
{
    const QByteArray b = QByteArray::fromHex(hex);
    return std::vector<unsigned char>(b.begin(), b.end());
}

} // namespace oxel_test
