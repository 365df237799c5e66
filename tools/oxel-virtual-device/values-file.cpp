// Values files: raw poses to replay, read as a stream with a limit.

#include "virtual-device.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace oxel_virtual {

using oxel_report::raw_pose;

std::vector<raw_pose> read_values_file(const std::string& path, std::string& error, std::size_t max_bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::vector<raw_pose> out;
    int number = 0;
    const auto take_line = [&](const std::string& line) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            return true;
        std::istringstream fields(line);
        long long v[6];
        std::string rest;
        bool ok = true;
        for (long long& x : v)
            ok = ok && (fields >> x) && x >= std::numeric_limits<qint32>::min() && x <= std::numeric_limits<qint32>::max();
        if (!ok || (fields >> rest))
        {
            error = path + ":" + std::to_string(number) +
                    ": expected six signed 32-bit integers: yaw pitch roll x y z";
            return false;
        }
        raw_pose p;
        p.yaw = qint32(v[0]), p.pitch = qint32(v[1]), p.roll = qint32(v[2]);
        p.x = qint32(v[3]), p.y = qint32(v[4]), p.z = qint32(v[5]);
        out.push_back(p);
        return true;
    };

    // Block by block, never more than max_bytes in all: a file without an
    // end or without line breaks must not take the memory with it.
    std::vector<char> block(64 * 1024);
    std::string line;
    std::size_t total = 0;
    for (;;)
    {
        in.read(block.data(), std::streamsize(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        total += got;
        if (total > max_bytes)
        {
            error = path + ": larger than " + std::to_string(max_bytes) + " bytes, the most a values file may hold";
            return {};
        }
        for (std::size_t i = 0; i < got; ++i)
        {
            if (block[i] != '\n')
            {
                line += block[i];
                continue;
            }
            if (!take_line(line))
                return {};
            line.clear();
        }
    }
    if (in.bad())
    {
        error = "cannot read " + path;
        return {};
    }
    if (!line.empty() && !take_line(line))
        return {};
    if (out.empty())
        error = path + ": no values";
    return out;
}

} // namespace oxel_virtual
