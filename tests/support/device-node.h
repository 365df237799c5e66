#pragma once

// Plugging a virtual tracker in and waiting for the kernel's hidraw node of
// it, as every test on a real kernel begins.

#include "virtual-device.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <string>

namespace oxel_test {

// The device made and its hidraw node there: the node, or empty with the
// reason in `why`.
inline std::string plug_in(oxel_virtual::virtual_device& device, std::chrono::milliseconds wait, std::string& why)
{
    const std::string error = device.create();
    if (!error.empty())
    {
        why = "cannot make the virtual device: " + error;
        return {};
    }
    std::string node = device.wait_node(wait);
    if (node.empty())
        why = "no hidraw node for " + device.id().tag + " within " + std::to_string(wait.count()) + " ms";
    return node;
}

// Every descriptor this process holds on a hidraw node, as (descriptor,
// node): what a tracker has open, seen from outside it.
inline QList<QPair<QString, QString>> held_hidraw_descriptors()
{
    QList<QPair<QString, QString>> held;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
    {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (target.startsWith(QLatin1String("/dev/hidraw")))
            held.append({fd, target});
    }
    return held;
}

} // namespace oxel_test
