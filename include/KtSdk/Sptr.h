/// \file
/// Shared ownership of library objects across threads.
#ifndef KTSDK_SPTR_H
#define KTSDK_SPTR_H

#include <memory>

/// Shares one object between the application and the library. Copies may be taken and
/// released on any thread, and the last release deletes the object; a pointer the library
/// hands to a callback may be kept as long as the application likes.
template <class T>
using Sptr = std::shared_ptr<T>;

#endif
