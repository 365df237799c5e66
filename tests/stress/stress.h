#pragma once

// What the stress tests share: a guard that turns a hang into a failure that
// names the step, and a count of the process's threads.

#include "hang-guard.h"

#include <QDir>
#include <QtGlobal>

// Threads of this process as the kernel sees them; a tracker whose reader
// outlives it shows here even when nothing else notices.
inline int process_threads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
