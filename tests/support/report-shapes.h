#pragma once

// What counts as a pose report, at the two levels that judge one. The
// decoder's is_pose_report takes a buffer as it stands: exactly 33 bytes
// with report ID 1. The reader asks the device for 33 bytes, and the device
// layer cuts a longer report to the length asked for, as hidraw does: a
// long report with ID 1 reaches the reader as its first 33 bytes and is a
// pose report there, though the decoder refuses it whole.

#include <vector>

namespace oxel_test {

struct report_shape_case
{
    const char* name;
    unsigned char report_id; // byte 0
    int length;              // the bytes the device sends
    bool decoder_takes;      // is_pose_report on those bytes
    bool reader_takes;       // the reader, which asks for 33
};

inline const report_shape_case report_shapes[] = {
    {"pose report", 1, 33, true, true},
    {"report ID 2", 2, 33, false, false},
    {"report ID 0", 0, 33, false, false},
    {"32 bytes starting with 1", 1, 32, false, false},
    {"one byte", 1, 1, false, false},
    {"34 bytes starting with 1", 1, 34, false, true},
    {"40 bytes starting with 1", 1, 40, false, true},
};

// A row's bytes made from a 33-byte pose report: its ID set, then cut to
// the row's length or lengthened with bytes of no meaning.
inline std::vector<unsigned char> shaped(const report_shape_case& c, std::vector<unsigned char> report)
{
    static const unsigned char tail[] = {0x7f, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05};
    report.at(0) = c.report_id;
    for (std::size_t i = 0; report.size() < std::size_t(c.length); ++i)
        report.push_back(tail[i % sizeof tail]);
    report.resize(std::size_t(c.length));
    return report;
}

} // namespace oxel_test
