// The receive path of server and client links on arbitrary byte streams cut at arbitrary points. Input
// layout: byte 0 picks the link kind and the receive-buffer size; then repeated (length byte L, L + 1 stream
// bytes) chunks, each written to a socketpair and drained by one readCallback. Client streams are plaintext
// in the input and scrambled here with the links' key stream, so what the fuzzer learns (sizes, codes,
// sequence numbers) stays where it put it. Every framed packet must be well formed; a bad stream may only
// flag the socket, never stop the process or touch memory outside its buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/Packet.h"
#include "net/Socket.h"
#include "util/LogService.h"

namespace {

class FuzzSocket : public Socket {
public:
    FuzzSocket(int fd, unsigned size, bool client) : Socket(fd, size), m_client(client) {}
    bool isUseSmallHeader() const override { return m_client; }
    bool isP2CSocket() const override { return m_client; }
    int onRead(Packet* p) override {
        // Invariants of a framed packet: its size field counts exactly its storage, a client packet carries
        // the non-zero sequence number as its id and only one of opcode and Lua opcode.
        if (p->getPacketSize() != p->contentSize() || p->contentSize() < static_cast<size_t>(HEADER_SIZE))
            abort();
        if (m_client && (p->getPacketId() == 0 || (p->getOpCode() != 0 && p->getLuaOpCode() != 0))) abort();
        if (p->contentSize() > static_cast<size_t>(m_readBuffer.getAllocSize()) + 8 + HEADER_SIZE) abort();
        p->decRef();
        return 1;
    }

private:
    bool m_client;
};

const unsigned kBufferSizes[] = {64, 100, 333, 4096};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_service::instance()->set_level(NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool client = (data[0] & 1) != 0;
    const unsigned bufSize = kBufferSizes[(data[0] >> 1) & 3];
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    FuzzSocket* s = new FuzzSocket(fds[0], bufSize, client);
    s->nonBlocking();
    unsigned int counter = 0;
    std::vector<unsigned char> chunk;
    size_t pos = 1;
    while (pos < size && !s->isNetErrorOccur()) {
        size_t len = static_cast<size_t>(data[pos]) + 1;
        ++pos;
        if (len > size - pos) len = size - pos;
        if (len == 0) break;
        chunk.assign(data + pos, data + pos + len);
        if (client) EncryptPkg(chunk.data(), static_cast<int>(len), counter);
        if (::send(fds[1], chunk.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) break;
        pos += len;
        s->readCallback(0);
    }
    // The end of the stream delivers what is complete.
    ::close(fds[1]);
    if (!s->isNetErrorOccur()) s->readCallback(0);
    s->releaseRef();
    return 0;
}
