// Cost of putting one message on the wire and taking it off again, per message.
#include <string>

#include <benchmark/benchmark.h>

#include "KtSdk/PageMessage.h"
#include "REDO_Message.h"

namespace {

// A page message whose content is about 100 bytes.
Sptr<PageMessage> typicalPage() {
    Sptr<PageMessage> page = PageMessage::create();
    page->setSender("alice@example.org");
    page->setBody("See you at ten, Bob.");
    return page;
}

// Frame codec alone: encode into a reused buffer, decode into a reused message.
void encodeDecode(benchmark::State& state, REDO_Message& out) {
    ACE_Message_Block wire(64 * 1024);
    REDO_Message in;
    for (auto _ : state) {
        wire.reset();
        if (out.encode(wire) != 0 || in.decode(wire) != 0) {
            state.SkipWithError("codec failed");
            break;
        }
        benchmark::DoNotOptimize(in.contentBlock.rd_ptr());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.length()));
    state.counters["content"] = static_cast<double>(out.contentLength());
}

void BM_EncodeDecodePageMessage(benchmark::State& state) {
    REDO_Message out(MT_TEXT);
    if (out.contentData(typicalPage().get()) != 0) {
        state.SkipWithError("no content");
        return;
    }
    encodeDecode(state, out);
}
BENCHMARK(BM_EncodeDecodePageMessage);

void BM_EncodeDecodeFileBlock(benchmark::State& state) {
    REDO_Message out(MT_FILE_BLOCK);
    out.contentType(REDO_ContentType("application", "binary"));
    const std::string block(8192, '\x5a');
    if (out.contentData(block.data(), block.size()) != 0) {
        state.SkipWithError("no content");
        return;
    }
    encodeDecode(state, out);
}
BENCHMARK(BM_EncodeDecodeFileBlock);

// What a text stream pays per message: serialise, encode, decode, parse.
void BM_PageMessageWithJson(benchmark::State& state) {
    const Sptr<PageMessage> page = typicalPage();
    const Sptr<PageMessage> received = PageMessage::create();
    ACE_Message_Block wire(64 * 1024);
    REDO_Message out(MT_TEXT);
    REDO_Message in;
    for (auto _ : state) {
        wire.reset();
        if (out.contentData(page.get()) != 0 || out.encode(wire) != 0 || in.decode(wire) != 0 ||
            !received->parse(in.contentText())) {
            state.SkipWithError("codec failed");
            break;
        }
        benchmark::DoNotOptimize(received.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageMessageWithJson);

}  // namespace

BENCHMARK_MAIN();
