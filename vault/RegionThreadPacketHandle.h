// RegionThreadPacketHandle: one region worker's HTTP client. Each account-service request queued to the worker
// becomes one blocking HTTP request (http/https only, no redirects, connect and total time-outs, the reply
// capped at REGION_REPLY_MAX_BYTES); the outcome goes back to the Lua worker that asked. The service token is
// never written to a log. Lives on the worker's stack.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "Runner.h"

class VaultCrossData;

// Result codes made by vault itself (the HTTP library's error numbers and HTTP statuses are positive).
const int16_t REGION_ERR_REFUSED = -1;  // bad amount or a form that does not fit: never sent
const int16_t REGION_ERR_BUSY = -2;     // the worker's queue is full
const int16_t REGION_ERR_STOPPED = -3;  // vault is stopping
// Largest reply kept; a longer one ends the transfer with the library's write error.
const size_t REGION_REPLY_MAX_BYTES = 1024 * 1024;
// Longest built forms (characters), per request kind.
const size_t REGION_FORM_MAX_QUERY = 253;
const size_t REGION_FORM_MAX_ADD = 1021;
const size_t REGION_FORM_MAX_CONSUME = 509;

class RegionThreadPacketHandle : public WorkerPacketHandle {
public:
    RegionThreadPacketHandle() {}
    ~RegionThreadPacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }

    void initRegion(VaultCrossData* data);
    // The result message for `request`: relabelled (answer opcode, packet id and uid of the request), body
    // U32 key, I16 code, Str reply. Null for an opcode that has no answer. The caller owns it.
    static Packet* makeResult(Packet* request, int16_t code, const std::string& reply);
    // The form with the value of every api_token field replaced, for log lines.
    static std::string redactForm(const std::string& form);
    // URL-encodes a value of a built form.
    static std::string urlEncode(const std::string& v);

    static size_t Callback_onRecv(char* data, size_t size, size_t count, void* text);

private:
    void queryGold(Socket* s, Packet* request);
    void addGold(Socket* s, Packet* request);
    void consumeGold(Socket* s, Packet* request);
    void docurl(Socket* s, Packet* request);
    // One request; answers the code and fills reply.
    int16_t execute(const std::string& get, const std::string& post, bool isAddGold, const std::string* host,
                    uint32_t playerId, std::string& reply);
    void answer(Socket* s, Packet* request, int32_t luaIdx, int16_t code, const std::string& reply);

    CURL* request = nullptr;
    uint32_t m_key = 0;  // key of the request being served
    VaultCrossData* m_data = nullptr;
};
