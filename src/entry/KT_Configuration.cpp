/*
 * Keeps a user id and password behind one lock; each getter's return value is copied before its
 * guard releases the lock, so set() cannot change a string mid-copy.
 */
#include "entry/KT_Configuration.h"

KT_Configuration::~KT_Configuration() {}

std::string KT_Configuration::getUserId() const {
    KT_Guard guard(lock_);
    return userId_;
}

std::string KT_Configuration::getPassword() const {
    KT_Guard guard(lock_);
    return password_;
}

void KT_Configuration::set(const std::string& userId, const std::string& password) {
    KT_Guard guard(lock_);
    userId_ = userId;
    password_ = password;
}
