#pragma once

// The built plugin as a host takes it up: the library loaded by path and the
// three factories a host calls resolved by name.

#include "plugin-api.hpp"

#include <QLibrary>
#include <QString>
#include <QStringList>

namespace oxel_test {

// Loaded by load() and kept until unload(): a test that checks what an
// unload takes back out calls it itself, a program whose plugin code runs
// until it ends never does (the destructor leaves the library loaded, as
// QLibrary's own does).
struct loaded_plugin
{
    QLibrary library;
    tracker_constructor_fn make_tracker = nullptr;
    tracker_dialog_fn make_dialog = nullptr;
    tracker_metadata_fn make_metadata = nullptr;

    // Empty when the library is loaded with all three factories; otherwise
    // what is wrong, naming the file and every factory it lacks. A library
    // that lacks one stays loaded, for unload() to check.
    QString load(const QString& path)
    {
        library.setFileName(path);
        if (!library.load())
            return QStringLiteral("cannot load the plugin %1: %2").arg(path, library.errorString());
        make_tracker = reinterpret_cast<tracker_constructor_fn>(library.resolve("GetConstructor"));
        make_dialog = reinterpret_cast<tracker_dialog_fn>(library.resolve("GetDialog"));
        make_metadata = reinterpret_cast<tracker_metadata_fn>(library.resolve("GetMetadata"));
        QStringList missing;
        if (!make_tracker)
            missing << QStringLiteral("GetConstructor");
        if (!make_dialog)
            missing << QStringLiteral("GetDialog");
        if (!make_metadata)
            missing << QStringLiteral("GetMetadata");
        if (missing.isEmpty())
            return {};
        return QStringLiteral("the plugin %1 loads but does not export %2").arg(path, missing.join(QStringLiteral(", ")));
    }

    // Empty once the library is unloaded; otherwise Qt's reason.
    QString unload()
    {
        make_tracker = nullptr;
        make_dialog = nullptr;
        make_metadata = nullptr;
        if (library.unload())
            return {};
        return QStringLiteral("cannot unload the plugin %1: %2").arg(library.fileName(), library.errorString());
    }
};

} // namespace oxel_test
