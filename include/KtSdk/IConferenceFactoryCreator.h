/// \file
/// Process-wide maker of one conference factory per user account.
#ifndef KTSDK_ICONFERENCEFACTORYCREATOR_H
#define KTSDK_ICONFERENCEFACTORYCREATOR_H

#include <string>

class IConferenceFactory;

/// Makes and keeps one IConferenceFactory per user id. Obtained from
/// OpenConferenceFactoryCreator(); the library owns it. Every call may be made from any
/// application thread and returns at once (no network).
class IConferenceFactoryCreator {
  public:
    /// Destroyed by CloseConferenceFactoryCreator(); never delete it yourself.
    virtual ~IConferenceFactoryCreator() {}
    /// The factory of userId, created on first use (which also starts the library's
    /// reactor thread); a second call for an open user id replaces its credentials and
    /// returns the same factory. The password is kept in memory for logins and never
    /// logged. Null when out of memory, and for a user id containing "||" (it separates
    /// login fields). The application owns the factory (see closeConferenceFactory).
    virtual IConferenceFactory* createConferenceFactory(const std::string& userId,
                                                        const std::string& password) = 0;
    /// Forgets the factory; a pointer this creator did not make is ignored. The factory
    /// is not destroyed and the pointer is not changed: delete it once its conferences
    /// have ended (after KT_ConferenceFacade::fini() returned, at the latest). A later
    /// createConferenceFactory for that user id makes a new factory.
    virtual void closeConferenceFactory(IConferenceFactory*& factory) = 0;
};

#endif
