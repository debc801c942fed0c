// An account's credentials. A re-login replaces both while workers and connections
// read them, so every access takes the lock and hands out copies.
#ifndef KTSDK_KT_CONFIGURATION_H
#define KTSDK_KT_CONFIGURATION_H

#include <string>

#include "KT_Lock.h"

class KT_Configuration {
  public:
    KT_Configuration() = default;
    virtual ~KT_Configuration();

    std::string getUserId() const;
    std::string getPassword() const;
    // Replaces the pair as a whole.
    void set(const std::string& userId, const std::string& password);

  private:
    mutable KT_Mutex lock_;
    std::string userId_;
    std::string password_;
};

#endif
