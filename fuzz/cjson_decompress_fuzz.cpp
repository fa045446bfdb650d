// The compressed form on arbitrary bytes: expansion must stay within its buffer and cap, fail cleanly on a
// corrupt block, and a successful expansion must survive compress + expand unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua/cjson_codec.h"

namespace {

json_config_t* Config() {
    static json_config_t* cfg = [] {
        cjson_init_tables();
        json_config_t* c = new json_config_t();
        json_config_init(c);
        return c;
    }();
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_config_t* cfg = Config();
    std::string packed(1, static_cast<char>(CJSON_COMPRESS_MARK));
    packed.append(reinterpret_cast<const char*>(data), size);

    const char* text = packed.data();
    size_t len = packed.size();
    if (!json_uncompress(cfg, text, len)) {
        if (text != packed.data() || len != packed.size()) abort();  // a failure leaves the text as it was
        return 0;
    }
    if (len == 0 || len > cfg->uncompress_buf.size || len > CJSON_MAX_UNCOMPRESS_LEN) abort();
    std::string plain(text, len);

    const char* again = plain.data();
    size_t again_len = plain.size();
    if (!json_compress(cfg, again, again_len, true, 0)) return 0;  // incompressible beyond the buffer
    std::string repacked(again, again_len);
    const char* back = repacked.data();
    size_t back_len = repacked.size();
    if (!json_uncompress(cfg, back, back_len)) abort();
    if (back_len != plain.size() || memcmp(back, plain.data(), back_len) != 0) abort();
    return 0;
}
