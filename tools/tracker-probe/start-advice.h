#pragma once

// What the probe tells a user whose tracker did not start. For the Oxel
// plugin on Linux it looks the tracker up itself, among the hidraw nodes in
// sysfs, and says which node it is and what keeps this user from it, or that
// none is attached; the plugin stays out of it. Elsewhere the advice is
// general.

#include <QString>

enum class retry_by { running_again, start_again_button };

struct hidraw_places
{
    QString sysfs = QStringLiteral("/sys/class/hidraw");
    QString dev = QStringLiteral("/dev");
};

// One or more sentences, without the program's name in front.
QString start_advice(bool oxel_plugin, retry_by retry, const hidraw_places& places = {});
