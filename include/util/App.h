// App: the process frame every program derives its application class from. It owns the start-up (command
// line, configuration, optimisation settings, daemon and watchdog modes, signal handlers), the logger set-up,
// the start of the network threads, the single-threaded main loop (process) that dispatches every queued
// packet, runs the timers and serves pending reloads, and the teardown. One App per process (g_pApp).
// Everything but handleSignal runs on the main thread; handleSignal runs in signal context and only sets
// lock-free flags. Calling order of a program's main: construct, startUp, initLogger, build NetRunnable,
// managers and handles (addPacketHandle in dispatch order), setCrossData, setNetRunnable, initialize,
// process, safeExit(0).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "SafeVec.h"
#include "thread/Thread.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "util/MemoryTrim.h"
#include "util/Util.h"

class PacketHandle;
class NetRunnable;
class CrossData;
class Socket;

// Signals of the frame. Numbers above 31 are real-time signals on Linux.
const int SIG_APP_EXIT = 2;
const int SIG_APP_EXIT2 = 50;
const int SIG_RELOAD_LUA = 15;
const int SIG_RELOAD_LUA2 = 51;
const int SIG_RELOAD_GLOBAL_VARS = 16;  // understood, but no handler is installed for it
const int SIG_RELOAD_GLOBAL_VARS2 = 52;
const int SIG_RELOAD_CFG = 39;
const int SIG_FORCE_FLUSH_LOG_TO_FILE = 56;
const int SIG_DUMP_PERF_STAT = 57;
const int SIG_LUA_FORCEGC = 34;
const int SIG_PRINT_SOCKETS = 38;
const int SIG_PRINT_PKSERVER = 49;
const int SIG_DUMP_LUA_CALL_STACK = 53;
const int SIG_RELOAD_PKSERVERS_CFG = 55;
const int SIG_DUMP_OPCODESRANK_STAT = 58;

// The main loop's period (ProcessWaitTime, ms) must lie in this range for the exit drain count
// 5000 / (period - 1) to be defined and above 0; configured values outside it are clamped.
const int32_t PROCESS_WAIT_TIME_MIN = 2;
const int32_t PROCESS_WAIT_TIME_MAX = 5001;
// Quiet time the exit drain waits for, in ms (divided by the period - 1 to give the idle-tick count).
const int32_t EXIT_DRAIN_QUIET_MS = 5000;
// Longest exit drain in seconds unless the configuration sets ExitDrainMaxSeconds: a peer that keeps sending
// must not keep a stopping process alive.
const int EXIT_DRAIN_MAX_SECONDS_DEFAULT = 60;
// Longest wait for the answers to what a stopping program saves, unless ExitSaveWaitSeconds sets it: long
// enough for vault to be started again and for a save to outlast vault's MySQL outage wait (60 s), short of a
// service manager's usual 90 s stop time-out, after which the program would be killed before it keeps what
// is still unsaved.
const int EXIT_SAVE_WAIT_SECONDS_DEFAULT = 75;

typedef CSafeVec<PacketHandle*> PacketHandleList;

// Timer slack of the main thread (useTickTimerSlack).
const unsigned long TICK_TIMER_SLACK_NS = 1000;

class App : public SignalHandleIF {
public:
    App();
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Signal context: sets the flag of the frame's signals; other numbers are ignored.
    void handleSignal(int sig) override;
    // argc below 2 prints the usage line and ends the process with -1.
    virtual void startUp(int argc, char** argv);
    // Logs the start banner, reads the shared state (CrossData::init(false)), starts the I/O threads and
    // "NetThread". Requires: setCrossData and setNetRunnable were called (the process stops otherwise).
    virtual void initialize();
    // false ends the main loop at once (exit flag set).
    virtual bool beforeHandlePackets() { return true; }
    // Re-runs the main configuration; on success re-initialises the logger and reloads the shared state.
    virtual bool reloadConfig();
    // The frame's per-tick work: keep-alive sweep, pending performance dump, pending log flush. false ends
    // the main loop at once (exit flag set).
    virtual bool afterHandlePackets();
    virtual void checkSocketAvailability();
    // Teardown: timers cleared, queued output flushed (at most ExitDrainMaxSeconds, less when it stops
    // moving), then the epoll and I/O threads stopped and SocketMgr::closeAll. The onDisconnect hooks that
    // closeAll runs come after the network threads stopped: output they queue is never sent.
    virtual void prepareExit();
    // Whether the exit drain must run its whole quiet time: the program still holds players to save, queued
    // requests or peers that may still send. The frame cannot tell and answers true; a program that can
    // answers false when it holds nothing, and the drain then ends at its first idle tick once no output is
    // queued. Main thread.
    virtual bool holdsExitWork() { return true; }
    // Whether the program still waits for answers to saves it sent at exit: the drain then goes on past its
    // quiet time and its cap, until ExitSaveWaitSeconds from the exit signal or a second exit signal. Main
    // thread.
    virtual bool awaitsExitAnswers() { return false; }
    // Periodic statistics step; nowUS is the tick's wall-clock start in microseconds.
    virtual void processPeriod5Minutes(uint64_t nowUS);
    // Reads section Log and (re)initialises both logging services and the script error log; then the debug
    // settings. Holds the configuration mutex.
    virtual void initLogger();
    // Instance index of a program that runs several instances; 1 or more is put into Log.Path.
    virtual int GetAppIndex() { return 0; }

    // The main loop; returns when it has ended.
    void process();
    // Logs "safeExit:..." and runs prepareExit(); any code but 0 then ends the process with that code, its log
    // ending with the stop line of a program that named one (log_service::setStopName).
    void safeExit(int exitCode);
    // Names the code the process ends with in "<program> stops, exit code N", the last line of its log
    // (written at exit, after the teardown's lines).
    static void stopsWith(const char* program, int code);
    // Watchdog: forks; the child returns and goes on as the server, the parent restarts it whenever it ends.
    void start_monitor();
    // An exit signal that arrived before the shared state was set is passed on to it here.
    void setCrossData(CrossData* crossData);
    void setNetRunnable(NetRunnable* runnable) { m_pRunnable = runnable; }
    // A second exit signal came: whatever the exit still waits for, it ends now.
    bool exitHurried() const { return m_exitSignals.load() >= 2; }
    // ExitSaveWaitSeconds as read at start (initialize): the bound of the wait for the saves of a stop.
    int exitSaveWaitSeconds() const { return m_exitSaveWaitSeconds; }
    // Appends to the dispatch order (not owned).
    void addPacketHandle(PacketHandle* handle) { m_packetHandleList.push_back(handle); }
    // The argument at idx, or "" when idx is outside 0..argc-1.
    std::string getArg(int idx) const;
    void FixLogPath(std::string& path) { ::FixLogPath(path); }
    void LoadGlobalVars(bool reload);
    // Requests a configuration reload at the end of the current tick (main thread).
    void setWillReloadCfg();

    // The period actually used for a configured ProcessWaitTime (clamped to the range above).
    static int32_t clampProcessWaitTime(int32_t configured);
    // Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so no socket is ever numbered
    // 0 (socket constructors read 0 as "make a new descriptor"). startUp runs it first and again in the
    // process that goes on to be the server; answers false when /dev/null cannot be opened.
    static bool ensureStdDescriptors();
    // Idle ticks of the exit drain for a period: 5000 / (clamped period - 1).
    static int32_t exitTryCount(int32_t configured);
    // Log.Path with the first "%u" or "%d" replaced by index (nothing else in the text is interpreted).
    static std::string applyAppIndex(const std::string& path, unsigned index);
    // Lets the calling thread's short sleeps end within TICK_TIMER_SLACK_NS of their deadline (the system's
    // default slack is 50 us): the main loop's 1 ms minimum tick is then 1 ms, not up to 1.05 ms, which is
    // most of a round trip's time beyond the tick. process() sets it on the main thread; false when the
    // system refuses.
    static bool useTickTimerSlack();

protected:
    logger m_logger;
    // The log file path in use: empty until the first initLogger (a reload that cannot use a new one keeps it).
    std::string m_logPath;
    Thread m_netThread;
    PacketHandleList m_packetHandleList;
    NetRunnable* m_pRunnable;
    CrossData* m_pCrossData;
    int m_argc;
    char** m_argv;
    // Pending requests, set in signal context and taken by the main loop.
    std::atomic<bool> m_willReloadCfg;
    std::atomic<bool> m_bWillReloadGlobalVars;
    std::atomic<bool> m_willForceLogToFile;
    std::atomic<bool> m_willDumpPerfStat;
    // Monotonic microseconds at which the periodic statistics step runs next (0 at start); main thread.
    uint64_t m_tNextProcessPeriod5MinutesUS;
    MemoryTrim m_memoryTrim;  // main thread

private:
    // Publishes UNIX_MS_TIME / UNIX_TIME (wall clock).
    static void publishClock();
    // The exit drain's idle ticks left after this tick, `sinceExitUS` after the exit flag was first seen:
    // the cap, a second exit signal and the wait for answers applied. Main thread.
    int32_t exitDrainLeft(int32_t remaining, uint64_t sinceExitUS);
    // Reads ExitDrainMaxSeconds and ExitSaveWaitSeconds; main thread.
    void readExitDrainCap();
    // The period for this tick, logging when the configured value is out of range (once per value).
    int32_t currentProcessWaitTime();
    // Wakes the epoll thread when output was queued since the last look (notify may be null: nothing to
    // wake).
    void rearmNotify(Socket* notify);

    // An exit signal was received (kept for a shared state set later).
    std::atomic<bool> m_exitRequested;
    std::atomic<int> m_exitSignals{0};  // exit signals received (set in signal context)
    int m_exitDrainMaxSeconds;
    int m_exitSaveWaitSeconds = EXIT_SAVE_WAIT_SECONDS_DEFAULT;
    // Each said once per exit (main thread).
    bool m_exitHurrySaid = false;
    bool m_exitAnswerWaitSaid = false;
    int32_t m_lastLoggedWaitTime;  // configured value last reported as clamped; main thread
};

// The process's application object (set by the constructor, cleared by the destructor).
extern App* g_pApp;
