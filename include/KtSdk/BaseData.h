// Base of every payload carried as the content of a REDO message.
#ifndef KTSDK_BASEDATA_H
#define KTSDK_BASEDATA_H

#include <string>

#include "KtSdk/Export.h"

class KTSDK_EXPORT BaseData {
  public:
    virtual ~BaseData();
    // The content text this payload is sent as (a JSON object).
    virtual std::string serialize() const = 0;
    // Fills the payload from content text. Returns false, and leaves the payload
    // reporting isValid() == false, when the text is not acceptable content.
    virtual bool parse(const std::string& content) = 0;

    bool isValid() const { return valid_; }

  protected:
    bool valid_ = true;
};

#endif
