// The reports the virtual tracker sends and takes, and the report
// descriptors that declare them to the kernel.

#include "virtual-device.h"

namespace oxel_virtual {

using oxel_report::raw_pose;

namespace {

// What every interface of the tracker declares: the vendor collection's
// opening and the pose's input report, up to (not including) End Collection.
bytes pose_input_items()
{
    using oxel_report::pose_report_id;
    using oxel_report::pose_report_size;
    static_assert(pose_report_size - 1 <= 0xff, "report counts are one byte");
    return {
        0x06, 0x00, 0xff, // Usage Page (vendor defined 0xFF00): hidapi lists usage_page 0xff00
        0x09, 0x01,       // Usage (1): hidapi lists usage 0x1
        0xa1, 0x01,       // Collection (Application)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xff, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8 bits)
        0x85, pose_report_id, //   Report ID (1): the pose
        0x09, 0x02,       //   Usage (2)
        0x95, static_cast<unsigned char>(pose_report_size - 1), //   Report Count (32 bytes after the ID)
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
    };
}

// The fault injector's input reports, declared only when asked for.
bytes stray_input_items()
{
    using oxel_report::pose_report_size;
    return {
        0x85, stray_full_report_id, //   Report ID (3): fault injection, as long as a pose
        0x09, 0x04,                 //   Usage (4)
        0x95, static_cast<unsigned char>(pose_report_size - 1), //   Report Count (32 bytes)
        0x81, 0x02,                 //   Input (Data, Variable, Absolute)
        0x85, stray_short_report_id, //   Report ID (4): fault injection, shorter
        0x09, 0x05,                 //   Usage (5)
        0x95, static_cast<unsigned char>(stray_short_report_size - 1), //   Report Count (8 bytes)
        0x81, 0x02,                 //   Input (Data, Variable, Absolute)
    };
}

// The stray reports where asked for, then the end of the application
// collection that pose_input_items() opened.
bytes closed_collection(bytes d, bool declare_stray_report)
{
    if (declare_stray_report)
    {
        const bytes stray = stray_input_items();
        d.insert(d.end(), stray.begin(), stray.end());
    }
    d.push_back(0xc0); // End Collection
    return d;
}

} // namespace

bytes report_descriptor(bool declare_stray_report)
{
    using oxel_report::recenter_report;
    using oxel_report::recenter_report_id;
    static_assert(recenter_report.size() - 1 <= 0xff, "report counts are one byte");

    bytes d = pose_input_items();
    const bytes output = {
        0x85, recenter_report_id, //   Report ID (2): commands to the device
        0x09, 0x03,       //   Usage (3)
        0x95, static_cast<unsigned char>(recenter_report.size() - 1), //   Report Count (1 byte after the ID)
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
    };
    d.insert(d.end(), output.begin(), output.end());
    return closed_collection(std::move(d), declare_stray_report);
}

bytes input_only_report_descriptor(bool declare_stray_report)
{
    return closed_collection(pose_input_items(), declare_stray_report);
}

bytes stray_report(unsigned n)
{
    bytes stray;
    if (n % 2 == 0)
    {
        // Laid out as a pose, so a tracker that skips the ID test would jump
        // to these values.
        raw_pose junk;
        junk.yaw = junk.pitch = junk.roll = junk.x = junk.y = junk.z = 0x11111111;
        const auto full = oxel_report::encode_pose_report(junk);
        stray.assign(full.begin(), full.end());
        stray[0] = stray_full_report_id;
    }
    else
    {
        stray.assign(stray_short_report_size, 0x5a);
        stray[0] = stray_short_report_id;
    }
    return stray;
}

std::string hex(const bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        if (i)
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

bytes pose_report(const raw_pose& pose)
{
    const auto report = oxel_report::encode_pose_report(pose);
    return bytes(report.begin(), report.end());
}

bool is_recenter_command(const bytes& report)
{
    return report == bytes(oxel_report::recenter_report.begin(), oxel_report::recenter_report.end());
}

} // namespace oxel_virtual
