// oxel-host-like PLUGIN STAND-IN: a program that stands where a real host
// does. It links a copy of the interface library of its own, from a folder
// of its own (its run path), loads PLUGIN as a host loads a tracker plugin,
// and tells which interface libraries end up mapped into it: a plugin that
// pulled in STAND-IN, the copy this project installs for tracker-probe,
// would run against two copies of the interface at once.
//
// It prints one fact a line and leaves the judging to its caller:
//   own-api: PATH            the file this program's interface symbols come from
//   stand-in before: no|yes  STAND-IN mapped before the plugin is loaded
//   load: ok | load: failed: MESSAGE
//   name: NAME               the plugin's display name
//   start: ok | start: failed: MESSAGE
//   mapped: PATH             each mapped file whose name starts with libpelmora-api
//   stand-in after: no|yes   STAND-IN mapped once the plugin has run
// The exit status is 0 when all of that could be found out, 1 when it could
// not (no /proc/self/maps), 2 for bad arguments.

#include "plugin-api.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct mapping
{
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
    unsigned long long inode = 0;
    std::string path;
};

bool read_maps(std::vector<mapping>& out)
{
    std::ifstream maps("/proc/self/maps");
    if (!maps)
        return false;
    std::string line;
    while (std::getline(maps, line))
    {
        // address perms offset major:minor inode path
        std::istringstream fields(line);
        std::string address, perms, offset, dev;
        mapping m;
        if (!(fields >> address >> perms >> offset >> dev >> m.inode))
            continue;
        if (std::sscanf(dev.c_str(), "%x:%x", &m.dev_major, &m.dev_minor) != 2)
            continue;
        std::getline(fields >> std::ws, m.path);
        if (m.inode != 0)
            out.push_back(m);
    }
    return true;
}

// By device and inode, so that no other name of the same file (a link, a
// bind mount) hides it.
bool is_mapped(const std::vector<mapping>& maps, const struct stat& file)
{
    for (const mapping& m : maps)
        if (m.inode == file.st_ino && m.dev_major == major(file.st_dev) && m.dev_minor == minor(file.st_dev))
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: oxel-host-like PLUGIN STAND-IN\n");
        return 2;
    }
    const char* const plugin_path = argv[1];
    struct stat stand_in{};
    if (stat(argv[2], &stand_in) != 0)
    {
        std::fprintf(stderr, "oxel-host-like: no stand-in at %s\n", argv[2]);
        return 2;
    }

    Dl_info own{};
    if (dladdr(reinterpret_cast<void*>(&ITracker::status_ok), &own) && own.dli_fname)
        std::printf("own-api: %s\n", own.dli_fname);

    std::vector<mapping> before;
    if (!read_maps(before))
    {
        std::fprintf(stderr, "oxel-host-like: cannot read /proc/self/maps\n");
        return 1;
    }
    std::printf("stand-in before: %s\n", is_mapped(before, stand_in) ? "yes" : "no");

    // As QLibrary loads a plugin.
    void* plugin = dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
    if (!plugin)
    {
        const char* error = dlerror();
        std::printf("load: failed: %s\n", error ? error : "no message");
    }
    else
    {
        std::printf("load: ok\n");
        auto get_metadata = reinterpret_cast<tracker_metadata_fn>(dlsym(plugin, "GetMetadata"));
        auto get_constructor = reinterpret_cast<tracker_constructor_fn>(dlsym(plugin, "GetConstructor"));
        if (get_metadata)
        {
            Metadata_* metadata = get_metadata();
            std::printf("name: %s\n", qPrintable(metadata->display_name()));
            delete metadata;
        }
        if (get_constructor)
        {
            ITracker* tracker = get_constructor();
            const module_status status = tracker->start_tracker();
            if (status.is_ok())
                std::printf("start: ok\n");
            else
                std::printf("start: failed: %s\n", qPrintable(status.message()));
            delete tracker;
        }
    }

    std::vector<mapping> after;
    if (!read_maps(after))
    {
        std::fprintf(stderr, "oxel-host-like: cannot read /proc/self/maps\n");
        return 1;
    }
    std::set<std::string> listed;
    for (const mapping& m : after)
    {
        const std::string name = m.path.substr(m.path.rfind('/') + 1);
        if (name.rfind("libpelmora-api", 0) == 0 && listed.insert(m.path).second)
            std::printf("mapped: %s\n", m.path.c_str());
    }
    std::printf("stand-in after: %s\n", is_mapped(after, stand_in) ? "yes" : "no");
    std::fflush(stdout);
    // The plugin stays loaded, as in a host, until the process ends.
    return 0;
}
