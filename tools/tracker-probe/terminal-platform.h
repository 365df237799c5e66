#pragma once

// What terminal.cpp's portable console needs of each platform's file
// (terminal-posix.cpp, terminal-windows.cpp). Nothing outside the console
// uses it.

#include "terminal.h"

#include <cstdio>

namespace terminal_platform {

// Once, before anything is written: what the process needs of the platform
// (on POSIX: SIGPIPE ignored, closed standard descriptors held, the crash
// handlers). True when stdout was closed from the start.
bool prepare_process();

// Writes the text to stdout or stderr: UTF-8 to a pipe or a file, UTF-16 to
// a Windows console. On failure, why.
bool write(FILE* stream, const QString& text, output_failure& why);
bool reader_gone(const output_failure& why);

int columns();
// Draws the live row anew with this line (empty: a blank row).
bool draw_live(const QString& line, output_failure& why);
// The width a drawn row depends on: a Windows console moves or rewraps the
// row when it is resized, so the row is drawn again; a terminal need not
// (0).
int live_row_columns();

bool hold_before_close(console& c);

// For a signal handler: literals only, nothing that allocates or locks.
void raw_write_stderr(const char* text);

} // namespace terminal_platform

// Messages that the stop signals' handlers write, the same on every platform.
namespace abrupt_end {

// "tracker-probe: ending at once at <how>: the plugin's <call> did not
// return; the tracker was not deleted." (call may be null), then the hooks.
void say_ending(const char* how, bool second, const char* call);
// "tracker-probe: stopping once the plugin's <call> returns; <hint>"
void say_stopping(const char* call, const char* hint);

} // namespace abrupt_end
