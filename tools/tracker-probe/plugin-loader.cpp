#include "plugin-loader.h"

#include <QFileInfo>

#include <array>

load_result load_tracker_plugin(const QString& path)
{
    load_result r;
    const QFileInfo file(path);
    if (!file.exists())
    {
        r.error = load_error::missing_file;
        r.message = QStringLiteral("no plugin at %1: the file does not exist. "
                                   "Build the project first (bash scripts/build.sh build), "
                                   "or give the plugin's path as the first argument.")
                        .arg(path);
        return r;
    }
    if (!file.isFile())
    {
        r.error = load_error::missing_file;
        r.message = QStringLiteral("%1 is not a file; give the path of the plugin library itself.").arg(path);
        return r;
    }

    auto plugin = std::make_unique<tracker_plugin>();
    plugin->path = file.absoluteFilePath();
    // The exact file: QLibrary would otherwise also try "lib" + name + ".so".
    plugin->library.setFileNameAndVersion(plugin->path, QString());
    if (!plugin->library.load())
    {
        r.error = load_error::not_loadable;
#ifdef Q_OS_WIN
        r.message = QStringLiteral("%1 does not load as a library: %2\n"
                                   "Check that it is a tracker plugin built for 64-bit Windows, and that the "
                                   "DLLs it needs (Qt's, hidapi's, pelmora-api.dll) are beside it or on PATH.")
                        .arg(path, plugin->library.errorString());
#else
        r.message = QStringLiteral("%1 does not load as a library: %2\n"
                                   "Check that it is a tracker plugin built for this machine, and that the "
                                   "libraries it needs are installed (ldd lists them).")
                        .arg(path, plugin->library.errorString());
#endif
        return r;
    }

    struct wanted
    {
        const char* name;
        QFunctionPointer* slot;
    };
    QFunctionPointer constructor = nullptr, dialog = nullptr, metadata = nullptr;
    const std::array<wanted, 3> names = {{{"GetConstructor", &constructor},
                                          {"GetDialog", &dialog},
                                          {"GetMetadata", &metadata}}};
    for (const wanted& w : names)
    {
        *w.slot = plugin->library.resolve(w.name);
        if (!*w.slot)
        {
            r.error = load_error::missing_export;
            r.message = QStringLiteral("%1 is not a tracker plugin: it has no %2 function.\n"
                                       "A tracker plugin exports GetConstructor, GetDialog and GetMetadata "
                                       "with C linkage.")
                            .arg(path, QLatin1String(w.name));
            plugin->library.unload();
            return r;
        }
    }
    plugin->make_tracker = reinterpret_cast<tracker_constructor_fn>(constructor);
    plugin->make_dialog = reinterpret_cast<tracker_dialog_fn>(dialog);
    plugin->make_metadata = reinterpret_cast<tracker_metadata_fn>(metadata);
    r.plugin = std::move(plugin);
    return r;
}
