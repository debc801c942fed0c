// Symbol visibility for the KtSdk shared library: everything is hidden unless marked.
#ifndef KTSDK_EXPORT_H
#define KTSDK_EXPORT_H

#if defined(_WIN32)
#define KTSDK_EXPORT __declspec(dllexport)
#else
#define KTSDK_EXPORT __attribute__((visibility("default")))
#endif

#endif
