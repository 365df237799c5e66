/*
 * Supplies the tracker's display name and icon.
 */
#include "tracker-Oxel.h"

QString metadata_oxel::display_name()
{
    return QStringLiteral("Oxel Headtracker");
}

QIcon metadata_oxel::icon()
{
    // The ":/" prefix means a Qt resource, not a disk file.
    return QIcon(QStringLiteral(":/oxel.png"));
}

extern "C" OXEL_PLUGIN_EXPORT Metadata_* GetMetadata()
{
    return new metadata_oxel;
}
