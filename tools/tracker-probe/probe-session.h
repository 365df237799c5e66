#pragma once

// The probe's session once Qt's application is made: loads the plugin,
// shows what it is, starts its tracker and shows the pose in the window or
// on the console until it is stopped; the exit status (probe-options.h).

#include "probe-options.h"

int run_probe(const options& opt);
