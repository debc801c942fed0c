/// \file
/// Base of every payload carried as the content of a REDO message.
#ifndef KTSDK_BASEDATA_H
#define KTSDK_BASEDATA_H

#include <string>

#include "KtSdk/Export.h"

/// A payload that travels as the JSON content of a REDO message (docs/protocol.md).
/// Applications meet it as PageMessage.
class KTSDK_EXPORT BaseData {
  public:
    /// Payloads are owned through Sptr or by value; deleting through a base pointer is safe.
    virtual ~BaseData();
    /// The content text this payload is sent as (a JSON object, never containing NUL).
    virtual std::string serialize() const = 0;
    /// Fills the payload from content text. Returns false, and leaves the payload
    /// reporting isValid() == false, when the text is not acceptable content.
    virtual bool parse(const std::string& content) = 0;

    /// False after a parse() that failed; true for a payload built by the application.
    bool isValid() const { return valid_; }

  protected:
    /// What isValid() reports; each parse() sets it.
    bool valid_ = true;
};

#endif
