/*
 * Turns each account-service request queued to a region worker into one blocking libcurl request
 * and sends the outcome back as a result packet to the Lua worker that asked. handlePacket picks
 * the request kind, the matching reader decodes the body, a form is built and bounded, execute
 * performs the transfer on the worker's single reused easy handle, and answer relabels the request
 * with the answer opcode. m_key carries the request's key from the handler to answer, so each
 * request is served start to finish before the next.
 */
#include "RegionThreadPacketHandle.h"

#include <limits>

#include "OpCodes.h"
#include "PeerMessages.h"
#include "Vault.h"
#include "VaultCrossData.h"
#include "net/LocalAddress.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"

namespace {
// Zero marks a request opcode with no answer; makeResult returns null for it.
uint16_t answerOpcode(uint16_t requestOp) {
    switch (requestOp) {
        case DB_QUERY_GOLD: return DB_QUERY_GOLD_BACK;
        case DB_ADD_GOLD: return DB_ADD_GOLD_BACK;
        case DB_CONSUME_GOLD: return DB_CONSUMED_GOLD_BACK;
        case DB_DO_CURL: return DB_DO_CURL_BACK;
        default: return 0;
    }
}

bool isHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }
}  // namespace

RegionThreadPacketHandle::~RegionThreadPacketHandle() {
    if (request != nullptr) curl_easy_cleanup(request);
}

void RegionThreadPacketHandle::initRegion(VaultCrossData* data) {
    m_data = data;
    request = curl_easy_init();
    if (request == nullptr) CRITICAL_EXIT("curl_easy_init failed.exit process mandatory!!!!");
}

// Keeps letters, digits and -_.~ and percent-encodes every other byte with upper-case hex;
// example: "a b" becomes "a%20b" (space is 0x20).
std::string RegionThreadPacketHandle::urlEncode(const std::string& v) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string RegionThreadPacketHandle::redactForm(const std::string& form) {
    std::string out = form;
    const std::string key = "api_token=";
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
        const size_t start = pos + key.size();
        size_t end = out.find('&', start);
        if (end == std::string::npos) end = out.size();
        out.replace(pos, end - pos, "api_token=***");
        pos += 13;
    }
    return out;
}

// Called by libcurl for each received chunk, with text pointing at execute's reply string.
size_t RegionThreadPacketHandle::Callback_onRecv(char* data, size_t size, size_t count, void* text) {
    std::string* reply = static_cast<std::string*>(text);
    const size_t n = size * count;
    if (reply->size() + n > REGION_REPLY_MAX_BYTES) return 0;  // ends the transfer (write error)
    reply->append(data, n);
    return n;
}

Packet* RegionThreadPacketHandle::makeResult(Packet* req, int16_t code, const std::string& reply) {
    const uint16_t op = answerOpcode(req->getOpCode());
    if (op == 0) return nullptr;
    Packet* result = new Packet(req->getPacketId(), op, 8 + reply.size());
    result->setUid(req->getUid());
    int32_t luaIdx = 0;
    uint32_t key = 0;
    // The key is read again from the request body; if the body is too short it stays 0.
    readRequestHead(req, luaIdx, key);
    result->writeUInt(key);
    result->writeShort(code);
    result->writeString(reply.c_str());
    result->updateMsgSize();
    return result;
}

void RegionThreadPacketHandle::answer(Socket* s, Packet* req, int32_t luaIdx, int16_t code,
                                      const std::string& reply) {
    // Sends m_key rather than a re-read key; the handlers set it before their body check, so even
    // a refused bad body echoes whatever key was read.
    Packet* result = new Packet(req->getPacketId(), answerOpcode(req->getOpCode()), 8 + reply.size());
    result->setUid(req->getUid());
    result->writeUInt(m_key);
    result->writeShort(code);
    result->writeString(reply.c_str());
    result->updateMsgSize();
    // Without a Vault instance the result is only released; otherwise this handle's own reference
    // is dropped after handing it over.
    if (Vault* v = Vault::instance()) v->addLuaTask(s, result, luaIdx);
    result->decRef();
}

int RegionThreadPacketHandle::handlePacket(Socket* s, Packet* packet) {
    switch (packet->getOpCode()) {
        case DB_ADD_GOLD: addGold(s, packet); break;
        case DB_CONSUME_GOLD: consumeGold(s, packet); break;
        case DB_QUERY_GOLD: queryGold(s, packet); break;
        case DB_DO_CURL: docurl(s, packet); break;
        // Returns -1 and sends nothing back for any other opcode.
        default: SL_ERRO("this opcode is not allowed ! opcode=" << packet->getOpCode()); return -1;
    }
    return 0;
}

void RegionThreadPacketHandle::queryGold(Socket* s, Packet* req) {
    QueryGoldRequest q;
    const bool ok = readQueryGold(req, q);
    m_key = q.key;
    if (!ok) return answer(s, req, q.luaIdx, REGION_ERR_REFUSED, "bad request body");
    const std::string form = "pid=" + std::to_string(q.productId) + "&rid=" + std::to_string(q.areaId) +
                             "&uid=" + std::to_string(q.playerId);
    // The bound applies to the built form, before execute adds the token.
    if (form.size() > REGION_FORM_MAX_QUERY) return answer(s, req, q.luaIdx, REGION_ERR_REFUSED, "form too long");
    if (g_GlobalVars.bTraceCurl) SL_INFO("queryGold form: " << form);
    std::string reply;
    const int16_t code = execute("v=1.0&act=CRegion.balance", form, false, nullptr, q.playerId, reply);
    answer(s, req, q.luaIdx, code, reply);
}

void RegionThreadPacketHandle::addGold(Socket* s, Packet* req) {
    AddGoldRequest a;
    const bool ok = readAddGold(req, a);
    m_key = static_cast<uint32_t>(a.key);
    if (!ok) return answer(s, req, a.luaIdx, REGION_ERR_REFUSED, "bad request body");
    // Negative gold is refused before any request; the ids below are cast to uint32_t, so -1 would
    // be sent as 4294967295.
    if (a.gold < 0) return answer(s, req, a.luaIdx, REGION_ERR_REFUSED, "negative amount");
    const std::string form = "user_id=" + std::to_string(static_cast<uint32_t>(a.playerId)) +
                             "&user_name=" + urlEncode(a.account) +
                             "&product_id=" + std::to_string(static_cast<uint32_t>(a.productId)) +
                             "&region_id=" + std::to_string(static_cast<uint32_t>(a.regionId)) +
                             "&gold=" + std::to_string(a.gold) + "&adduser=" + urlEncode(a.adduser) +
                             "&memo=" + urlEncode(a.memo);
    if (form.size() > REGION_FORM_MAX_ADD) return answer(s, req, a.luaIdx, REGION_ERR_REFUSED, "form too long");
    SL_DEBUG("addGold form: " << form);
    std::string reply;
    const int16_t code =
        execute("v=1.0&act=system.addGold", form, true, nullptr, static_cast<uint32_t>(a.playerId), reply);
    answer(s, req, a.luaIdx, code, reply);
}

void RegionThreadPacketHandle::consumeGold(Socket* s, Packet* req) {
    ConsumeGoldRequest c;
    const bool ok = readConsumeGold(req, c);
    m_key = static_cast<uint32_t>(c.key);
    if (!ok) return answer(s, req, c.luaIdx, REGION_ERR_REFUSED, "bad request body");
    const int32_t* v = c.values;
    // Indices 5, 7 and 8 are used, coins and nums per names below; the other values are sent as
    // uint32_t without a sign check.
    if (v[5] < 0 || v[7] < 0 || v[8] < 0) return answer(s, req, c.luaIdx, REGION_ERR_REFUSED, "negative amount");
    const char* names[] = {"pid", "rid", "uid", "cid", "type", "used", "goodsid", "coins", "nums"};
    std::string form;
    // Example form start: pid=1&rid=2&uid=3&..., with ext last and URL-encoded.
    for (int i = 0; i < 9; ++i) {
        if (i > 0) form += '&';
        form += std::string(names[i]) + "=" + std::to_string(static_cast<uint32_t>(v[i]));
    }
    form += "&ext=" + urlEncode(c.ext);
    if (form.size() > REGION_FORM_MAX_CONSUME)
        return answer(s, req, c.luaIdx, REGION_ERR_REFUSED, "form too long");
    if (g_GlobalVars.bTraceCurl) SL_INFO("consumeGold form: " << form);
    std::string reply;
    const int16_t code =
        execute("v=1.0&act=CRegion.consumer", form, false, nullptr, static_cast<uint32_t>(v[2]), reply);
    answer(s, req, c.luaIdx, code, reply);
}

void RegionThreadPacketHandle::docurl(Socket* s, Packet* req) {
    CurlRequest c;
    const bool ok = readCurl(req, c);
    m_key = c.key;
    if (!ok) return answer(s, req, c.luaIdx, REGION_ERR_REFUSED, "bad request body");
    std::string reply;
    // The caller's host is used as given and no api_token is added for it; the player id logged is
    // the request's cid.
    const int16_t code = execute(c.query, c.form, false, &c.host, req->getCid(), reply);
    answer(s, req, c.luaIdx, code, reply);
}

int16_t RegionThreadPacketHandle::execute(const std::string& get, const std::string& post, bool isAddGold,
                                          const std::string* host, uint32_t playerId, std::string& reply) {
    // URL choice: the add-gold domain when isAddGold, else the given host, else the region domain.
    std::string url = isAddGold ? m_data->getRegionServerDomainAddGold()
                                : (host != nullptr ? *host : m_data->getRegionServerDomain());
    if (!get.empty()) url += "?" + get;
    std::string form;
    // The token goes first, then the post fields; example: post "pid=1" gives "api_token=<encoded
    // token>&pid=1".
    if (host == nullptr || isAddGold) form = "api_token=" + urlEncode(m_data->getRegionServerToken());
    if (!post.empty()) {
        if (!form.empty()) form += "&";
        form += post;
    }
    reply.clear();
    const std::string cookie = ";";
    // Only the redacted form enters this log text.
    const std::string logged = "\"" + url + "\" -d\"" + redactForm(form) + "\" -b\"" + cookie + "\"";
    if (!isHttpUrl(url)) {
        reply = "only http and https URLs are served";
        SL_LIMITED("curl refused", SL_ERRO,
                   "curl player_id: pid=" << playerId << " curl " << logOutside(logged, LOG_STATEMENT_MAX)
                                          << " refused: " << reply);
        return REGION_ERR_REFUSED;
    }

    // Nothing of the previous request may carry over.
    curl_easy_reset(request);
    curl_easy_setopt(request, CURLOPT_URL, url.c_str());
    // The library also limits transfers to http and https and does not follow redirects, so a
    // Location reply cannot lead elsewhere.
    curl_easy_setopt(request, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(request, CURLOPT_FOLLOWLOCATION, 0L);
    // The account service may admit vault's address only: leave from LocalAddress like every other link.
    const std::string localAddress = LocalAddress::text();
    // The "host!" prefix tells libcurl the value is an address or host name, not an interface
    // name; an empty address leaves the default route.
    if (!localAddress.empty()) curl_easy_setopt(request, CURLOPT_INTERFACE, ("host!" + localAddress).c_str());
    if (!form.empty()) {
        // The size is set before COPYPOSTFIELDS, as libcurl requires, and the copy lets form go
        // out of scope; with no form the request is a GET.
        curl_easy_setopt(request, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        curl_easy_setopt(request, CURLOPT_COPYPOSTFIELDS, form.c_str());
    }
    curl_easy_setopt(request, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(request, CURLOPT_WRITEFUNCTION, &RegionThreadPacketHandle::Callback_onRecv);
    curl_easy_setopt(request, CURLOPT_WRITEDATA, &reply);
    // Keeps libcurl from using signals for its time-outs, which a multi-threaded process needs.
    curl_easy_setopt(request, CURLOPT_NOSIGNAL, 1L);
    // Read per request, so a configuration reload applies to the next one.
    curl_easy_setopt(request, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_data->getRegionConnectTimeout()));
    curl_easy_setopt(request, CURLOPT_TIMEOUT, static_cast<long>(m_data->getRegionTotalTimeout()));

    const CURLcode rc = curl_easy_perform(request);
    long status = 0;
    // code starts as the CURLcode: 0 on success, a positive library error otherwise, with reply
    // set to its text.
    int code = rc;
    if (rc != CURLE_OK) {
        reply = curl_easy_strerror(rc);
    } else if (curl_easy_getinfo(request, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        // An OK transfer without a status counts as 400; example: status 404 gives code 404,
        // status 200 leaves 0.
        if (status == 0) status = 400;
        if (status != 200) code = static_cast<int>(status);
    }
    if (code != 0) {
        // A function-local static, so every region worker shares this one limiter.
        static LogLimiter& s_failedLog = *new LogLimiter("curl failed");
        if (s_failedLog.allow()) {
            SL_ERRO("curl player_id: pid=" << playerId << " curl " << logOutside(logged, LOG_STATEMENT_MAX));
            SL_ERRO("curl player_id: pid=" << playerId << "ret_code:" << code << ", httpCode:" << status
                                           << ", ret:\t" << logOutside(reply));
        }
    } else {
        // Successful requests are logged at application level without the reply.
        SL_APP("curl player_id: pid=" << playerId << "curl " << logOutside(logged, LOG_STATEMENT_MAX));
    }
    // HTTP statuses and library error numbers fit in int16_t; vault's own codes are negative.
    return static_cast<int16_t>(code);
}
