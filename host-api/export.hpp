#pragma once

#include <QtGlobal>

// One macro for both sides of the DLL boundary: the library exports, its
// users import. On ELF, Q_DECL_EXPORT/IMPORT both mean default visibility.
#ifdef BUILD_PELMORA_API
#   define PELMORA_API Q_DECL_EXPORT
#else
#   define PELMORA_API Q_DECL_IMPORT
#endif
