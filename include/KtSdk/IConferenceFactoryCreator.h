// Process-wide maker of one conference factory per user account.
#ifndef KTSDK_ICONFERENCEFACTORYCREATOR_H
#define KTSDK_ICONFERENCEFACTORYCREATOR_H

#include <string>

class IConferenceFactory;

class IConferenceFactoryCreator {
  public:
    virtual ~IConferenceFactoryCreator() {}
    // The factory of userId, created on first use; a second call for an open user id
    // replaces its credentials and returns the same factory. Null on failure, and for a
    // user id containing "||".
    virtual IConferenceFactory* createConferenceFactory(const std::string& userId,
                                                        const std::string& password) = 0;
    // Forgets the factory; it is not destroyed and the pointer is not changed.
    virtual void closeConferenceFactory(IConferenceFactory*& factory) = 0;
};

#endif
