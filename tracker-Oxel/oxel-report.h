#pragma once

// The Oxel tracker's identity and report layout, shared by the plugin, the
// virtual device and the tests so that the wire format is written down once.
// hidapi hands reports over with the report ID in byte 0.

#include "pose-array.hpp"

#include <QtEndian>
#include <QtGlobal>

#include <array>
#include <cstddef>

constexpr unsigned short OXEL_VENDOR_ID = 0x303A;
constexpr unsigned short OXEL_PRODUCT_ID = 0x822B;

namespace oxel_report {

// Input report 1: the pose. Angles come before positions on the wire, while
// the host's pose array puts positions first.
constexpr unsigned char pose_report_id = 1;
constexpr int pose_report_size = 33;
constexpr int offset_report_id = 0;
constexpr int offset_yaw = 1;
constexpr int offset_pitch = 5;
constexpr int offset_roll = 9;
constexpr int offset_x = 13;
constexpr int offset_y = 17;
constexpr int offset_z = 21;
constexpr int offset_seq = 25;
constexpr int offset_status = 29;
static_assert(offset_status + 4 == pose_report_size, "pose report fields must end at the report size");

// Output report 2: the centring command, two bytes in all.
constexpr unsigned char recenter_report_id = 0x02;
constexpr unsigned char recenter_command = 0x99;
constexpr std::array<unsigned char, 2> recenter_report = {recenter_report_id, recenter_command};

// Raw full scale is 2^31 - 1, not 2^31: raw INT32_MIN lands just past -180.
constexpr double raw_full_scale = 2147483647.0;
constexpr double angle_scale = 180.0;
constexpr double position_scale = 200.0;

struct raw_pose
{
    qint32 yaw = 0, pitch = 0, roll = 0;
    qint32 x = 0, y = 0, z = 0;
    quint32 seq = 0, status = 0;
};

inline bool is_pose_report(const unsigned char* buf, int len)
{
    return len == pose_report_size && buf[offset_report_id] == pose_report_id;
}

// Reads the fields of a full-size buffer, whatever its report ID.
inline raw_pose read_raw_pose(const unsigned char* buf)
{
    raw_pose r;
    r.yaw = qFromLittleEndian<qint32>(buf + offset_yaw);
    r.pitch = qFromLittleEndian<qint32>(buf + offset_pitch);
    r.roll = qFromLittleEndian<qint32>(buf + offset_roll);
    r.x = qFromLittleEndian<qint32>(buf + offset_x);
    r.y = qFromLittleEndian<qint32>(buf + offset_y);
    r.z = qFromLittleEndian<qint32>(buf + offset_z);
    r.seq = qFromLittleEndian<quint32>(buf + offset_seq);
    r.status = qFromLittleEndian<quint32>(buf + offset_status);
    return r;
}

// The device's side: lays a pose report out as the device sends it.
inline std::array<unsigned char, pose_report_size> encode_pose_report(const raw_pose& r)
{
    std::array<unsigned char, pose_report_size> buf{};
    buf[offset_report_id] = pose_report_id;
    qToLittleEndian<qint32>(r.yaw, buf.data() + offset_yaw);
    qToLittleEndian<qint32>(r.pitch, buf.data() + offset_pitch);
    qToLittleEndian<qint32>(r.roll, buf.data() + offset_roll);
    qToLittleEndian<qint32>(r.x, buf.data() + offset_x);
    qToLittleEndian<qint32>(r.y, buf.data() + offset_y);
    qToLittleEndian<qint32>(r.z, buf.data() + offset_z);
    qToLittleEndian<quint32>(r.seq, buf.data() + offset_seq);
    qToLittleEndian<quint32>(r.status, buf.data() + offset_status);
    return buf;
}

inline double scale(qint32 raw, double full_scale)
{
    return static_cast<double>(raw) / raw_full_scale * full_scale;
}

// Pure: bytes in, pose out. Convert, divide, then multiply, in that order,
// so that full scale comes out exact.
inline void decode_pose(const raw_pose& r, double pose[pose_size])
{
    pose[TX] = scale(r.x, position_scale);
    pose[TY] = scale(r.y, position_scale);
    pose[TZ] = scale(r.z, position_scale);
    pose[Yaw] = scale(r.yaw, angle_scale);
    pose[Pitch] = scale(r.pitch, angle_scale);
    pose[Roll] = scale(r.roll, angle_scale);
}

} // namespace oxel_report
