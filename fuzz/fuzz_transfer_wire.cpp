// Reads arbitrary bytes as the body of a transfer message and as a file block. A body that
// decodes must encode to one that decodes to the same message; a block header that decodes
// must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transfer/KT_TransferWire.h"

namespace {

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool same(const KT_TransferWire::Message& a, const KT_TransferWire::Message& b) {
    return a.op == b.op && a.id == b.id && a.tag == b.tag && a.to == b.to && a.name == b.name &&
           a.size == b.size && a.sha256 == b.sha256 && a.position == b.position &&
           a.result == b.result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    KT_TransferWire::Message m;
    std::string why;
    if (KT_TransferWire::decode(bytes, m, &why) == KT_TransferWire::Parsed::Ok) {
        const std::string again = KT_TransferWire::encode(m);
        require(again.find('\0') == std::string::npos);
        KT_TransferWire::Message back;
        require(KT_TransferWire::decode(again, back, nullptr) == KT_TransferWire::Parsed::Ok);
        require(same(m, back));
    }
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    if (KT_TransferWire::decodeBlockHeader(bytes.data(), bytes.size(), id, offset)) {
        char header[KT_TransferWire::BLOCK_HEADER];
        KT_TransferWire::encodeBlockHeader(header, id, offset);
        require(std::memcmp(header, bytes.data(), sizeof header) == 0);
    }
    require(!KT_TransferWire::logText(bytes).empty() || bytes.empty());
    return 0;
}
