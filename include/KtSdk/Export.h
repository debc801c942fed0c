/// \file
/// Symbol visibility for the KtSdk shared library: everything is hidden unless marked.
#ifndef KTSDK_EXPORT_H
#define KTSDK_EXPORT_H

#if defined(_WIN32)
#define KTSDK_EXPORT __declspec(dllexport)
#else
/// Marks a class or function the shared library exports. The library builds with hidden
/// visibility and a version script, so only what carries this mark can be linked to.
#define KTSDK_EXPORT __attribute__((visibility("default")))
#endif

#endif
