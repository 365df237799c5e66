#pragma once

// The host's pose array, which ITracker::read_pose fills: six doubles,
// positions first (in the host's unit), then the angles in degrees. Apart
// from plugin-api.hpp so that code that only lays a pose out, such as a
// device's report decoder, needs none of the host's Qt classes.

enum pose_index { TX = 0, TY, TZ, Yaw, Pitch, Roll, pose_size };
