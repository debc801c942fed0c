// The one error type of the worker-side operations; execCommand catches, logs and
// reports it.
#ifndef KTSDK_REDOEXCEPTION_H
#define KTSDK_REDOEXCEPTION_H

#include <string>

class RedoException {
  public:
    RedoException(int code, const std::string& msg, const std::string& file, int line, int why = 0,
                  const std::string& more = std::string())
        : errorCode(code),
          errorMsg(msg),
          fileName(file),
          lineNumber(line),
          reason(why),
          detail(more) {}
    virtual ~RedoException() {}

    int errorCode;
    std::string errorMsg;
    std::string fileName;
    int lineNumber;
    // Why, for the library's own codes (a KtSdk_Reason; 0 when not known), and what more
    // is known: what KtSdk_FailureReason and KtSdk_FailureDetail tell the application.
    int reason;
    std::string detail;
};

// Client-side error codes; 2, 3, 4, 6 and 8 are the server's return values passed on.
enum { KT_ERR_SOCKET = 11, KT_ERR_INVALID_RESPONSE = 12 };

#define KT_RAISE(code, msg, file) throw RedoException((code), (msg), (file), __LINE__)
#define KT_RAISE_BECAUSE(code, msg, file, reason, detail) \
    throw RedoException((code), (msg), (file), __LINE__, (reason), (detail))

// The failure a callback reports, for KtSdk_FailureReason and KtSdk_FailureDetail on the
// callback's thread, for as long as the scope lasts.
class KT_FailureScope {
  public:
    KT_FailureScope(int reason, const std::string& detail);
    ~KT_FailureScope();
    KT_FailureScope(const KT_FailureScope&) = delete;
    KT_FailureScope& operator=(const KT_FailureScope&) = delete;

  private:
    int previousReason_;
    std::string previousDetail_;
};

#endif
