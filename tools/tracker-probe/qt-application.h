#pragma once

// Qt's application for a probe session: its platform plugin (minimal on the
// command line, which needs no display; the desktop's for the window), a
// private runtime folder where the session has none, and Qt's messages,
// the plugin's debug lines among them. When Qt gives up on its platform
// plugin, the probe says why in its own words and ends with status 1.

#include "probe-options.h"

#include <memory>

class QGuiApplication;

// Empty when a session can start; else why not (no display for the window,
// or, on Windows, no platform plugin where Qt looks for it).
QString why_no_qt_session(const command& c);

class qt_application
{
public:
    qt_application(int& argc, char** argv, const command& c);
    ~qt_application();
    qt_application(const qt_application&) = delete;
    qt_application& operator=(const qt_application&) = delete;

private:
    std::unique_ptr<QGuiApplication> app;
};
