#pragma once

// How the probe writes a pose: the axes' names and units, the live line, and
// the plain formats for other programs.

#include "pose-sampler.h"

#include <QString>

struct axis_info
{
    const char* name;
    const char* unit; // appended to the value: "" for positions, "°" for angles
    double full_scale;
};

// In the host's pose order: x, y, z, yaw, pitch, roll.
extern const std::array<axis_info, pose_size> axes;

// "+12.34" or "-170.00°": fixed width, so a live display does not jitter,
// whatever the value: "-1000.0", " +12346", "+1e+308", "    nan" and
// "   +inf" keep it too.
QString format_axis_value(int axis, double value);

// The live line: the six values, their units and the update rate.
QString text_line(const pose_values& pose, int updates_per_second);

// The live line for a console of this many columns (0: unknown, any width):
// the full line when it fits in one row with a column to spare, else a
// compact one that keeps the rate and drops whole axes from its end, so that
// no number is ever cut. A line that wraps could not be redrawn in place.
QString live_line(const pose_values& pose, int updates_per_second, int columns);

// Plain formats: t is seconds since streaming began. Values are written in
// full (shortest exact) precision so a reader gets the doubles back bit for bit.
QString csv_header();
QString csv_line(double t, const pose_values& pose);
QString jsonl_line(double t, const pose_values& pose);
