#include "KtServer.h"

#include <fstream>

#include "ConferenceLogic.h"
#include "ServerEngine.h"
#include "ServerLog.h"

namespace ktserver {

class KtServer::Impl {
  public:
    explicit Impl(const KtServerOptions& options)
        : options_(options), logic_(options), engine_(logic_) {}
    ~Impl() { engine_.stop(); }

    KtServerOptions options_;
    ConferenceLogic logic_;
    ServerEngine engine_;
};

KtServer::KtServer(const KtServerOptions& options) : impl_(new Impl(options)) {}

KtServer::~KtServer() {
    stop();
}

bool KtServer::start(std::string* error) {
    EngineOptions engine;
    engine.address = impl_->options_.address;
    engine.port = impl_->options_.port;
    engine.idleTimeout = impl_->options_.idleTimeout;
    engine.maxQueuedBytes = impl_->options_.maxQueuedBytes;
    engine.name = "ktserver";
    std::string why;
    if (!impl_->engine_.start(engine, &why)) {
        KTS_LOG(LogLevel::Error, "cannot start: %s", why.c_str());
        if (error) {
            *error = why;
        }
        return false;
    }
    KTS_LOG(LogLevel::Info, "serving %s: control %u, text %u, file %u",
            impl_->engine_.address().c_str(), impl_->engine_.port(), impl_->engine_.port() + 1u,
            impl_->engine_.port() + 2u);
    return true;
}

void KtServer::stop() {
    impl_->engine_.stop();
}

std::uint16_t KtServer::port() const {
    return impl_->engine_.port();
}

std::string KtServer::address() const {
    return impl_->engine_.address();
}

bool readAccounts(const std::string& path, KtServerOptions& options, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) {
            *error = "cannot read " + path;
        }
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The name ends at the first ':'; the password may hold more of them.
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            if (error) {
                *error = path + ":" + std::to_string(number) + ": expected NAME:PASSWORD";
            }
            return false;
        }
        options.accounts[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return true;
}

}  // namespace ktserver
