#pragma once

// What this process holds, as Linux's /proc/self shows it: a tracker whose
// reader outlives it, or a handle left open, shows here even when nothing
// else notices.

#include <QDir>
#include <QString>

// Threads of this process as the kernel sees them.
inline int process_threads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// File descriptors this process holds, of every kind.
inline int open_descriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}
