#pragma once

// Loads a tracker plugin the way the host does: by path through QLibrary,
// resolving the three factories by name. Every failure comes back as a
// message that says what failed and what to do about it.

#include "plugin-api.hpp"

#include <QLibrary>
#include <QString>

#include <memory>

enum class load_error { none, missing_file, not_loadable, missing_export };

struct tracker_plugin
{
    QString path;
    QLibrary library;
    tracker_constructor_fn make_tracker = nullptr;
    tracker_dialog_fn make_dialog = nullptr;
    tracker_metadata_fn make_metadata = nullptr;
};

struct load_result
{
    std::unique_ptr<tracker_plugin> plugin; // null on failure
    load_error error = load_error::none;
    QString message;
};

load_result load_tracker_plugin(const QString& path);
