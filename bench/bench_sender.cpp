// What ktserver spends vouching for the sender of one relayed page message: the one pass
// over its text beside the whole parse into a tree that it stands in for, for an honest
// message (relayed as it came) and for one that claims another sender (rewritten).
#include <string>

#include <benchmark/benchmark.h>

#include "KtSdk/PageMessage.h"
#include "SenderCheck.h"

namespace {

// The content the library sends for a message of about 100 bytes, NUL included.
std::string typicalContent(const std::string& sender) {
    PageMessage page;
    page.setSender(sender);
    page.setBody("See you at ten, Bob. The room on the third floor, the one with the long table.");
    return page.serialize() + '\0';
}

template <ktserver::SenderCheck (*Check)(const std::string&, const std::string&, std::string*)>
void check(benchmark::State& state, const std::string& claimed, ktserver::SenderCheck expected) {
    const std::string content = typicalContent(claimed);
    std::string out;
    for (auto _ : state) {
        if (Check(content, "alice@example.org", &out) != expected) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SenderOnePassHonest(benchmark::State& state) {
    check<ktserver::checkSender>(state, "alice@example.org", ktserver::SenderCheck::AsSent);
}
void BM_SenderFullParseHonest(benchmark::State& state) {
    check<ktserver::checkSenderFully>(state, "alice@example.org", ktserver::SenderCheck::AsSent);
}
void BM_SenderOnePassRewrite(benchmark::State& state) {
    check<ktserver::checkSender>(state, "mallory@example.org", ktserver::SenderCheck::Rewritten);
}
void BM_SenderFullParseRewrite(benchmark::State& state) {
    check<ktserver::checkSenderFully>(state, "mallory@example.org",
                                      ktserver::SenderCheck::Rewritten);
}
BENCHMARK(BM_SenderOnePassHonest);
BENCHMARK(BM_SenderFullParseHonest);
BENCHMARK(BM_SenderOnePassRewrite);
BENCHMARK(BM_SenderFullParseRewrite);

}  // namespace

BENCHMARK_MAIN();
