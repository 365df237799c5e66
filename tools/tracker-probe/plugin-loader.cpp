#include "plugin-loader.h"

#include "plugin-call.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <array>

#ifdef Q_OS_WIN
#include "pe-imports.h"

#include <QFile>
#include <QSet>

#include <windows.h>

namespace {

// Where Windows looks for the DLLs a DLL imports when the host loads it by
// path: the host's folder, the system folders, the current folder, then
// PATH. The plugin's own folder is not among them.
QStringList dll_search_folders()
{
    // The order matters: collect_missing takes the first folder that holds a DLL, as the Windows
    // search would.
    QStringList folders{QCoreApplication::applicationDirPath()};
    wchar_t buffer[MAX_PATH];
    // The return value is the length without the final null on success, the size needed when the
    // buffer is too small, and 0 on failure. So only a value from 1 to MAX_PATH - 1 means that the
    // buffer holds a path.
    if (const UINT n = GetSystemDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH)
        folders << QString::fromWCharArray(buffer, int(n));
    if (const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH)
        folders << QString::fromWCharArray(buffer, int(n));
    folders << QDir::currentPath();
    // Empty PATH entries are dropped because QDir takes an empty path as the current folder.
    folders << qEnvironmentVariable("PATH").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return folders;
}

// Compares the file's own folder, so a file in a subfolder of the system folder gives false. Both
// sides have forward slashes by then, and case is ignored as Windows does. If the system folder
// can't be read the answer is false, and collect_missing goes on into the file.
bool in_system_folder(const QString& file)
{
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH &&
           QFileInfo(file).absolutePath().compare(QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(n))),
                                                  Qt::CaseInsensitive) == 0;
}

// The DLLs that the plugin, or a DLL it needs, imports and that are in none
// of the folders Windows searches, as the import tables name them.
void collect_missing(const QString& file, const QStringList& folders, QSet<QString>& seen, QStringList& missing)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return;
    for (const QString& dll : pe_imported_dlls(f.readAll()))
    {
        const QString key = dll.toLower();
        if (seen.contains(key))
            continue;
        // The name is recorded before the recursion below, so two DLLs that import each other do
        // not loop forever, and a DLL needed by several others is listed once.
        seen.insert(key);
        // API sets are resolved by the loader itself, and a DLL already in
        // the process is used as it is.
        if (key.startsWith(QLatin1String("api-ms-")) || key.startsWith(QLatin1String("ext-ms-")) ||
            GetModuleHandleW(reinterpret_cast<const wchar_t*>(dll.utf16())))
            continue;
        QString found;
        for (const QString& folder : folders)
            if (const QString candidate = QDir(folder).filePath(dll); QFileInfo(candidate).isFile())
            {
                found = candidate;
                break;
            }
        // A DLL found in the system folder ends the walk there, since its own imports are taken as
        // part of Windows. One found elsewhere is read in turn, so a missing DLL two steps away
        // from the plugin is still named.
        if (found.isEmpty())
            missing << dll;
        else if (!in_system_folder(found))
            collect_missing(found, folders, seen, missing);
    }
}

QString load_hint(const QString& path)
{
    QSet<QString> seen;
    QStringList missing;
    collect_missing(path, dll_search_folders(), seen, missing);
    const QString host = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    QString hint = QStringLiteral("Windows looks for the DLLs a plugin needs in the host's folder (for the probe: %1), "
                                  "then in its system folders and on PATH, not beside the plugin.")
                       .arg(host);
    // Named DLLs explain the failure by themselves; the advice about the 64-bit build is given
    // only when the walk found nothing missing.
    if (!missing.isEmpty())
        return hint + QStringLiteral(" Not found there: %1.").arg(missing.join(QStringLiteral(", ")));
    return QStringLiteral("Check that it is a tracker plugin built for 64-bit Windows. ") + hint;
}

} // namespace
#endif

load_result load_tracker_plugin(const QString& path)
{
    load_result r;
    const QFileInfo file(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!file.exists())
    {
        r.error = load_error::missing_file;
        // A path the user named: where to find a plugin is theirs to know.
        r.message = QStringLiteral("no plugin at %1: the file does not exist.").arg(shown);
        return r;
    }
    if (!file.isFile())
    {
        r.error = load_error::missing_file;
        r.message = QStringLiteral("%1 is not a file; give the path of the plugin library itself.").arg(shown);
        return r;
    }

    auto plugin = std::make_unique<tracker_plugin>();
    plugin->path = file.absoluteFilePath();
    // The exact file: QLibrary would otherwise also try "lib" + name + ".so".
    plugin->library.setFileNameAndVersion(plugin->path, QString());
    // Loading runs the library's initialisers, the plugin's own code, which
    // may hang as any other call into it may.
    const bool loaded = [&plugin] {
        plugin_call call("library loading");
        return plugin->library.load();
    }();
    if (!loaded)
    {
        r.error = load_error::not_loadable;
#ifdef Q_OS_WIN
        // Qt's text names the file with forward slashes.
        const QString error = plugin->library.errorString().replace(plugin->path, QDir::toNativeSeparators(plugin->path));
        r.message = QStringLiteral("%1 does not load as a library: %2\n%3").arg(shown, error, load_hint(plugin->path));
#else
        r.message = QStringLiteral("%1 does not load as a library: %2\n"
                                   "Check that it is a tracker plugin built for this machine, and that the "
                                   "libraries it needs are installed (ldd lists them).")
                        .arg(shown, plugin->library.errorString());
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
        {
            plugin_call call("factory lookup");
            *w.slot = plugin->library.resolve(w.name);
        }
        if (!*w.slot)
        {
            r.error = load_error::missing_export;
            r.message = QStringLiteral("%1 is not a tracker plugin: it has no %2 function.\n"
                                       "A tracker plugin exports GetConstructor, GetDialog and GetMetadata "
                                       "with C linkage.")
                            .arg(shown, QLatin1String(w.name));
            plugin_call call("library unloading");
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
