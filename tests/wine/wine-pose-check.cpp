// wine-pose-check VALUES LOG — the Linux side of the wine end-to-end test.
//
// Reads the values file the virtual tracker replays and the Windows probe's
// log (its csv pose lines and messages, in the order written) and checks
// every pose against this build's own decode of those lines, bit for bit:
//   - before the first pose that is not all zeros, zeros (nothing read yet);
//   - until the probe says "recenter: accepted", the decode of a values line;
//   - after it, also a line re-zeroed on one other line, as the virtual
//     tracker does once the centring command arrives: its orientation less
//     that of the line it sent last, the same line for the rest of the log.
// It also tells whether every values line has come through yet (plainly or
// re-zeroed). A last line without its line end is still being written and
// is left for the next look.
//
// Exit status: 0 all poses right and every line seen; 3 all poses right so
// far but some line not seen yet (look again later); 1 a wrong pose or a
// malformed pose line; 2 bad arguments or an unreadable file.

#include "pose-check.h"
#include "virtual-device.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace oxel_report;
using oxel_test::decoded;
using oxel_test::pose_array;
using oxel_test::same_bits;

namespace {

const QByteArray recenter_accepted = "recenter: accepted by the plugin";

qint32 saturate(std::int64_t v)
{
    return static_cast<qint32>(std::clamp<std::int64_t>(v, std::numeric_limits<qint32>::min(),
                                                        std::numeric_limits<qint32>::max()));
}

// Line v as the device sends it once re-zeroed on line o.
raw_pose rezeroed(const raw_pose& v, const raw_pose& o)
{
    raw_pose r = v;
    r.yaw = saturate(std::int64_t(v.yaw) - o.yaw);
    r.pitch = saturate(std::int64_t(v.pitch) - o.pitch);
    r.roll = saturate(std::int64_t(v.roll) - o.roll);
    return r;
}

constexpr int shown_failures = 5;

// The line whose decode is nearest, for the message: the smallest largest
// difference on any axis, relative to the axis's full scale.
std::size_t closest(const std::vector<pose_array>& lines, const pose_array& p)
{
    std::size_t best = 0;
    double best_distance = -1.0;
    for (std::size_t v = 0; v < lines.size(); ++v)
    {
        double d = 0.0;
        for (int i = 0; i < pose_size; ++i)
            d = std::max(d, std::abs(lines[v][i] - p[i]) / (i < Yaw ? position_scale : angle_scale));
        if (best_distance < 0.0 || d < best_distance)
        {
            best = v;
            best_distance = d;
        }
    }
    return best;
}

std::string describe(const pose_array& p)
{
    std::string s;
    for (double v : p)
    {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s%.17g", s.empty() ? "" : ",", v);
        s += buf;
    }
    return s;
}

// "12.345,x,y,z,yaw,pitch,roll": true for a pose line, whose values must then
// all parse; false for any other line.
bool pose_line(const QByteArray& line, pose_array& pose, bool& malformed)
{
    const QList<QByteArray> f = line.split(',');
    malformed = false;
    if (f.size() != 1 + pose_size)
        return false;
    bool ok = false;
    f[0].toDouble(&ok);
    if (!ok)
        return false;
    for (int i = 0; i < pose_size; ++i)
    {
        pose[i] = f[i + 1].toDouble(&ok);
        malformed = malformed || !ok;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: wine-pose-check VALUES LOG\n");
        return 2;
    }
    std::string error;
    const std::vector<raw_pose> values = oxel_virtual::read_values_file(argv[1], error);
    if (!error.empty())
    {
        std::fprintf(stderr, "wine-pose-check: %s\n", error.c_str());
        return 2;
    }
    QFile log(QString::fromLocal8Bit(argv[2]));
    if (!log.open(QIODevice::ReadOnly))
    {
        std::fprintf(stderr, "wine-pose-check: cannot read %s\n", argv[2]);
        return 2;
    }
    QByteArray text = log.readAll();
    text.truncate(text.lastIndexOf('\n') + 1);

    const std::size_t n = values.size();
    std::vector<pose_array> plain(n);
    std::vector<std::vector<pose_array>> moved(n, std::vector<pose_array>(n)); // [line][zeroed on]
    for (std::size_t v = 0; v < n; ++v)
    {
        plain[v] = decoded(values[v]);
        for (std::size_t o = 0; o < n; ++o)
            moved[v][o] = decoded(rezeroed(values[v], values[o]));
    }

    std::set<std::size_t> zeroed_on; // lines the re-zeroed poses so far agree on
    for (std::size_t o = 0; o < n; ++o)
        zeroed_on.insert(o);
    bool rezeroed_seen = false;
    std::vector<bool> seen_plain(n, false);
    std::vector<std::vector<bool>> seen_moved(n, std::vector<bool>(n, false));
    bool recentred = false, any_nonzero = false;
    int poses = 0, zeros = 0, after_recenter = 0, failures = 0;
    const pose_array zero{};

    int number = 0;
    for (QByteArray line : text.split('\n'))
    {
        ++number;
        if (line.endsWith('\r')) // Windows text mode
            line.chop(1);
        if (line.trimmed() == recenter_accepted)
        {
            recentred = true;
            continue;
        }
        pose_array pose;
        bool malformed = false;
        if (!pose_line(line, pose, malformed))
            continue;
        ++poses;
        if (malformed)
        {
            if (++failures <= shown_failures)
                std::printf("FAIL: log line %d is a pose line with a value that is not a number: %s\n", number, line.constData());
            continue;
        }
        if (recentred)
            ++after_recenter;
        if (!any_nonzero && same_bits(pose, zero))
        {
            ++zeros;
            continue;
        }
        any_nonzero = true;

        bool matched = false;
        if (!rezeroed_seen)
        {
            for (std::size_t v = 0; v < n; ++v)
                if (same_bits(pose, plain[v]))
                {
                    seen_plain[v] = true;
                    matched = true;
                }
        }
        if (!matched && recentred)
        {
            std::set<std::size_t> agree;
            for (std::size_t o : zeroed_on)
                for (std::size_t v = 0; v < n; ++v)
                    if (same_bits(pose, moved[v][o]))
                        agree.insert(o);
            if (!agree.empty())
            {
                zeroed_on = agree;
                rezeroed_seen = true;
                matched = true;
                for (std::size_t o : zeroed_on)
                    for (std::size_t v = 0; v < n; ++v)
                        if (same_bits(pose, moved[v][o]))
                            seen_moved[v][o] = true;
            }
        }
        if (!matched)
        {
            if (++failures <= shown_failures)
            {
                std::printf("FAIL: log line %d: pose %s is not the decode of any values line%s\n", number,
                            describe(pose).c_str(),
                            recentred ? " (nor of one re-zeroed on a line the earlier poses agree on)" : "");
                const std::size_t c = closest(plain, pose);
                std::printf("      the nearest, values line %zu, decodes to %s\n", c + 1, describe(plain[c]).c_str());
            }
        }
    }

    std::vector<std::size_t> missing;
    for (std::size_t v = 0; v < n; ++v)
    {
        bool seen = seen_plain[v];
        for (std::size_t o : zeroed_on)
            seen = seen || (rezeroed_seen && seen_moved[v][o]);
        if (!seen)
            missing.push_back(v + 1);
    }

    std::printf("poses: %d (%d leading zeros, %d after the recentre); values lines seen: %zu of %zu",
                poses, zeros, after_recenter, n - missing.size(), n);
    if (rezeroed_seen)
    {
        std::printf("; re-zeroed on line");
        for (std::size_t o : zeroed_on)
            std::printf(" %zu", o + 1);
    }
    std::printf("\n");
    if (failures)
    {
        if (failures > shown_failures)
            std::printf("FAIL: %d wrong poses in all; the first %d are shown\n", failures, shown_failures);
        return 1;
    }
    if (!missing.empty())
    {
        std::printf("not seen yet: values line");
        for (std::size_t v : missing)
            std::printf(" %zu", v);
        std::printf("\n");
        return 3;
    }
    return 0;
}
