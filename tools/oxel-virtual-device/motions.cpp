// The motions a virtual tracker streams: raw values for each report.

#include "virtual-device.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oxel_virtual {

using oxel_report::raw_pose;

// Matches the whole name, case included; an unknown name returns false and leaves out as it was.
bool parse_motion(const std::string& name, motion& out)
{
    static const std::pair<const char*, motion> names[] = {
        {"still", motion::still}, {"head", motion::head}, {"sweep", motion::sweep}, {"file", motion::file}};
    for (const auto& n : names)
        if (name == n.first)
        {
            out = n.second;
            return true;
        }
    return false;
}

static qint32 to_raw(double value, double full_scale)
{
    // Clamped while still a double, because casting an out-of-range double to qint32 is undefined.
    // A value equal to full_scale gives raw_full_scale before the clamp.
    const double raw = std::round(value / full_scale * oxel_report::raw_full_scale);
    return static_cast<qint32>(std::clamp(raw, -2147483648.0, 2147483647.0));
}

static raw_pose head_pose(double t)
{
    // Incommensurate frequencies so the movement never visibly repeats.
    constexpr double two_pi = 6.283185307179586;
    const auto wave = [t](double amplitude, double hz, double phase) {
        return amplitude * std::sin(two_pi * hz * t + phase);
    };
    raw_pose p;
    p.yaw = to_raw(wave(35.0, 0.11, 0.0) + wave(10.0, 0.37, 0.5), oxel_report::angle_scale);
    p.pitch = to_raw(wave(15.0, 0.17, 1.0), oxel_report::angle_scale);
    p.roll = to_raw(wave(8.0, 0.23, 2.0), oxel_report::angle_scale);
    p.x = to_raw(wave(20.0, 0.09, 0.3), oxel_report::position_scale);
    p.y = to_raw(wave(10.0, 0.13, 1.3), oxel_report::position_scale);
    p.z = to_raw(wave(15.0, 0.07, 2.3), oxel_report::position_scale);
    return p;
}

static raw_pose sweep_pose(std::uint64_t n)
{
    // Each axis in turn ramps 0 -> max -> 0 -> min -> 0, hitting both
    // extremes exactly, while the others rest at 0.
    constexpr std::int64_t ramp = 50;
    constexpr std::int64_t per_axis = 4 * ramp;
    // One cycle is 6 * 200 = 1200 reports. For n = 250, axis is 1 (pitch), step 50, phase 1 and j
    // 0, which is pitch at its maximum.
    const std::int64_t k = static_cast<std::int64_t>(n % (6 * per_axis));
    const int axis = static_cast<int>(k / per_axis);
    const std::int64_t step = k % per_axis;
    const std::int64_t phase = step / ramp, j = step % ramp;
    // Held in 64 bits because max * j is formed before the division and reaches about 107 billion,
    // far past qint32.
    constexpr std::int64_t max = std::numeric_limits<qint32>::max();
    constexpr std::int64_t min = std::numeric_limits<qint32>::min();
    std::int64_t v = 0;
    switch (phase)
    {
    case 0: v = max * j / ramp; break;
    case 1: v = max * (ramp - j) / ramp; break;
    case 2: v = min * j / ramp; break;
    default: v = min * (ramp - j) / ramp; break;
    }
    // The extremes themselves, at the turning points.
    if (phase == 1 && j == 0)
        v = max;
    if (phase == 3 && j == 0)
        v = min;

    raw_pose p;
    // The order here decides which axis ramps first; the index runs from 0 to 5.
    qint32* axes[] = {&p.yaw, &p.pitch, &p.roll, &p.x, &p.y, &p.z};
    *axes[axis] = static_cast<qint32>(v);
    return p;
}

// Head follows t alone, while sweep and file follow n alone. stream() passes total_sent as n,
// which a busy send does not advance, so no sweep step or file value is skipped; t restarts with
// each stream() call, so head begins again after a replug.
raw_pose motion_pose(motion kind, std::uint64_t n, double t, const std::vector<raw_pose>& values)
{
    switch (kind)
    {
    case motion::still: return raw_pose{};
    case motion::head: return head_pose(t);
    case motion::sweep: return sweep_pose(n);
    // The list repeats: with 3 values, n = 7 picks values[1]. The empty test also keeps the modulo
    // from dividing by zero.
    case motion::file: return values.empty() ? raw_pose{} : values[n % values.size()];
    }
    return raw_pose{};
}

} // namespace oxel_virtual
