#pragma once

// Poses as the tests compare them: bit for bit, since every value the
// tracker hands out is an exact function of the raw report.

#include "oxel-report.h"
#include "plugin-api.hpp"

#include <QtEndian>

#include <array>
#include <cstring>

namespace oxel_test {

using pose_array = std::array<double, pose_size>;

// The pose the raw values stand for, worked out here rather than by the
// plugin's decoder: a test that asked the decoder would only learn that it
// agrees with itself.
inline pose_array decoded(const oxel_report::raw_pose& r)
{
    const auto scaled = [](qint32 raw, double full_scale) { return double(raw) / 2147483647.0 * full_scale; };
    return {scaled(r.x, 200.0), scaled(r.y, 200.0), scaled(r.z, 200.0),
            scaled(r.yaw, 180.0), scaled(r.pitch, 180.0), scaled(r.roll, 180.0)};
}

// The pose a 33-byte pose report carries, read at the report's offsets as
// written here: yaw, pitch, roll, x, y, z from byte 1 on, little-endian.
inline pose_array decoded_report(const unsigned char* report)
{
    const auto raw = [report](int offset) { return qFromLittleEndian<qint32>(report + offset); };
    const auto scaled = [](qint32 raw, double full_scale) { return double(raw) / 2147483647.0 * full_scale; };
    return {scaled(raw(13), 200.0), scaled(raw(17), 200.0), scaled(raw(21), 200.0),
            scaled(raw(1), 180.0), scaled(raw(5), 180.0), scaled(raw(9), 180.0)};
}

// Filled with -1 first, so a read_pose that writes nothing cannot pass for zeros.
inline pose_array pose_of(ITracker& t)
{
    pose_array p;
    p.fill(-1.0);
    t.read_pose(p.data());
    return p;
}

inline bool same_bits(const pose_array& a, const pose_array& b)
{
    return std::memcmp(a.data(), b.data(), sizeof(pose_array)) == 0;
}

} // namespace oxel_test
