// Shared ownership of library objects across threads.
#ifndef KTSDK_SPTR_H
#define KTSDK_SPTR_H

#include <memory>

// Sptr<T> shares one object between the application and the library; copies may be
// taken and released on any thread, and the last release deletes the object.
template <class T>
using Sptr = std::shared_ptr<T>;

#endif
