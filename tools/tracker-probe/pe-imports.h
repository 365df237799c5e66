#pragma once

// The DLL names in a Windows executable's or DLL's import table: the DLLs
// Windows must find before it loads the file at all. Delay-loaded DLLs are
// not listed; they are looked for only when first used.

#include <QByteArray>
#include <QStringList>

// Empty when the bytes are not a PE file or have no import table.
QStringList pe_imported_dlls(const QByteArray& file);
