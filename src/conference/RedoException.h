// The one error type of the worker-side operations; execCommand catches, logs and
// reports it.
#ifndef KTSDK_REDOEXCEPTION_H
#define KTSDK_REDOEXCEPTION_H

#include <string>

class RedoException {
  public:
    RedoException(int code, const std::string& msg, const std::string& file, int line)
        : errorCode(code), errorMsg(msg), fileName(file), lineNumber(line) {}
    virtual ~RedoException() {}

    int errorCode;
    std::string errorMsg;
    std::string fileName;
    int lineNumber;
};

// Client-side error codes; 2, 3, 4, 6 and 8 are the server's return values passed on.
enum { KT_ERR_SOCKET = 11, KT_ERR_INVALID_RESPONSE = 12 };

#define KT_RAISE(code, msg, file) throw RedoException((code), (msg), (file), __LINE__)

#endif
