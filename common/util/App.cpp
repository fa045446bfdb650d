#include "util/App.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "DebugMacros.h"
#include "analyst/CounterStat.h"
#include "analyst/TickAnalyst.h"
#include "analyst/proc_stat.h"
#include "net/CrossData.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "util/Clock.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/GlobalVarsLoad.h"
#include "util/LogLimiter.h"
#include "util/Loger.h"
#include "util/MemoryTrim.h"
#include "util/NetRunnable.h"
#include "util/PacketHandle.h"
#include "util/StartSettings.h"

App* g_pApp = nullptr;

// handleSignal writes these flags in signal context.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "signal flags need lock-free atomics");

namespace {

// The notification socket is never connected and never read: a token receive buffer is enough.
const unsigned int NOTIFY_RECV_BUFFER_SIZE = 64;
// Pause of the watchdog after a failed fork, so a process table that is full is not hammered.
const unsigned int MONITOR_FORK_RETRY_PAUSE_S = 1;

// Signals the frame catches, in installation order; the first real-time signal is added at run time.
const int kInstalledSignals[] = {10,
                                 SIG_RELOAD_LUA,
                                 SIG_APP_EXIT,
                                 14,
                                 13,
                                 SIG_PRINT_SOCKETS,
                                 SIG_RELOAD_CFG,
                                 SIG_PRINT_PKSERVER,
                                 SIG_LUA_FORCEGC,
                                 SIG_APP_EXIT2,
                                 SIG_RELOAD_LUA2,
                                 SIG_RELOAD_GLOBAL_VARS2,
                                 SIG_DUMP_LUA_CALL_STACK,
                                 SIG_RELOAD_PKSERVERS_CFG,
                                 SIG_FORCE_FLUSH_LOG_TO_FILE,
                                 SIG_DUMP_PERF_STAT,
                                 SIG_DUMP_OPCODESRANK_STAT};

uint64_t monotonicUS() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleepUS(int64_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    nanosleep(&ts, nullptr);
}

void reinitLoggerOnCriticalExit() {
    if (g_pApp != nullptr) g_pApp->initLogger();
}

void fnExit() {
    PrintAndLogApp("----fnExit()------");
    log_service::instance()->forceToFile();
    log_service::get_logstat_service()->forceToFile();
}

// Creates `dir` and every missing parent (mode 0777 less the umask). An empty text on success, else the folder
// that could not be made and why.
std::string makeFolders(const std::string& dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        const int err = errno;
        struct stat st;
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // e.g. a parent we may not write
        return part + ": " + strerror(err);
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + ": not a folder";
    return std::string();
}

// Why `path` cannot be read as a configuration file (the system's reason), or an empty text when it can.
std::string unreadableFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    struct stat st;
    const int err = fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    close(fd);
    return err != 0 ? strerror(err) : std::string();
}

size_t nonNegative(int v) {
    return v > 0 ? static_cast<size_t>(v) : 0;
}

}  // namespace

App::App()
    : m_pRunnable(nullptr),
      m_pCrossData(nullptr),
      m_argc(0),
      m_argv(nullptr),
      m_willReloadCfg(false),
      m_bWillReloadGlobalVars(false),
      m_willForceLogToFile(false),
      m_willDumpPerfStat(false),
      m_tNextProcessPeriod5MinutesUS(0),
      m_exitRequested(false),
      m_exitDrainMaxSeconds(EXIT_DRAIN_MAX_SECONDS_DEFAULT),
      m_lastLoggedWaitTime(0) {
    g_pApp = this;
    SetCriticalExitHook(reinitLoggerOnCriticalExit);
}

App::~App() {
    // A signal in the rest of the exit (a second stop signal, a reload) must not reach an App that is gone.
    for (int sig : kInstalledSignals) Util::setSignalHandle(sig, nullptr);
    Util::setSignalHandle(SIGRTMIN, nullptr);
    SetCriticalExitHook(nullptr);
    g_pApp = nullptr;
}

void App::handleSignal(int sig) {
    switch (sig) {
        case SIG_APP_EXIT:
        case SIG_APP_EXIT2:
            m_exitRequested.store(true);
            m_exitSignals.fetch_add(1);
            if (m_pCrossData != nullptr) m_pCrossData->setExit(true);
            break;
        case SIG_RELOAD_GLOBAL_VARS:
        case SIG_RELOAD_GLOBAL_VARS2:
            m_bWillReloadGlobalVars.store(true);
            break;
        case SIG_RELOAD_CFG:
            m_willReloadCfg.store(true);
            break;
        case SIG_FORCE_FLUSH_LOG_TO_FILE:
            m_willForceLogToFile.store(true);
            break;
        case SIG_DUMP_PERF_STAT:
            m_willDumpPerfStat.store(true);
            break;
        default:
            break;
    }
}

void App::setCrossData(CrossData* crossData) {
    m_pCrossData = crossData;
    if (crossData != nullptr && m_exitRequested.load()) crossData->setExit(true);
}

bool App::ensureStdDescriptors() {
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as the lower ones are open by now.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) {
            ok = false;
            continue;
        }
        if (opened != fd) {
            if (dup2(opened, fd) < 0) ok = false;
            close(opened);
        }
    }
    return ok;
}

void App::startUp(int argc, char** argv) {
    // Before anything opens a file or a socket: a closed standard descriptor would be handed out.
    ensureStdDescriptors();
    // Every descriptor the hard limit allows: a gateway's clients and a server's links all need one.
    SocketMgr::raiseDescriptorLimit();
    if (argc < 2) {
        const char* program = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
        printf("Usage:%s ConfigFile\n", program);
        fflush(stdout);
        fprintf(stderr, "no configuration file given: start it as %s ConfigFile\n", program);
        exit(-1);
    }
    m_argc = argc;
    m_argv = argv;
    // A file that cannot be read is the cause to name: read on, a setting would be named missing instead.
    const std::string unreadable = unreadableFile(argv[1]);
    if (!unreadable.empty())
        start_setting::failWith("cannot read the configuration file " + std::string(argv[1]) + ": " + unreadable);

    int isDeamon = 0;
    int isMonitor = 0;
    {
        ConfigFile& config = ConfigFile::getInstance();
        AutoLock configLock(config.GetCfgMutex());
        // A file that stops part-way would leave what it did not reach at the defaults, and the start would end
        // naming a setting the file does set: its own fault, with its line, is the one to name.
        if (!config.SetSource(argv[1], nullptr))
            start_setting::failWith("configuration file " + std::string(argv[1]) +
                                    " did not run: " + config.loadError());

        Mutex* optimizeMutex = nullptr;
        ConfigFile* optimize = no_call_dir_getConfigOptimize(optimizeMutex);
        AutoLock optimizeLock(optimizeMutex);
        g_GlobalVars.PROFILE_ENABLE_MOVE_PKG_OPT =
            optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_MOVE_PKG_OPT", false);
        g_GlobalVars.PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT =
            optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT", false);
        g_GlobalVars.PROFILE_ENABLE_FIGHT_PKG_OPT =
            optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_FIGHT_PKG_OPT", false);

        isDeamon = config.getIntDefault("IsDeamon", 0);
        isMonitor = config.getIntDefault("IsMonitor", 0);
    }
    // The forks run with no lock held: a locked mutex in the child belongs to a thread id that no longer
    // exists there, and the child could never take the configuration mutex again.
    if (isDeamon != 0) {
        printf("Enter deamon mode\n");
        Util::enterDeamon();
        ensureStdDescriptors();
    }
    if (isMonitor != 0) {
        printf("Enter monitor mode\n");
        start_monitor();
    }

    for (int sig : kInstalledSignals) Util::setSignalHandle(sig, this);
    Util::setSignalHandle(SIGRTMIN, this);
}

void App::start_monitor() {
    for (;;) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) return;
        if (pid < 0) {
            int err = errno;
            printf("monitor: fork failed, errno:%d, reason:%s\n", err, strerror(err));
            sleep(MONITOR_FORK_RETRY_PAUSE_S);
            continue;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        printf("monitor: server pid:%d ended, status:%d, restarting\n", static_cast<int>(pid), status);
    }
}

std::string App::applyAppIndex(const std::string& path, unsigned index) {
    size_t pos = path.find("%u");
    const size_t posD = path.find("%d");
    if (pos == std::string::npos || (posD != std::string::npos && posD < pos)) pos = posD;
    if (pos == std::string::npos) return path;
    std::string out = path.substr(0, pos) + std::to_string(index) + path.substr(pos + 2);
    // The log service takes at most 1022 characters of a path.
    if (out.size() > 1022) out.resize(1022);
    return out;
}

void App::initLogger() {
    DECL_CONFIG();
    const int level = Config.getIntDefault("Log", "Level", 0);
    std::string path = Config.getStringDefault("Log", "Path", "./log");
    const int fileNum = Config.getIntDefault("Log", "FileNum", 30);
    const int bufSize = Config.getIntDefault("Log", "BufSize", 0);
    const int fileSize = Config.getIntDefault("Log", "FileSize", 0);
    const int flushSeconds = Config.getIntDefault("Log", "flushLogIntervalSeconds", 0);
    const int limitLines = Config.getIntDefault("Log", "LimitLines", LogLimiter::DEFAULT_LINES);
    const int limitSeconds = Config.getIntDefault("Log", "LimitSeconds", LogLimiter::DEFAULT_SECONDS);
    LogLimiter::setLimits(static_cast<uint32_t>(nonNegative(limitLines)),
                          static_cast<uint32_t>(nonNegative(limitSeconds)));
    g_GlobalVars.LOG_BUF_SIZE = bufSize;
    g_GlobalVars.LOG_FILE_SIZE = fileSize;

    const int appIndex = GetAppIndex();
    // The configured text is never a printf format: only the index goes in.
    if (appIndex >= 1) path = applyAppIndex(path, static_cast<unsigned>(appIndex));
    FixLogPath(path);
    // A program started by hand finds no log folder: made here, or the start ends naming the one it cannot make.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string problem = makeFolders(path.substr(0, slash));
        if (!problem.empty()) {
            const std::string line = "cannot create the log folder of Log.Path (" + path + "), " + problem;
            if (m_logPath.empty()) start_setting::failWith(line);
            // A running program never ends over its log folder: it goes on logging where it did.
            SL_ERRO("config reload: " << line << "; the log stays at " << m_logPath);
            return;
        }
    }
    const bool starting = m_logPath.empty();
    m_logPath = path;

    m_logger.init(level, path, nonNegative(fileSize), nonNegative(fileNum), nonNegative(bufSize),
                  flushSeconds);
    // Each start appends to the log of the runs before it: its first line tells where this run's lines begin.
    if (starting) {
        const std::string program = getArg(0);
        SL_APP(program.substr(program.rfind('/') + 1) << " starts, pid " << g_iPid);
    }
    LuaErrorLoger::init(path.c_str(), fileSize, fileNum);
    LoadGlobalVars(false);

    SL_INFO("Log init successful,param{"
            << ", Level=" << level << ", Path=" << path << ", FileNum=" << fileNum
            << ", FileSize=" << fileSize << ", BufSize=" << bufSize << "}"
            << " pid:" << g_iPid << " m_argc:" << m_argc << ".");
    for (int i = 0; i < m_argc; ++i) SL_INFO("arg [" << i << "]=" << (m_argv[i] ? m_argv[i] : ""));
}

void App::LoadGlobalVars(bool reload) {
    ::LoadGlobalVars(reload);
}

void App::publishClock() {
    g_GlobalVars.UNIX_MS_TIME = Timediff::nowMs();
    g_GlobalVars.UNIX_TIME = static_cast<uint32_t>(g_GlobalVars.UNIX_MS_TIME / 1000);
}

void App::initialize() {
    publishClock();
    SL_STAT("Server Start ...");
    SL_INFO("Server Start ...");
    Loger::WriteAppLog("hdrsize:%d small hdrsize:%d", HEADER_SIZE, SMALL_HDR_SIZE);

    static bool s_exitRegistered = false;
    if (!s_exitRegistered) {
        s_exitRegistered = true;
        atexit(fnExit);
    }

    const char* path = getArg(0).empty() ? "" : m_argv[0];
    SL_STAT("Compiling DateTime:" << __TIME__ << " " << __DATE__ << "," << path << ".");
    SL_INFO("Compiling DateTime:" << __TIME__ << " " << __DATE__ << "," << path << ".");

    // One application-log entry per switch.
    Loger::WriteAppLog("PROFILE_ENABLE_CLIENT_PACKET_ID:%d ", 0);
    Loger::WriteAppLog("PROFILE_ENABLE_MOVE_PKG_OPT:%d ", g_GlobalVars.PROFILE_ENABLE_MOVE_PKG_OPT);
    Loger::WriteAppLog("PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT:%d ",
                       g_GlobalVars.PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT);
    Loger::WriteAppLog("PROFILE_ENABLE_FIGHT_PKG_OPT:%d ", g_GlobalVars.PROFILE_ENABLE_FIGHT_PKG_OPT);
    Loger::WriteAppLog("g_bAssertIF_NOT:%d ", g_bAssertIF_NOT.load() ? 1 : 0);
    Loger::WriteAppLog("g_bAssertOnCritcalExit:%d ", g_bAssertOnCritcalExit.load() ? 1 : 0);

    MY_ASSERT(m_pCrossData);
    MY_ASSERT(m_pRunnable);

    m_pCrossData->init(false);
    readExitDrainCap();
    DumpCpuInfo();
    SocketMgr::getInstance().startIONetThreads(m_pCrossData);
    m_netThread.start(m_pRunnable, "NetThread");
}

void App::readExitDrainCap() {
    DECL_CONFIG();
    m_exitDrainMaxSeconds = Config.getIntDefault("ExitDrainMaxSeconds", EXIT_DRAIN_MAX_SECONDS_DEFAULT);
    if (m_exitDrainMaxSeconds < 1) m_exitDrainMaxSeconds = EXIT_DRAIN_MAX_SECONDS_DEFAULT;
    m_exitSaveWaitSeconds = Config.getIntDefault("ExitSaveWaitSeconds", EXIT_SAVE_WAIT_SECONDS_DEFAULT);
    if (m_exitSaveWaitSeconds < 1) m_exitSaveWaitSeconds = EXIT_SAVE_WAIT_SECONDS_DEFAULT;
}

int32_t App::exitDrainLeft(int32_t remaining, uint64_t sinceExitUS) {
    const uint64_t second = 1000000u;
    if (exitHurried()) {
        if (!m_exitHurrySaid) {
            m_exitHurrySaid = true;
            SL_WARN("a second exit signal: the exit drain ends now"
                    << (awaitsExitAnswers() ? ", without the answers to its saves" : ""));
        }
        return 0;
    }
    if (!awaitsExitAnswers()) {
        if (remaining > 0 && sinceExitUS >= static_cast<uint64_t>(m_exitDrainMaxSeconds) * second) {
            SL_WARN("exit drain still busy after " << m_exitDrainMaxSeconds
                                                   << "s, ending it with ExitTryCount=" << remaining);
            return 0;
        }
        return remaining;
    }
    // Saves sent at exit are waited for until answered: past the quiet time and the cap, one idle tick at a
    // time, within their own bound.
    if (sinceExitUS >= static_cast<uint64_t>(m_exitSaveWaitSeconds) * second) {
        SL_WARN("exit drain ends after " << m_exitSaveWaitSeconds
                                         << "s (ExitSaveWaitSeconds) without every answer to its saves");
        return 0;
    }
    if (remaining > 0) return remaining;
    if (!m_exitAnswerWaitSaid) {
        m_exitAnswerWaitSaid = true;
        SL_APP("exit drain waits up to " << m_exitSaveWaitSeconds
                                         << "s (ExitSaveWaitSeconds) for the answers to its saves");
    }
    return 1;
}

int32_t App::clampProcessWaitTime(int32_t configured) {
    if (configured < PROCESS_WAIT_TIME_MIN) return PROCESS_WAIT_TIME_MIN;
    if (configured > PROCESS_WAIT_TIME_MAX) return PROCESS_WAIT_TIME_MAX;
    return configured;
}

int32_t App::exitTryCount(int32_t configured) {
    return EXIT_DRAIN_QUIET_MS / (clampProcessWaitTime(configured) - 1);
}

int32_t App::currentProcessWaitTime() {
    const int32_t configured = m_pCrossData->getProcessWaitTime();
    const int32_t used = clampProcessWaitTime(configured);
    if (used != configured && configured != m_lastLoggedWaitTime) {
        m_lastLoggedWaitTime = configured;
        SL_WARN("ProcessWaitTime=" << configured << " is outside " << PROCESS_WAIT_TIME_MIN << ".."
                                   << PROCESS_WAIT_TIME_MAX << ", using " << used);
    }
    return used;
}

void App::rearmNotify(Socket* notify) {
    if (PacketHandle::takeOutPacketNum() != 0 && notify != nullptr) notify->postEvent();
}

bool App::useTickTimerSlack() {
    return prctl(PR_SET_TIMERSLACK, TICK_TIMER_SLACK_NS, 0, 0, 0) == 0;
}

void App::process() {
    MY_ASSERT(m_pCrossData);
    if (!useTickTimerSlack()) SL_WARN("timer slack not set, errno:" << errno << "; ticks may run long");
    SocketMgr& socketMgr = SocketMgr::getInstance();
    Socket* notify = new Socket(INVALID_FD, NOTIFY_RECV_BUFFER_SIZE);
    notify->setIgonreHandleEvent(true);
    notify->setName("sckNotify");
    if (!socketMgr.addSocket(notify)) {
        SL_ERRO("sckNotify could not be registered; output waits for epoll time-outs");
        notify->releaseRef();
        notify = nullptr;
    }

    const int32_t tryCount = exitTryCount(currentProcessWaitTime());
    SL_APP("Start Process, Init ExitTryCount=" << tryCount);
    int32_t remaining = tryCount;
    uint64_t exitSeenUS = 0;  // monotonic time the exit flag was first seen, 0 before
    bool countdownSaid = false;  // once a stop: traffic restarts the countdown many times

    publishClock();
    PacketHandle::setOutPacketNum(0);

    while (remaining > 0) {
        CTickAnalyst tickScope(ANALYST_APP_PROCESS);
        ++g_GlobalVars.app_loopCnt;
        m_pCrossData->setNotSleep(false);

        publishClock();
        Clock::setCurrFrameTime(g_GlobalVars.UNIX_MS_TIME);
        // Durations inside the tick are measured on the monotonic clock; the published clocks stay wall time.
        const uint64_t tickStartUS = monotonicUS();
        const uint64_t tickStartWallUS = g_GlobalVars.UNIX_MS_TIME * 1000;

        // Listeners built since the last tick are complete objects now.
        socketMgr.registerPendingListeners();
        // Listeners that stopped at a descriptor or memory shortage try again.
        socketMgr.retryDueAccepts(g_GlobalVars.UNIX_MS_TIME);

        if (!beforeHandlePackets()) {
            m_pCrossData->setExit(true);
            SL_ERRO("error beforeHandlePackets");
            break;
        }

        uint32_t handled = 0;
        {
            CTickAnalyst handleScope(ANALYST_APP_PROCESS_HANDLE);
            for (size_t i = 0; i < m_packetHandleList.size(); ++i) {
                PacketHandle* handle = m_packetHandleList[i];
                handle->handlePacketList();
                handled += handle->getTotalHandlePackets();
                rearmNotify(notify);
            }
        }

        if (handled > 0) {
            remaining = tryCount;
        } else if (m_pCrossData->isExit()) {
            if (!countdownSaid) {
                countdownSaid = true;
                SL_WARN("Now ExitTryCount=" << tryCount);
            }
            --remaining;
            // Quiet is waited for so that late packets are still served; with nothing held nothing is late.
            if (remaining > 0 && !holdsExitWork() && socketMgr.queuedOutputBytes() == 0) {
                SL_APP("exit drain ends: nothing left to save or flush");
                remaining = 0;
            }
        }
        if (m_pCrossData->isExit()) {
            if (exitSeenUS == 0) exitSeenUS = tickStartUS;
            remaining = exitDrainLeft(remaining, tickStartUS - exitSeenUS);
        }

        {
            CTickAnalyst afterScope(ANALYST_APP_PROCESS_AFTER_HANDLE);
            if (!afterHandlePackets()) {
                m_pCrossData->setExit(true);
                SL_ERRO("error afterHandlePackets");
                break;
            }
        }
        {
            CTickAnalyst clockScope(ANALYST_APP_PROCESS_CLOCK);
            Clock::check();
        }
        if (m_willReloadCfg.exchange(false)) {
            SL_APP("handleSignal SIG_RELOAD_CFG.");
            reloadConfig();
            readExitDrainCap();
        }
        if (m_bWillReloadGlobalVars.exchange(false)) {
            SL_INFO("handleSignal SIG_RELOAD_GLOBAL_VARS.");
            LoadGlobalVars(true);
        }

        int64_t workMs = static_cast<int64_t>(monotonicUS() - tickStartUS) / 1000;
        rearmNotify(notify);

        int64_t leftMs = static_cast<int64_t>(currentProcessWaitTime()) - workMs;
        if (m_memoryTrim.due(tickStartUS, handled, leftMs)) {
            // In the wait of a tick without work: what it takes comes off the wait.
            MemoryTrim::run();
            workMs = static_cast<int64_t>(monotonicUS() - tickStartUS) / 1000;
            leftMs = static_cast<int64_t>(currentProcessWaitTime()) - workMs;
        }
        if (leftMs > 0) {
            if (!m_pCrossData->isNotSleep()) {
                CTickAnalyst sleepScope(ANALYST_APP_PROCESS_SLEEP);
                // Looked at again under the condition's mutex: an I/O thread that sets the flag and signals
                // between the look above and the wait would otherwise leave this tick asleep for its period.
                CrossData* crossData = m_pCrossData;
                crossData->getMainThreadCond().tryWaitUnless([crossData] { return crossData->isNotSleep(); },
                                                             static_cast<long>(leftMs));
            }
            const uint64_t nowUS = monotonicUS();
            const int64_t padUS = 1000 - static_cast<int64_t>(nowUS - tickStartUS);
            const uint64_t period =
                static_cast<uint64_t>(static_cast<uint32_t>(g_GlobalVars.PROFILE_STAT_PERIOD_US));
            if (period != 0 && m_tNextProcessPeriod5MinutesUS < tickStartUS) {
                CTickAnalyst periodScope(ANALYST_APP_PROCESS_5MINUTES);
                m_tNextProcessPeriod5MinutesUS = tickStartUS + period;
                processPeriod5Minutes(tickStartWallUS);
            }
            if (padUS > 0) {
                CTickAnalyst sleepScope(ANALYST_APP_PROCESS_SLEEP);
                sleepUS(padUS);
            }
        }
        rearmNotify(notify);
    }

    if (notify != nullptr) {
        socketMgr.removeSocket(notify);
        notify->releaseRef();  // the creation reference: the descriptor closes with it
    }
    TickAnalystFree();
    SL_APP("MainThread break, isExit:" << m_pCrossData->isExit());
}

bool App::afterHandlePackets() {
    checkSocketAvailability();
    LogLimiter::reportDue();
    if (m_willDumpPerfStat.exchange(false)) {
        SL_APP("handleSignal SIG_DUMP_PERF_STAT.");
        DumpPerformanceStat();
    }
    if (m_willForceLogToFile.exchange(false)) {
        SL_APP("handleSignal SIG_FORCE_FLUSH_LOG_TO_FILE."
               << "BufLogSize=" << log_service::instance()->getBufLogSize()
               << ",StatBufLogSize=" << log_service::get_logstat_service()->getBufLogSize());
        log_service::instance()->forceToFile();
        log_service::get_logstat_service()->forceToFile();
    }
    return true;
}

void App::checkSocketAvailability() {
    SocketMgr::getInstance().checkSocketAvailability(
        m_pCrossData->getKeepAliveEachCheckNum(),
        static_cast<unsigned int>(m_pCrossData->getKeepAliveMaxTimeSpan()));
}

bool App::reloadConfig() {
    DECL_CONFIG();
    SL_APP("reload config ...");
    if (!Config.reloadSource()) {
        SL_APP("reload config failed, settings unchanged.");
        return false;
    }
    initLogger();
    if (m_pCrossData != nullptr) m_pCrossData->reload();
    return true;
}

void App::processPeriod5Minutes(uint64_t nowUS) {
    SL_STAT("SocketNum:" << Socket::getSocketNum()
                         << ",BufLogSize=" << log_service::instance()->getBufLogSize()
                         << ",StatBufLogSize=" << log_service::get_logstat_service()->getBufLogSize());
    DumpPerformanceStat();
    const uint64_t created = Packet::ms_new_count.load();
    const uint64_t deleted = Packet::ms_del_count.load();
    SL_STAT("ms_new_count:" << created << " ms_del_count:" << deleted
                            << " delta:" << static_cast<int64_t>(created - deleted));
    if (g_GlobalVars.bLogPlayerCountNeeded) {
        GetPlayerCount()->OnAnalystTimer();
        GetPlayerObjStat()->OnAnalystTimer();
    }
    GetClockCountStat()->OnAnalystTimer();
    GetAoiSceneStat()->OnAnalystTimer();
    OnIdle_Thread_5Minutes(nowUS, true);
    GetPacketStat()->OnAnalystTimer();
    GetAoiObjStat()->OnAnalystTimer();
    GetSceneObjStat()->OnAnalystTimer();
    GetSpaceObjStat()->OnAnalystTimer();
}

void App::prepareExit() {
    SL_APP("call Clock::clear()");
    Clock::clear();
    // While the threads still run: what the last ticks queued reaches its peers.
    SL_APP("flushing queued output ... ");
    SocketMgr::getInstance().flushOutput(static_cast<uint64_t>(m_exitDrainMaxSeconds) * 1000);
    SL_APP("waiting for epoll thread ... ");
    m_netThread.exitJoin();
    SL_APP("waiting for net thread ... ");
    SocketMgr::getInstance().exitIONetThreads();
    SL_APP("SocketManager()->closeAll()");
    SocketMgr::getInstance().closeAll();
}

void App::safeExit(int exitCode) {
    PrintAndLogMsg("safeExit:%s pid:%d appid:%d exitCode:%d.", getExeName(), static_cast<int>(getpid()),
                   static_cast<int>(*GetAppIDVar()), exitCode);
    prepareExit();
    if (exitCode == 0) return;
    // Ended here, the process never reaches the stop line its main would name.
    const std::string last = log_service::instance()->stopLine(exitCode);
    if (!last.empty()) log_service::instance()->setLastLine(last);
    exit(exitCode);
}

void App::stopsWith(const char* program, int code) {
    log_service::instance()->setStopName(program);
    log_service::instance()->setLastLine(log_service::instance()->stopLine(code));
}

std::string App::getArg(int idx) const {
    if (idx < 0 || idx >= m_argc || m_argv == nullptr || m_argv[idx] == nullptr) return std::string();
    return m_argv[idx];
}

void App::setWillReloadCfg() {
    PrintAndLogApp("prepare for reload config.");
    m_willReloadCfg.store(true);
}
