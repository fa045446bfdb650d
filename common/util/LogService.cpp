#include "util/LogService.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>

#include "thread/Thread.h"
#include "util/LogFostream.h"
#include "util/LogText.h"

const char* const LEVEL_HEAD[8] = {"[DEBUG]", "[LOOSE]", "[INFO ]", "[WARN ]",
                                   "[ERROR]", "[CRIT ]", "[APP  ]", "[STAT ]"};

namespace {

const char STAT_NAME_TAG[] = "aa_stat_";

LOG_LEVEL normalLevel(int level) {
    return (level < DEBUG || level > STAT) ? ERRO : static_cast<LOG_LEVEL>(level);
}

// The part of a line head that changes at most once a second, per thread: "[tid][MMDD hhmmss'".
// localtime_r takes a process-wide lock and gettid is a system call, so neither runs per line.
struct HeadCache {
    unsigned tid = 0;  // 0: not known (new thread, or the child after a fork)
    time_t secs = -1;
    char prefix[64];
    size_t len = 0;
};
thread_local HeadCache t_headCache;

void resetHeadCacheInChild() {
    t_headCache.tid = 0;
}
const int g_headCacheForkHook = pthread_atfork(nullptr, nullptr, resetHeadCacheInChild);

const HeadCache& headCache(time_t secs) {
    HeadCache& c = t_headCache;
    if (c.tid == 0) {
        c.tid = static_cast<unsigned>(gettid());
        c.secs = -1;
    }
    if (c.secs != secs) {
        tm lt;
        localtime_r(&secs, &lt);
        int n = snprintf(c.prefix, sizeof(c.prefix), "[%5u][%02d%02d %02d%02d%02d'", c.tid, lt.tm_mon + 1,
                         lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        c.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(c.prefix) - 1) : 0;
        c.secs = secs;
    }
    return c;
}

void flushServices() {
    // Registered before main runs, so it runs after the handlers and destructors of everything main set up.
    log_service::instance()->reportLostAtExit();
    log_service::get_logstat_service()->reportLostAtExit();
}

}  // namespace

// --- log_line_stream -----------------------------------------------------------------

log_line_stream::log_line_stream() : std::ostream(nullptr) {
    rdbuf(&m_buf);
}

log_line_stream::int_type log_line_stream::textbuf::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) m_text.push_back(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
}

void log_line_stream::clear_text() {
    m_buf.m_text.clear();
    clear();
    flags(std::ios_base::dec | std::ios_base::skipws);
    precision(6);
    width(0);
    fill(' ');
}

std::streamsize log_line_stream::textbuf::xsputn(const char* s, std::streamsize n) {
    m_text.append(s, static_cast<size_t>(n));
    return n;
}

// --- log_service ---------------------------------------------------------------------

log_service::log_service(const std::string& nameTag)
    : m_output(nullptr), m_level(INFO), m_TlsOutputStringStream(tls_create()), m_strNameTag(nameTag) {}

log_service::~log_service() {
    {
        AutoLock lock(m_mutexOutput);
        if (m_output) m_output->destroy();
        m_output = nullptr;
    }
    AutoLock lock(m_mutexVecOSS);
    for (log_line_stream* s : m_vecOutputStringStream) delete s;
    m_vecOutputStringStream.clear();
    pthread_key_delete(m_TlsOutputStringStream);
}

log_service* log_service::createMain() {
    log_service* s = new log_service("");
    return s;
}

log_service* log_service::createStat() {
    return new log_service(STAT_NAME_TAG);
}

namespace {
// Buffered lines reach the files at every exit, also one that skips the frame's teardown.
struct ExitFlushRegistrar {
    ExitFlushRegistrar() { atexit(flushServices); }
};
ExitFlushRegistrar g_exitFlushRegistrar;
}  // namespace

void log_service::set_level(LOG_LEVEL level) {
    int v = static_cast<int>(level);
    if (v > STAT || v < DEBUG) v = ERRO;
    m_level.store(v, std::memory_order_relaxed);
}

std::string log_service::filePathFor(const std::string& path) const {
    if (m_strNameTag.empty()) return path;
    size_t p = path.rfind('/');
    if (p == std::string::npos) return path;
    return path.substr(0, p) + "/" + m_strNameTag + path.substr(p + 1);
}

void log_service::init(int level, const std::string& path, size_t fsize, size_t fcount, size_t bufSize,
                       int /*flushLogIntervalSeconds*/) {
    AutoLock lock(m_mutexOutput);
    if (m_output) {
        m_output->destroy();
        m_output = nullptr;
    }
    set_level(static_cast<LOG_LEVEL>(level));

    std::string filePath = filePathFor(path);
    log_fostream* out = new log_fostream(filePath, fsize, fcount);
    out->setBufSize(bufSize);
    if (out->init()) {
        m_output = out;
    } else {
        printf("error");
        printf("open log(%s,%s) error\n", path.c_str(), filePath.c_str());
        out->destroy();
    }
    if (!m_output) {
        printf("!!!!!!Log init failed!%s,%s\n", path.c_str(), filePath.c_str());
        fflush(stdout);
        exit(1);
    }
}

log_line_stream* log_service::threadStream(bool create) {
    log_line_stream* s = static_cast<log_line_stream*>(pthread_getspecific(m_TlsOutputStringStream));
    if (s || !create) return s;
    s = new log_line_stream();
    pthread_setspecific(m_TlsOutputStringStream, s);
    AutoLock lock(m_mutexVecOSS);
    m_vecOutputStringStream.push_back(s);
    return s;
}

std::ostream& log_service::head(LOG_LEVEL level) {
    log_line_stream* s = threadStream(true);
    LOG_LEVEL lv = normalLevel(level);
    timeval tv;
    gettimeofday(&tv, nullptr);
    const HeadCache& c = headCache(tv.tv_sec);
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    // "%s[%5u][%02d%02d %02d%02d%02d'%03d] " then one blank before the caller's text.
    const char tail[7] = {static_cast<char>('0' + ms / 100),
                          static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10),
                          ']',
                          ' ',
                          ' ',
                          '\0'};
    std::string& text = s->text();
    text.append(LEVEL_HEAD[lv], 7);
    text.append(c.prefix, c.len);
    text.append(tail, 6);
    return *s;
}

void log_service::flush(LOG_LEVEL level) {
    log_line_stream* s = threadStream(false);
    MY_ASSERT(s != nullptr);
    std::string& text = s->text();
    // Whatever reached a main-log line, it stays one line of bounded length: a control character written by
    // any caller (outside bytes above all) is escaped and an overlong line cut. The statistics log carries
    // only the program's own figures, some of whose dumps break lines on purpose.
    if (m_strNameTag.empty()) guardLogLine(text, 0, LOG_LINE_MAX);
    text.push_back('\n');
    {
        AutoLock lock(m_mutexOutput);
        if (m_output) *m_output << text;
    }
    int printLevel = g_GlobalVars.iPrintLogLevel;
    if (printLevel > 0 && static_cast<int>(normalLevel(level)) >= printLevel) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
    s->clear_text();
}

void log_service::writeLine(LOG_LEVEL level, const char* text) {
    head(level) << (text ? text : "");
    flush(level);
}

size_t log_service::getBufLogSize() {
    AutoLock lock(m_mutexOutput);
    return m_output ? m_output->getBufLogSize() : 0;
}

void log_service::forceToFile() {
    AutoLock lock(m_mutexOutput);
    if (m_output) m_output->forceToFile();
}

void log_service::setLastLine(const std::string& text) {
    AutoLock lock(m_mutexOutput);
    m_lastLine = text;
}

void log_service::setStopName(const std::string& program) {
    AutoLock lock(m_mutexOutput);
    m_stopName = program;
}

std::string log_service::stopLine(int code) {
    AutoLock lock(m_mutexOutput);
    if (m_stopName.empty()) return std::string();
    return m_stopName + " stops, exit code " + std::to_string(code);
}

void log_service::reportLostAtExit() {
    std::string last;
    {
        AutoLock lock(m_mutexOutput);
        last.swap(m_lastLine);
    }
    if (!last.empty()) writeLine(APP, last.c_str());
    AutoLock lock(m_mutexOutput);
    // The services live on past exit, so their files are never destroyed: this is their last word.
    if (log_fostream* file = dynamic_cast<log_fostream*>(m_output)) file->reportAtExit();
}

void logger::init(int level, const std::string& path, size_t fsize, size_t fcount, size_t bufSize,
                  int flushLogIntervalSeconds) {
    log_service::instance()->init(level, path, fsize, fcount, bufSize, flushLogIntervalSeconds);
    log_service::get_logstat_service()->init(level, path, fsize, fcount, bufSize, flushLogIntervalSeconds);
}

bool isConsole() {
    return isatty(STDOUT_FILENO) == 1;
}
